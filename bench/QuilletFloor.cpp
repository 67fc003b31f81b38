// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-floor: the cost of only reading the header blocks of a Maildir++ store, the lower bound a
// report over the same store is measured against. It lists the same folders with the walk's own
// listing (.Sent, then the inbox; new/ and cur/, trashed messages left out, in the walk's order), opens
// every message, reads it and closes it, and parses nothing:
//   by default  open, one pread of 8 KiB (--first-read), close: no work per byte at all, the true floor;
//   --find-end  the walk's reads exactly (pread in doubling chunks until the empty line, see
//               mailstore/cache/ReadAhead.h), the end found by the walk's own vector scan: the floor of any
//               reader that must find where the header block ends.
// With --readahead N, N threads read ahead while the main thread takes blocks in order.
#include "base/PosixIo.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/headers/HeaderBlock.h"
#include "mailstore/local/MaildirStore.h"

#include "bench/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxHeaderBytes = 2 * 1024 * 1024; // the walk never reads more of one message

struct Options {
    size_t firstRead = 8 * 1024; // bytes of the first pread, as the walk's first chunk
    bool findEnd = false;        // read on in doubling chunks until the empty line, as the walk does
};

struct Totals {
    uint64_t messages = 0;
    uint64_t unreadable = 0;
    uint64_t bytesRead = 0;
    uint64_t headerBytes = 0;
    uint64_t checksum = 0; // keeps the compiler from dropping the reads
};

// The walk's own listing of one maildir folder, as full paths in walk order.
void listFolder(const std::string& folder, std::vector<std::string>& out) {
    std::vector<mailstore::MaildirEntry> rows;
    if (!mailstore::ListMaildirFolder(folder, rows)) {
        return;
    }
    out.reserve(out.size() + rows.size());
    for (const mailstore::MaildirEntry& row : rows) {
        out.push_back(folder + (row.inNew ? "/new/" : "/cur/") + row.name);
    }
}

struct Block {
    std::vector<char> bytes;
    size_t size = 0;       // bytes read
    size_t headerSize = 0; // up to and including the empty line, or everything read
    bool ok = false;
};

// Reads one message: a first pread of firstRead bytes; with findEnd, then chunks that double what was
// asked before, until the empty line, the end of the file or kMaxHeaderBytes, the end found by the
// walk's scan. Without findEnd nothing looks at the bytes.
void readBlock(const std::string& path, const Options& o, Block& b) {
    b.size = 0;
    b.headerSize = 0;
    b.ok = false;
    const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    size_t want = o.firstRead;
    for (;;) {
        if (b.bytes.size() < b.size + want) {
            b.bytes.resize(b.size + want);
        }
        const ssize_t n = PreadRetrying(fd, b.bytes.data() + b.size, want, b.size);
        if (n <= 0) {
            b.ok = n == 0;
            b.headerSize = b.size;
            break;
        }
        b.size += static_cast<size_t>(n);
        if (!o.findEnd) {
            b.headerSize = b.size;
            b.ok = true;
            break;
        }
        bool complete = false;
        const size_t end = mailstore::FindHeaderBlockEnd(std::string_view(b.bytes.data(), b.size), &complete);
        if (complete || b.size >= kMaxHeaderBytes) {
            b.headerSize = end;
            b.ok = true;
            break;
        }
        want = std::min(b.size * 2, kMaxHeaderBytes) - b.size;
    }
    ::close(fd);
}

void take(const Block& b, Totals& t) {
    ++t.messages;
    if (!b.ok) {
        ++t.unreadable;
        return;
    }
    t.bytesRead += b.size;
    t.headerBytes += b.headerSize;
    t.checksum += b.headerSize > 0 ? static_cast<unsigned char>(b.bytes[b.headerSize - 1]) : 0;
}

void walkSingle(const std::vector<std::string>& paths, const Options& o, Totals& t) {
    Block b;
    for (const auto& p : paths) {
        readBlock(p, o, b);
        take(b, t);
    }
}

// readers threads claim messages in order and read them into a ring of slots; the main thread takes the
// slots strictly in order, as the walk takes rows, so a slow read holds back only what comes after it.
void walkAhead(const std::vector<std::string>& paths, const Options& o, unsigned readers, size_t window, Totals& t) {
    struct Slot {
        Block block;
        std::atomic<uint64_t> filled{0}; // index + 1 of the message it holds
    };
    auto slots = std::make_unique<Slot[]>(window);
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> taken{0};
    const uint64_t n = paths.size();
    std::vector<std::thread> threads;
    for (unsigned r = 0; r < readers; ++r) {
        // A busy machine may refuse a thread: the readers started take on the rest.
        try {
            threads.emplace_back([&] {
                for (uint64_t i = next++; i < n; i = next++) {
                    for (uint64_t done = taken.load(); i >= done + window; done = taken.load()) {
                        taken.wait(done);
                    }
                    Slot& s = slots[i % window];
                    readBlock(paths[i], o, s.block);
                    s.filled.store(i + 1, std::memory_order_release);
                    s.filled.notify_one();
                }
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty()) {
        walkSingle(paths, o, t);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        Slot& s = slots[i % window];
        for (uint64_t f = s.filled.load(std::memory_order_acquire); f != i + 1;
             f = s.filled.load(std::memory_order_acquire)) {
            s.filled.wait(f);
        }
        take(s.block, t);
        taken.store(i + 1);
        taken.notify_all();
    }
    for (auto& th : threads) {
        th.join();
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reads only the header blocks of a Maildir++ store (.Sent and the inbox) and times it: the floor a "
                 "report over the same store is compared with.\n"
                 "Example: quillet-floor --maildir /tmp/mail --readahead 0",
                 "quillet-floor"};
    std::string maildir;
    Options o;
    int readahead = -1;
    size_t window = 0;
    bool quiet = false;
    app.add_option("--maildir", maildir, "Maildir++ root")->required();
    app.add_option("--readahead", readahead,
                   "Reader threads ahead of the main thread; 0: single-threaded (default: QUILLET_READAHEAD, else "
                   "the walk's own default: the cores less one, less those other tasks keep running)");
    app.add_option("--window", window, "Messages read ahead at most (default: 64 per reader)");
    app.add_option("--first-read", o.firstRead, "Bytes of the first read of each message")->capture_default_str();
    app.add_flag("--find-end", o.findEnd,
                 "Read as the walk does: on in doubling chunks until the empty line ending the header block");
    app.add_flag("--quiet", quiet, "Print only the figures line");
    if (const int parsed = ParseBenchCommandLine(app, argc, argv); parsed >= 0) {
        return parsed;
    }
    if (readahead < 0) {
        const char* env = std::getenv("QUILLET_READAHEAD");
        if (env != nullptr && *env != '\0') {
            readahead = std::atoi(env);
        } else {
            readahead = static_cast<int>(mailstore::ReadAheadThreads());
        }
    }
    if (o.firstRead == 0) {
        o.firstRead = 4096;
    }
    if (window == 0) {
        window = 64 * static_cast<size_t>(std::max(1, readahead));
    }

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    listFolder(maildir + "/.Sent", paths);
    listFolder(maildir, paths);
    if (paths.empty()) {
        std::fprintf(stderr, "quillet-floor: no messages in %s/.Sent or %s\n", maildir.c_str(), maildir.c_str());
        return 1;
    }
    Totals t;
    if (readahead <= 0) {
        walkSingle(paths, o, t);
    } else {
        walkAhead(paths, o, static_cast<unsigned>(readahead), window, t);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!quiet) {
        std::fprintf(stderr, "quillet-floor: %d reader threads, %zu-byte first read%s\n", std::max(0, readahead),
                     o.firstRead, o.findEnd ? ", reading on to the end of each header block" : "");
    }
    std::printf("messages=%llu unreadable=%llu bytes_read=%llu header_bytes=%llu seconds=%.3f threads=%d check=%llu\n",
                static_cast<unsigned long long>(t.messages), static_cast<unsigned long long>(t.unreadable),
                static_cast<unsigned long long>(t.bytesRead), static_cast<unsigned long long>(t.headerBytes), secs,
                std::max(0, readahead), static_cast<unsigned long long>(t.checksum % 1000));
    return t.unreadable == t.messages ? 1 : 0;
}
