// SPDX-License-Identifier: GPL-3.0-or-later
// The summary cache's file: its build stamp, its name, the check of a mapped file, the encoding of a
// message's texts, and the pruning of the folder.
#include "mailstore/cache/SummaryFormat.h"

#include "mailstore/DecoderStamp.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <xxhash.h>

namespace mailstore {

namespace cachefile {

// What decides a message's cached values: the decoding sources of this build, and the libraries it
// runs with, as GMime, GLib and the C library's character set conversions decode the hard cases. A
// cache written under another version of one of them is rebuilt, not trusted.
std::uint64_t DecoderStamp() {
    // Computed once, on the first call; the initialisation of a local static is guarded, so
    // several threads may ask at the same time.
    static const std::uint64_t stamp = [] {
        std::string text = std::to_string(QUILLET_DECODER_STAMP);
        for (const guint part : {gmime_major_version, gmime_minor_version, gmime_micro_version, glib_major_version,
                                 glib_minor_version, glib_micro_version}) {
            // The dots keep the numbers apart: without them the parts 1, 12 and 11, 2 would give
            // the same text and so the same stamp.
            text += '.' + std::to_string(part);
        }
        text += '.';
        text += gnu_get_libc_version();
        return XXH3_64bits(text.data(), text.size());
    }();
    return stamp;
}

std::string CacheFileName(const std::string& canonical) {
    // Sixteen zero-padded hex digits, the eight characters of ".summary" and the terminator take
    // 25 of the 40 bytes. PruneIn knows a cache file by that ending.
    char name[40];
    std::snprintf(name, sizeof name, "%016llx.summary",
                  static_cast<unsigned long long>(XXH3_64bits(canonical.data(), canonical.size())));
    return name;
}

// Maps and checks the cache file `name` of the folder; on Ok, `sections` lists its sections. A file
// that is not the user's own is not read: nobody else can put one in a folder that passed
// CacheFolder's check, but one may be left from before it did.
MapStatus MapCacheFile(const CacheFolder& folder, const std::string& name, const std::string& storePath,
                       std::shared_ptr<FolderSummary::Mapping>& map, std::vector<SectionView>& sections) {
    const int fd = folder.OpenForReading(name);
    if (fd < 0) {
        // Read before another call can change errno. The distinction lets Peek log "none yet"
        // rather than a file it ignored.
        return errno == ENOENT ? MapStatus::Missing : MapStatus::Unreadable;
    }
    struct stat st {};
    // Asked of the open descriptor, not of the name, so that the file examined is the one mapped
    // below even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return MapStatus::Unreadable;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return MapStatus::NotOwned;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Keeps the fixed-offset header reads below inside the mapping, and turns away an empty file,
    // which mmap would refuse.
    if (size < kFileHeaderBytes) {
        ::close(fd);
        return MapStatus::Damaged;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return MapStatus::Unreadable;
    }
    // From here the Mapping unmaps the file when its last owner goes, so the returns below need no
    // clean-up. They leave `map` set on failure too: the caller must go by the status.
    map = std::make_shared<FolderSummary::Mapping>();
    map->data = static_cast<const unsigned char*>(mapped);
    map->size = size;
    const unsigned char* d = map->data;
    if (std::memcmp(d, kMagic, sizeof kMagic) != 0) {
        return MapStatus::Damaged;
    }
    // An earlier format's layout may differ beyond its version; any other version is no format at
    // all (a torn file's zeros, say).
    if (const auto version = Get<std::uint32_t>(d + 8); version != kFormatVersion) {
        return version >= 1 && version < kFormatVersion ? MapStatus::OtherVersion : MapStatus::Damaged;
    }
    if (Get<std::uint32_t>(d + 12) != kFileHeaderBytes || Get<std::uint64_t>(d + 24) != size) {
        return MapStatus::Damaged;
    }
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) {
        return MapStatus::Unreadable;
    }
    XXH3_64bits_reset(state);
    // Bytes 0 to 31, then 40 to the end; the eight between are the checksum itself. StreamMapped
    // lets go of each megabyte once it is hashed.
    XXH3_64bits_update(state, d, kChecksumAt);
    StreamMapped(*map, kChecksummedFrom, size - kChecksummedFrom,
                 [&](const unsigned char* p, std::uint64_t n) { XXH3_64bits_update(state, p, n); });
    const std::uint64_t checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (Get<std::uint64_t>(d + kChecksumAt) != checksum) {
        return MapStatus::Damaged;
    }
    // Compared only once the checksum holds, so that a damaged stamp is reported as damage and not
    // as another build.
    if (Get<std::uint64_t>(d + 16) != DecoderStamp()) {
        return MapStatus::OtherBuild;
    }
    const auto pathBytes = Get<std::uint32_t>(d + 40);
    const auto count = Get<std::uint32_t>(d + 44);
    // With a store path of 21 bytes the sections start at 48 + 24 = 72. The sum is made in 64
    // bits, so a huge length cannot wrap round and pass the check against `size`.
    std::uint64_t at = kFileHeaderBytes + Pad8(pathBytes);
    if (at > size) {
        return MapStatus::Damaged;
    }
    if (std::string_view(reinterpret_cast<const char*>(d + kFileHeaderBytes), pathBytes) != storePath) {
        return MapStatus::OtherStore; // two stores whose paths hash alike
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // The subtraction cannot wrap: `at` starts no greater than `size`, and a section is tested
        // against what is left before it is stepped over.
        if (size - at < kSectionHeaderBytes) {
            return MapStatus::Damaged;
        }
        SectionView s;
        s.at = at;
        s.bytes = Get<std::uint64_t>(d + at);
        s.kind = static_cast<FolderKind>(Get<std::uint32_t>(d + at + 8));
        const auto folderPathBytes = Get<std::uint32_t>(d + at + 16);
        // A folder path of 10 bytes needs at least 106, so as a multiple of eight at least 112,
        // which is what the header and the padded path take. The lower bound also makes each turn
        // of the loop move forward.
        if (s.bytes < kSectionHeaderBytes + std::uint64_t{folderPathBytes} || s.bytes > size - at || s.bytes % 8 != 0) {
            return MapStatus::Damaged;
        }
        // A view into the mapping, valid only while `map` is held.
        s.path = std::string_view(reinterpret_cast<const char*>(d + at + kSectionHeaderBytes), folderPathBytes);
        sections.push_back(s);
        at += s.bytes;
    }
    return at == size ? MapStatus::Ok : MapStatus::Damaged;
}

void PruneIn(const CacheFolder& folder, int maxAgeDays) {
    // closedir closes the descriptor it reads from, so it gets a copy and the folder keeps its
    // own. The two share one read position, hence the rewind.
    const int fd = ::dup(folder.Fd());
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    ::rewinddir(dir);
    const auto now = std::chrono::system_clock::now();
    // Names are gathered first and removed after the directory is closed, so that the listing does
    // not change while it is read.
    std::vector<std::string> expired;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const bool temp = name.find(".summary.tmp.") != std::string_view::npos;
        if (!temp && (name.size() < 8 || name.substr(name.size() - 8) != ".summary")) {
            continue;
        }
        struct stat st {};
        // As links are not followed, a symbolic link is no regular file here and is left alone,
        // like an entry gone since it was listed.
        if (::fstatat(folder.Fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A `maxAgeDays` of 30 gives 720 hours. A file dated in the future has a negative age and
        // so stays.
        const auto limit = temp ? std::chrono::hours(1) : std::chrono::hours(24) * maxAgeDays;
        if (now - mtime > limit) {
            expired.emplace_back(name);
        }
    }
    ::closedir(dir);
    for (const std::string& name : expired) {
        folder.Remove(name);
    }
}

} // namespace cachefile

using namespace cachefile;

std::filesystem::path SummaryCacheFile(const std::filesystem::path& storePath) {
    return SummaryCacheFolder() / CacheFileName(Canonical(storePath));
}

std::uint64_t SummaryKeyHash(std::string_view key) {
    return XXH3_64bits(key.data(), key.size());
}

// Writes five text fields one after another into `out.bytes`, field i ending at `out.end[i]`. A
// sender name "Ann" without an address gives end[0] = 3 and end[1] = 3; the clear bit 1 of
// `present` tells that the address is absent, not empty.
void EncodeSummaryTexts(const MessageProps& props, bool withRecipients, SummaryTexts& out) {
    out.present = 0;
    out.bytes.clear();
    const std::optional<std::u16string>* fields[] = {&props.senderName, &props.senderAddress, &props.displayTo,
                                                     &props.receivedByAddress};
    std::size_t start = 0;
    const auto close = [&](int field) {
        out.end[field] = static_cast<std::uint32_t>(out.bytes.size());
        const XXH128_hash_t hash = XXH3_128bits(out.bytes.data() + start, out.bytes.size() - start);
        out.hash[field][0] = hash.low64;
        out.hash[field][1] = hash.high64;
        start = out.bytes.size();
    };
    for (int i = 0; i < 4; ++i) {
        if (fields[i]->has_value()) {
            out.present |= 1u << i;
            AppendUnits(**fields[i], out.bytes);
        }
        // Closed even when the field is absent, so that its end and hash are set and not left from
        // an earlier message.
        close(i);
    }
    const bool recipients = withRecipients && props.recipients;
    const bool conversation = MessageIdDecoding() && props.conversation;
    if (recipients || conversation) {
        out.present |= 1u << kRecipientField;
        out.bytes += static_cast<char>((recipients ? kHoldsRecipients : 0) | (conversation ? kHoldsConversation : 0));
    }
    if (recipients) {
        thread_local std::string text;
        AppendLength(props.recipients->size(), out.bytes);
        for (const RecipientText& r : *props.recipients) {
            for (const std::u16string* part : {&r.name, &r.address}) {
                // The length comes before the text and counts encoded bytes, not UTF-16 units, so
                // the text is encoded aside first: the single unit "é" is written as length 2 and
                // two bytes.
                text.clear();
                AppendUnits(*part, text);
                AppendLength(text.size(), out.bytes);
                out.bytes += text;
            }
        }
    }
    if (conversation) {
        const ConversationFields& c = *props.conversation;
        // The two hashes and the bulk byte take 17 bytes, in the order and sizes that
        // ReadLastField reads; the two must change together.
        Put<std::uint64_t>(out.bytes, c.id);
        Put<std::uint64_t>(out.bytes, c.repliesTo);
        out.bytes += static_cast<char>(c.bulk ? 1 : 0);
        AppendLength(c.listId.size(), out.bytes);
        out.bytes += c.listId;
    }
    close(kRecipientField);
}

void PruneSummaryCache(int maxAgeDays) {
    std::string why;
    if (const std::optional<CacheFolder> folder = CacheFolder::Open(SummaryCacheFolder(), false, why)) {
        PruneIn(*folder, maxAgeDays);
    }
}

} // namespace mailstore
