// SPDX-License-Identifier: GPL-3.0-or-later
// The summary cache's file, for the cache's own sources (the reader and the writer of SummaryCache.h):
// its layout, the helpers that read and write its fields, its name in the cache folder, the mapping of
// a whole file, and the check that maps it and finds its sections.
#pragma once

#include "mailstore/cache/CacheFolder.h"
#include "mailstore/cache/SummaryCache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace mailstore {

// The whole cache file mapped read-only. The pages read are let go of now and then, so that a walk
// over a million cached messages holds a few of them, not the whole file; a page let go of is read
// again from the page cache when it is needed again.
struct FolderSummary::Mapping {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    mutable std::atomic<std::uint32_t> reads{0};
    ~Mapping() {
        if (data != nullptr) {
            ::munmap(const_cast<unsigned char*>(data), size);
        }
    }
    // Counts one row read; every kReleaseEvery rows the mapping's pages are let go of.
    void Read() const {
        constexpr std::uint32_t kReleaseEvery = 4096;
        if (reads.fetch_add(1, std::memory_order_relaxed) % kReleaseEvery == kReleaseEvery - 1) {
            Release(0, size);
        }
    }
    void Release(std::uint64_t at, std::uint64_t bytes) const {
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        const std::uint64_t from = at / page * page;
        const std::uint64_t to = std::min<std::uint64_t>(size, at + bytes);
        if (to > from) {
            ::madvise(const_cast<unsigned char*>(data) + from, to - from, MADV_DONTNEED);
        }
    }
};

namespace cachefile {

// What decides a message's cached values (see SummaryFormat.cpp).
std::uint64_t DecoderStamp();

// ---- layout ----------------------------------------------------------------------------------------
// File:    magic[8] version:u32 headerBytes:u32 stamp:u64 totalBytes:u64 checksum:u64
//          storePathBytes:u32 sectionCount:u32 storePath (padded to 8) sections...
//          The checksum is XXH3-64 of every byte but its own: those before kChecksumAt, then those
//          from kChecksummedFrom to the end. A file cut short, or with zeros where its bytes were not
//          yet written when the power went, fails it (or the size); only its magic and version are
//          read before it, so that a damaged file is never taken for one of another version.
// Section: sectionBytes:u64 kind:u32 flags:u32 pathBytes:u32 rows:u32 props:u64 textBytes:u64
//          dev:u64 ino:u64 size:u64 mtimeNs:i64 lastBlockHash:u64 rowsSinceFresh:u64 ctimeNs:i64,
//          the folder path (padded to 8), rows (in the walk's order), texts (padded to 8). `props`
//          is the PropSet the rows hold (every field of it that the message has). A text id
//          is the offset of a text in the texts: its length in bytes (LEB128), then its bytes. A
//          name or address is its UTF-16 units as UTF-8, a lone surrogate as its own three bytes, so
//          every text comes back unit for unit. The last text field starts with a byte that says
//          what follows: bit 0 a recipient list, its count (LEB128), then per recipient the name and
//          the address, each as a length (LEB128) and its bytes; bit 1 the conversation fields, the
//          message's id hash:u64, the hash of the id it answers:u64, bulk:u8 and the list id as a
//          length (LEB128) and its bytes.
// Row:     keyHash:u64 order:u64 a:u64 b:u64 c:i64 delivery:u64 present:u32 and five text ids:u32
//          (sender name, sender address, display-to, received-by address, recipients and conversation).

constexpr char kMagic[8] = {'Q', 'L', 'S', 'U', 'M', 'M', 'R', 'Y'};
constexpr std::uint32_t kFormatVersion = 4;
constexpr std::uint32_t kFileHeaderBytes = 48;
constexpr std::uint64_t kChecksumAt = 32;
constexpr std::uint64_t kChecksummedFrom = 40;
constexpr std::uint32_t kSectionHeaderBytes = 96;
constexpr std::uint32_t kRowBytes = 72;
constexpr std::uint32_t kFlagRecipients = 1;
constexpr std::uint32_t kFlagConversations = 2;
constexpr std::uint32_t kFlagMessageIds = 4; // the Message-ID alone of the conversation fields
// What the last text field of a row holds.
constexpr unsigned char kHoldsRecipients = 1;
constexpr unsigned char kHoldsConversation = 2;
// The modification time of a file that proves nothing: none has it.
constexpr std::int64_t kUnprovenTime = -1;

// Bit i of `present` is text field i (SummaryTexts); this one is the delivery time.
constexpr std::uint32_t kDelivery = 1u << 31;
constexpr int kRecipientField = 4;

// A line for the summary cache's logger (SetSummaryCacheLogger).
inline void Log(const std::string& line) {
    LogSummaryCache(line);
}

inline std::uint64_t Pad8(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}

template <typename T> inline T Get(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T> inline void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

inline void PadTo8(std::string& out) {
    out.append(Pad8(out.size()) - out.size(), '\0');
}

inline void AppendUnits(std::u16string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// The reverse of AppendUnits on bytes it wrote; other bytes give something, never a read beyond them.
inline std::u16string ReadUnits(const unsigned char* p, std::size_t n) {
    std::u16string out;
    std::size_t ascii = 0;
    while (ascii < n && p[ascii] < 0x80) {
        ++ascii;
    }
    out.resize(ascii);
    for (std::size_t i = 0; i < ascii; ++i) {
        out[i] = p[i];
    }
    for (std::size_t i = ascii; i < n;) {
        const unsigned char b = p[i];
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        if (i + len > n) {
            break;
        }
        std::uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1Fu) : len == 3 ? (b & 0x0Fu) : (b & 0x07u);
        for (std::size_t k = 1; k < len; ++k) {
            c = (c << 6) | (p[i + k] & 0x3Fu);
        }
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + ((c >> 10) & 0x3FF));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

inline std::string Canonical(const std::filesystem::path& path) {
    // A network account's name is no path of this machine.
    if (path.native().find("://") != std::string::npos) {
        return path.string();
    }
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return (ec ? path : canonical).string();
}

// Hands `bytes` of a mapping to `sink` a megabyte at a time, letting go of each megabyte after it.
template <typename Sink>
inline void StreamMapped(const FolderSummary::Mapping& map, std::uint64_t at, std::uint64_t bytes, Sink sink) {
    constexpr std::uint64_t kChunk = 1 << 20;
    while (bytes > 0) {
        const std::uint64_t n = std::min(bytes, kChunk);
        sink(map.data + at, n);
        map.Release(at, n);
        at += n;
        bytes -= n;
    }
}

enum class MapStatus { Ok, Missing, Unreadable, Damaged, OtherVersion, OtherBuild, OtherStore, NotOwned };

inline const char* MapStatusText(MapStatus status) {
    switch (status) {
    case MapStatus::Ok:
        return "ok";
    case MapStatus::Missing:
        return "none";
    case MapStatus::Unreadable:
        return "unreadable";
    case MapStatus::Damaged:
        return "damaged";
    case MapStatus::OtherVersion:
        return "written by another version";
    case MapStatus::OtherBuild:
        return "written by another build";
    case MapStatus::OtherStore:
        return "of another store";
    case MapStatus::NotOwned:
        return "it belongs to another user";
    }
    return "?";
}

struct SectionView {
    std::uint64_t at = 0; // in the file
    std::uint64_t bytes = 0;
    FolderKind kind = FolderKind::Maildir;
    std::string_view path;
};

// Maps and checks the cache file `name` of the folder; on Ok, `sections` lists its sections. A file
// that is not the user's own is not read: nobody else can put one in a folder that passed
// CacheFolder's check, but one may be left from before it did.
MapStatus MapCacheFile(const CacheFolder& folder, const std::string& name, const std::string& storePath,
                       std::shared_ptr<FolderSummary::Mapping>& map, std::vector<SectionView>& sections);

inline void AppendLength(std::uint64_t n, std::string& out) {
    for (;; n >>= 7) {
        out += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) {
            break;
        }
    }
}

// Reads a LEB128 length at `at` of `bytes`; false when it runs past the end or is too long.
inline bool ReadLength(std::string_view bytes, std::size_t& at, std::uint64_t& n) {
    n = 0;
    for (int shift = 0; at < bytes.size() && shift < 35; shift += 7) {
        const auto b = static_cast<unsigned char>(bytes[at++]);
        n |= std::uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) {
            return n <= bytes.size() - at;
        }
    }
    return false;
}

// The name of a store's cache file in the folder, from its canonical path.
std::string CacheFileName(const std::string& canonical);

// Removes, relative to the folder and never through a link, the cache files not touched for
// `maxAgeDays` and the temporary files an hour old, which belong to writers that were killed.
void PruneIn(const CacheFolder& folder, int maxAgeDays);

} // namespace cachefile

} // namespace mailstore
