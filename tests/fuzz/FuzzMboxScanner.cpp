// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: an mbox file's bytes through the boundary scanner: whole, fed in pieces of varying and
// of fixed size as a file is read, and as a file scanned in parts on several threads (where a counted
// Content-Length body may span the parts). All must give the same messages, and every message found
// must start with a "From " line at the start of a line, inside the file, in order.
#include "mailstore/local/MboxScanner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// After an empty line, or, after a counted body, at any line start.
bool StartsFromLine(std::string_view bytes, std::uint64_t offset) {
    return bytes.substr(offset, 5) == "From " && (offset == 0 || bytes[offset - 1] == '\n');
}

void CheckEntries(std::string_view bytes, const std::vector<mailstore::MboxEntry>& entries) {
    std::uint64_t next = 0;
    for (const mailstore::MboxEntry& entry : entries) {
        if (entry.offset < next || entry.offset >= bytes.size() || entry.headerBytes == 0 ||
            entry.headerBytes > bytes.size() - entry.offset || !StartsFromLine(bytes, entry.offset)) {
            std::abort();
        }
        next = entry.offset + entry.headerBytes;
    }
}

// With QUILLET_FUZZ_MASK_OPEN=1 a long run passes over findings that are reported but not fixed yet,
// so that it can look for others: what the scanner reads from a line longer than its 256-byte line
// head may depend on where the reads split the line.
bool g_maskOpen = false;

bool HasLongLine(std::string_view bytes) {
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        if (end - start >= 256) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* mask = std::getenv("QUILLET_FUZZ_MASK_OPEN");
    g_maskOpen = mask != nullptr && mask[0] == '1';
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<mailstore::MboxEntry> whole = mailstore::ScanMboxBoundaries(bytes);
    CheckEntries(bytes, whole);

    // Piece sizes from a small generator seeded by the input, so that lines and the 256-byte line head
    // are split at every kind of place, empty pieces included; and pieces of 7 bytes, so that every
    // line longer than that is split.
    for (const bool random : {true, false}) {
        std::vector<mailstore::MboxEntry> pieces;
        mailstore::MboxScanner scanner(pieces, mailstore::MemoryView(bytes));
        std::uint32_t state = size == 0 ? 1u : data[0] * 2654435761u + static_cast<std::uint32_t>(size);
        std::size_t at = 0;
        while (at < size) {
            state = state * 1103515245u + 12345u;
            const std::size_t bound = (state >> 28) < 4 ? 2 : ((state >> 28) < 12 ? 17 : 600);
            const std::string_view piece = bytes.substr(at, random ? (state >> 8) % bound : 7);
            scanner.Feed(piece);
            at += piece.size();
        }
        scanner.Finish();
        if (pieces != whole && !(g_maskOpen && HasLongLine(bytes))) {
            std::abort();
        }
    }

    // The file scan in parts of at least one byte, so that a part may start after any empty line.
    const int fd = ::memfd_create("mbox", MFD_CLOEXEC);
    if (fd >= 0) {
        if (size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size)) {
            std::vector<mailstore::MboxEntry> parts;
            std::uint64_t read = 0;
            if (!mailstore::ScanMboxFile(fd, size, 4, 1, parts, read) || read != size ||
                (parts != whole && !(g_maskOpen && HasLongLine(bytes)))) {
                std::abort();
            }
        }
        ::close(fd);
    }

    const std::size_t firstLineEnd = bytes.find('\n');
    mailstore::ParseFromLineDate(bytes.substr(0, firstLineEnd));
    return 0;
}
