// The summary cache's file: finding, mapping, checking and searching it, and writing it anew.
#include "mailstore/cache/SummaryCache.h"

#include "mailstore/DecoderStamp.h"
#include "mailstore/cache/CacheFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <gnu/libc-version.h>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <xxhash.h>

namespace mailstore {

namespace {

// What decides a message's cached values: the decoding sources of this build, and the libraries it
// runs with, as GMime, GLib and the C library's character set conversions decode the hard cases. A
// cache written under another version of one of them is rebuilt, not trusted.
std::uint64_t DecoderStamp() {
    static const std::uint64_t stamp = [] {
        std::string text = std::to_string(QUILLET_DECODER_STAMP);
        for (const guint part : {gmime_major_version, gmime_minor_version, gmime_micro_version, glib_major_version,
                                 glib_minor_version, glib_micro_version}) {
            text += '.' + std::to_string(part);
        }
        text += '.';
        text += gnu_get_libc_version();
        return XXH3_64bits(text.data(), text.size());
    }();
    return stamp;
}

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
// What the last text field of a row holds.
constexpr unsigned char kHoldsRecipients = 1;
constexpr unsigned char kHoldsConversation = 2;
// The modification time of a file that proves nothing: none has it.
constexpr std::int64_t kUnprovenTime = -1;

// Bit i of `present` is text field i (SummaryTexts); this one is the delivery time.
constexpr std::uint32_t kDelivery = 1u << 31;
constexpr int kRecipientField = 4;

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_writesHeld{false};
std::atomic<SummaryCacheLogger> g_logger{nullptr};

void Log(const std::string& line) {
    if (const SummaryCacheLogger logger = g_logger.load()) {
        logger(line);
    }
}

std::uint64_t Pad8(std::uint64_t n) {
    return (n + 7) & ~std::uint64_t{7};
}

template <typename T> T Get(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T> void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void PadTo8(std::string& out) {
    out.append(Pad8(out.size()) - out.size(), '\0');
}

void AppendUnits(std::u16string_view text, std::string& out) {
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
std::u16string ReadUnits(const unsigned char* p, std::size_t n) {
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

std::string Canonical(const std::filesystem::path& path) {
    // A network account's name is no path of this machine.
    if (path.native().find("://") != std::string::npos) {
        return path.string();
    }
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return (ec ? path : canonical).string();
}

} // namespace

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

namespace {

// Hands `bytes` of a mapping to `sink` a megabyte at a time, letting go of each megabyte after it.
template <typename Sink>
void StreamMapped(const FolderSummary::Mapping& map, std::uint64_t at, std::uint64_t bytes, Sink sink) {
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

const char* MapStatusText(MapStatus status) {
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
                       std::shared_ptr<FolderSummary::Mapping>& map, std::vector<SectionView>& sections) {
    const int fd = folder.OpenForReading(name);
    if (fd < 0) {
        return errno == ENOENT ? MapStatus::Missing : MapStatus::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return MapStatus::Unreadable;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return MapStatus::NotOwned;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < kFileHeaderBytes) {
        ::close(fd);
        return MapStatus::Damaged;
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return MapStatus::Unreadable;
    }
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
    XXH3_64bits_update(state, d, kChecksumAt);
    StreamMapped(*map, kChecksummedFrom, size - kChecksummedFrom,
                 [&](const unsigned char* p, std::uint64_t n) { XXH3_64bits_update(state, p, n); });
    const std::uint64_t checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    if (Get<std::uint64_t>(d + kChecksumAt) != checksum) {
        return MapStatus::Damaged;
    }
    if (Get<std::uint64_t>(d + 16) != DecoderStamp()) {
        return MapStatus::OtherBuild;
    }
    const auto pathBytes = Get<std::uint32_t>(d + 40);
    const auto count = Get<std::uint32_t>(d + 44);
    std::uint64_t at = kFileHeaderBytes + Pad8(pathBytes);
    if (at > size) {
        return MapStatus::Damaged;
    }
    if (std::string_view(reinterpret_cast<const char*>(d + kFileHeaderBytes), pathBytes) != storePath) {
        return MapStatus::OtherStore; // two stores whose paths hash alike
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (size - at < kSectionHeaderBytes) {
            return MapStatus::Damaged;
        }
        SectionView s;
        s.at = at;
        s.bytes = Get<std::uint64_t>(d + at);
        s.kind = static_cast<FolderKind>(Get<std::uint32_t>(d + at + 8));
        const auto folderPathBytes = Get<std::uint32_t>(d + at + 16);
        if (s.bytes < kSectionHeaderBytes + std::uint64_t{folderPathBytes} || s.bytes > size - at || s.bytes % 8 != 0) {
            return MapStatus::Damaged;
        }
        s.path = std::string_view(reinterpret_cast<const char*>(d + at + kSectionHeaderBytes), folderPathBytes);
        sections.push_back(s);
        at += s.bytes;
    }
    return at == size ? MapStatus::Ok : MapStatus::Damaged;
}

void AppendLength(std::uint64_t n, std::string& out) {
    for (;; n >>= 7) {
        out += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
        if (n < 0x80) {
            break;
        }
    }
}

// Reads a LEB128 length at `at` of `bytes`; false when it runs past the end or is too long.
bool ReadLength(std::string_view bytes, std::size_t& at, std::uint64_t& n) {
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

} // namespace

void SetSummaryCacheEnabled(bool on) {
    g_enabled.store(on);
}

void HoldSummaryCacheWrites(bool hold) {
    g_writesHeld.store(hold);
}

std::optional<std::filesystem::path> SummaryCacheSettingPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "quillet" / "summary-cache";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config" / "quillet" / "summary-cache";
}
bool SummaryCacheEnabled() {
    if (!g_enabled.load()) {
        return false;
    }
    const std::optional<std::filesystem::path> setting = SummaryCacheSettingPath();
    if (!setting) {
        return true;
    }
    char text[4096] = {};
    const int fd = ::open(setting->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // The first line that is neither blank nor a comment, as in the store setting.
    std::string_view rest(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string_view word;
    while (!rest.empty() && word.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const std::size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || line[start] == '#') {
            continue;
        }
        line.remove_prefix(start);
        word = line.substr(0, line.find_first_of(" \t\r"));
    }
    if (word == "off") {
        Log("summary cache off by the setting " + setting->string());
        return false;
    }
    if (!word.empty() && word != "on") {
        Log("summary cache on: the setting " + setting->string() + " says \"" + std::string(word.substr(0, 40)) +
            "\", neither on nor off");
    }
    return true;
}

void SetSummaryCacheLogger(SummaryCacheLogger logger) {
    g_logger.store(logger);
}

void LogSummaryCache(const std::string& line) {
    Log(line);
}

std::filesystem::path SummaryCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "quillet";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / ".cache" / "quillet";
}

namespace {

// The name of a store's cache file in the folder, from its canonical path.
std::string CacheFileName(const std::string& canonical) {
    char name[40];
    std::snprintf(name, sizeof name, "%016llx.summary",
                  static_cast<unsigned long long>(XXH3_64bits(canonical.data(), canonical.size())));
    return name;
}

void PruneIn(const CacheFolder& folder, int maxAgeDays);

} // namespace

std::filesystem::path SummaryCacheFile(const std::filesystem::path& storePath) {
    return SummaryCacheFolder() / CacheFileName(Canonical(storePath));
}

std::uint64_t SummaryKeyHash(std::string_view key) {
    return XXH3_64bits(key.data(), key.size());
}

int SummaryCacheWritePauseMs() {
    const char* text = std::getenv("QUILLET_CACHE_WRITE_PAUSE_MS");
    return text != nullptr ? std::max(0, std::atoi(text)) : 0;
}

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
        close(i);
    }
    const bool recipients = withRecipients && props.recipients;
    const bool conversation = ConversationDecoding() && props.conversation;
    if (recipients || conversation) {
        out.present |= 1u << kRecipientField;
        out.bytes += static_cast<char>((recipients ? kHoldsRecipients : 0) | (conversation ? kHoldsConversation : 0));
    }
    if (recipients) {
        thread_local std::string text;
        AppendLength(props.recipients->size(), out.bytes);
        for (const RecipientText& r : *props.recipients) {
            for (const std::u16string* part : {&r.name, &r.address}) {
                text.clear();
                AppendUnits(*part, text);
                AppendLength(text.size(), out.bytes);
                out.bytes += text;
            }
        }
    }
    if (conversation) {
        const ConversationFields& c = *props.conversation;
        Put<std::uint64_t>(out.bytes, c.id);
        Put<std::uint64_t>(out.bytes, c.repliesTo);
        out.bytes += static_cast<char>(c.bulk ? 1 : 0);
        AppendLength(c.listId.size(), out.bytes);
        out.bytes += c.listId;
    }
    close(kRecipientField);
}

// ---- reading ---------------------------------------------------------------------------------------

std::shared_ptr<const FolderSummary> FolderSummary::Peek(const std::filesystem::path& storePath,
                                                         const std::string& folderPath, FolderKind kind, bool quiet) {
    const auto Log = [quiet](const std::string& line) {
        if (!quiet) {
            mailstore::Log(line);
        }
    };
    const std::string store = Canonical(storePath);
    const std::string name = CacheFileName(store);
    const std::filesystem::path file = SummaryCacheFolder() / name;
    std::string why;
    bool missing = false;
    const std::optional<CacheFolder> folder = CacheFolder::Open(file.parent_path(), false, why, &missing);
    if (!folder) {
        Log("summary cache of " + folderPath + ": " + (missing ? "none yet" : "not used, " + why) + " (" +
            file.string() + ")");
        return nullptr;
    }
    std::shared_ptr<Mapping> map;
    std::vector<SectionView> sections;
    const MapStatus status = MapCacheFile(*folder, name, store, map, sections);
    if (status != MapStatus::Ok) {
        Log("summary cache of " + folderPath + ": " + (status == MapStatus::Missing ? "none yet" : "ignored, ") +
            (status == MapStatus::Missing ? "" : MapStatusText(status)) + " (" + file.string() + ")");
        return nullptr;
    }
    const auto found = std::find_if(sections.begin(), sections.end(),
                                    [&](const SectionView& s) { return s.kind == kind && s.path == folderPath; });
    if (found == sections.end()) {
        Log("summary cache of " + folderPath + ": none yet (" + file.string() + ")");
        return nullptr;
    }
    auto summary = std::make_shared<FolderSummary>();
    summary->m_map = map;
    summary->m_sectionAt = found->at;
    summary->m_base = map->data + found->at;
    summary->m_bytes = found->bytes;
    const unsigned char* h = summary->m_base;
    const auto flags = Get<std::uint32_t>(h + 12);
    const auto pathBytes = Get<std::uint32_t>(h + 16);
    summary->m_rows = Get<std::uint32_t>(h + 20);
    Layout& layout = summary->m_layout;
    layout.textBytes = Get<std::uint64_t>(h + 32);
    summary->m_file.dev = Get<std::uint64_t>(h + 40);
    summary->m_file.ino = Get<std::uint64_t>(h + 48);
    summary->m_file.size = Get<std::uint64_t>(h + 56);
    summary->m_file.mtimeNs = Get<std::int64_t>(h + 64);
    summary->m_file.lastBlockHash = Get<std::uint64_t>(h + 72);
    layout.rowsSinceFresh = Get<std::uint64_t>(h + 80);
    summary->m_file.ctimeNs = Get<std::int64_t>(h + 88);
    layout.hasRecipients = (flags & kFlagRecipients) != 0;
    layout.hasConversations = (flags & kFlagConversations) != 0;
    layout.props = static_cast<PropSet>(Get<std::uint64_t>(h + 24));
    layout.rowsAt = kSectionHeaderBytes + Pad8(pathBytes);
    layout.textsAt = layout.rowsAt + std::uint64_t{summary->m_rows} * kRowBytes;
    if (layout.textsAt > summary->m_bytes || layout.textBytes > summary->m_bytes - layout.textsAt ||
        layout.textBytes >= UINT32_MAX) {
        Log("summary cache of " + folderPath + ": ignored, damaged (" + file.string() + ")");
        return nullptr;
    }
    summary->m_folderPath = folderPath;
    summary->m_cacheFile = file.string();
    return summary;
}

std::shared_ptr<const FolderSummary> FolderSummary::Load(const std::filesystem::path& storePath,
                                                         const std::string& folderPath, FolderKind kind,
                                                         bool needRecipients) {
    std::shared_ptr<const FolderSummary> summary = Peek(storePath, folderPath, kind, false);
    return summary && summary->Serves(needRecipients) ? summary : nullptr;
}

bool FolderSummary::Serves(bool needRecipients) const {
    const std::string& file = m_cacheFile;
    if (needRecipients && !m_layout.hasRecipients) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds no recipients (" + file + ")");
        return false;
    }
    if (ConversationDecoding() && !m_layout.hasConversations) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds no conversation fields (" + file + ")");
        return false;
    }
    if ((m_layout.props & DecodedProps()) != DecodedProps()) {
        Log("summary cache of " + m_folderPath + ": rebuilt, it holds fewer properties than this run counts (" + file +
            ")");
        return false;
    }
    return true;
}

const unsigned char* FolderSummary::RowAt(std::uint32_t row) const {
    return m_base + m_layout.rowsAt + std::uint64_t{row} * kRowBytes;
}

std::uint64_t FolderSummary::KeyHash(std::uint32_t row) const {
    return Get<std::uint64_t>(RowAt(row));
}

std::uint64_t FolderSummary::Order(std::uint32_t row) const {
    return Get<std::uint64_t>(RowAt(row) + 8);
}

std::uint32_t FolderSummary::Find(std::size_t index, std::uint64_t keyHash, std::uint64_t order,
                                  SummaryFindHint& hint) const {
    const auto found = [&](std::uint32_t row) {
        hint.shift = static_cast<std::int64_t>(row) - static_cast<std::int64_t>(index);
        return row;
    };
    // Where the message was if the folder changed as it did up to the last one found: in a folder
    // that changed little, there or a few rows on.
    const std::int64_t guess = static_cast<std::int64_t>(index) + hint.shift;
    for (std::int64_t row = std::max<std::int64_t>(0, guess - 2); row < std::min<std::int64_t>(m_rows, guess + 8);
         ++row) {
        const auto r = static_cast<std::uint32_t>(row);
        if (KeyHash(r) == keyHash && Order(r) == order) {
            return found(r);
        }
    }
    // Elsewhere: the rows are in the walk's order, so by its sort key, then among the rows of that
    // key. A folder of a great many messages with one key (names without a time) is searched no
    // further than kGroupScan rows; a message beyond is read again.
    constexpr std::uint32_t kGroupScan = 256;
    std::uint32_t lo = 0;
    std::uint32_t hi = m_rows;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (Order(mid) < order) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (std::uint32_t row = lo; row < m_rows && row - lo < kGroupScan && Order(row) == order; ++row) {
        if (KeyHash(row) == keyHash) {
            return found(row);
        }
    }
    return kNone;
}

CachedRowIdentity FolderSummary::Identity(std::uint32_t row) const {
    // Counted as a read, so that a pass over every row's identity (an mbox file's table of messages)
    // lets go of the pages it read as the walk does.
    m_map->Read();
    const unsigned char* r = RowAt(row);
    return CachedRowIdentity{Get<std::uint64_t>(r + 16), Get<std::uint64_t>(r + 24), Get<std::int64_t>(r + 32)};
}

std::string_view FolderSummary::Text(std::uint32_t id) const {
    const std::string_view texts(reinterpret_cast<const char*>(m_base + m_layout.textsAt),
                                 static_cast<std::size_t>(m_layout.textBytes));
    std::size_t at = id;
    std::uint64_t length = 0;
    if (at >= texts.size() || !ReadLength(texts, at, length)) {
        return {};
    }
    return texts.substr(at, static_cast<std::size_t>(length));
}

MessageProps FolderSummary::Props(std::uint32_t row, bool withRecipients, PropSet wanted) const {
    MessageProps props;
    if (row >= m_rows) {
        return props;
    }
    m_map->Read();
    const unsigned char* r = RowAt(row);
    const auto present = Get<std::uint32_t>(r + 48);
    const auto id = [&](int field) { return Get<std::uint32_t>(r + 52 + 4 * field); };
    const auto units = [](std::string_view bytes) {
        return ReadUnits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    if ((present & kDelivery) != 0 && (wanted & kPropDeliveryTime) != 0) {
        props.deliveryTime = Get<std::uint64_t>(r + 40);
    }
    std::optional<std::u16string>* fields[] = {&props.senderName, &props.senderAddress, &props.displayTo,
                                               &props.receivedByAddress};
    const PropSet fieldProps[] = {kPropSender, kPropSender, kPropDisplayTo, kPropReceivedBy};
    for (int i = 0; i < 4; ++i) {
        if ((present & (1u << i)) != 0 && (wanted & fieldProps[i]) != 0) {
            *fields[i] = units(Text(id(i)));
        }
    }
    const bool wantRecipients = withRecipients && m_layout.hasRecipients;
    const bool wantConversation = ConversationDecoding() && m_layout.hasConversations;
    if ((wantRecipients || wantConversation) && (present & (1u << kRecipientField)) != 0) {
        ReadLastField(Text(id(kRecipientField)), wantRecipients, wantConversation, props);
    }
    return props;
}

void FolderSummary::ReadLastField(std::string_view list, bool wantRecipients, bool wantConversation,
                                  MessageProps& props) {
    if (list.empty()) {
        return;
    }
    const auto holds = static_cast<unsigned char>(list[0]);
    std::size_t at = 1;
    const auto units = [](std::string_view bytes) {
        return ReadUnits(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    if ((holds & kHoldsRecipients) != 0) {
        std::vector<RecipientText> recipients;
        std::uint64_t count = 0;
        if (ReadLength(list, at, count)) {
            for (std::uint64_t i = 0; i < count && at < list.size(); ++i) {
                RecipientText recipient;
                for (std::u16string* part : {&recipient.name, &recipient.address}) {
                    std::uint64_t n = 0;
                    if (!ReadLength(list, at, n)) {
                        break;
                    }
                    *part = units(list.substr(at, static_cast<std::size_t>(n)));
                    at += static_cast<std::size_t>(n);
                }
                recipients.push_back(std::move(recipient));
            }
        }
        if (wantRecipients) {
            props.recipients = std::move(recipients);
        }
    }
    if ((holds & kHoldsConversation) != 0 && wantConversation && at + 17 <= list.size()) {
        ConversationFields c;
        c.id = Get<std::uint64_t>(reinterpret_cast<const unsigned char*>(list.data() + at));
        c.repliesTo = Get<std::uint64_t>(reinterpret_cast<const unsigned char*>(list.data() + at + 8));
        c.bulk = list[at + 16] != 0;
        at += 17;
        std::uint64_t length = 0;
        if (ReadLength(list, at, length) && length <= list.size() - at) {
            c.listId.assign(list.substr(at, static_cast<std::size_t>(length)));
        }
        props.conversation = std::move(c);
    }
}

// ---- writing ---------------------------------------------------------------------------------------

namespace {

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::uint64_t at, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(at));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        at += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Bytes written as they come, to a file that has no name (unlinked at once, so a killed writer
// leaves nothing) to be copied into the cache file at the end, or to the cache file's temporary file
// itself from `at` on (removed unless it was renamed into place).
class ScratchFile {
public:
    ~ScratchFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        if (!m_name.empty()) {
            m_folder->Remove(m_name);
        }
    }
    bool Open(std::shared_ptr<const CacheFolder> folder, std::string& error) {
        std::random_device random;
        if (!Create(std::move(folder), ".scratch." + std::to_string(::getpid()) + '.' + std::to_string(random()), 0,
                    error)) {
            return false;
        }
        m_folder->Remove(m_name);
        m_name.clear();
        return true;
    }
    bool Create(std::shared_ptr<const CacheFolder> folder, const std::string& name, std::uint64_t at,
                std::string& error) {
        m_folder = std::move(folder);
        m_fd = m_folder->Create(name);
        if (m_fd < 0 || ::lseek(m_fd, static_cast<off_t>(at), SEEK_SET) < 0) {
            error = "cannot create " + (m_folder->Path() / name).string() + ": " + std::strerror(errno);
            return false;
        }
        m_name = name;
        return true;
    }
    int Fd() const { return m_fd; }
    const std::string& Name() const { return m_name; }
    std::string Path() const { return m_folder ? (m_folder->Path() / m_name).string() : m_name; }
    // The file was renamed into place: it stays.
    void Keep() { m_name.clear(); }
    void Append(const void* data, std::size_t size) {
        m_buffer.append(static_cast<const char*>(data), size);
        m_bytes += size;
        if (m_buffer.size() >= kBufferBytes) {
            Flush();
        }
    }
    std::uint64_t Bytes() const { return m_bytes; }
    bool Failed() const { return m_failed; }
    bool Flush() {
        if (!m_buffer.empty()) {
            m_failed = m_failed || m_fd < 0 || !WriteAll(m_fd, m_buffer.data(), m_buffer.size());
            m_buffer.clear();
        }
        return !m_failed;
    }
    // Hands every byte written to `sink`, a megabyte at a time.
    template <typename Sink> bool Stream(Sink sink) {
        if (!Flush()) {
            return false;
        }
        std::string chunk(std::min<std::uint64_t>(m_bytes, kBufferBytes), '\0');
        for (std::uint64_t at = 0; at < m_bytes;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m_bytes - at, chunk.size()));
            if (!ReadAll(m_fd, at, chunk.data(), n)) {
                return false;
            }
            sink(reinterpret_cast<const unsigned char*>(chunk.data()), n);
            at += n;
        }
        return true;
    }

private:
    static constexpr std::size_t kBufferBytes = 1 << 20;
    int m_fd = -1;
    std::shared_ptr<const CacheFolder> m_folder;
    std::string m_name; // a name in the folder to remove at the end
    std::string m_buffer;
    std::uint64_t m_bytes = 0;
    bool m_failed = false;
};

} // namespace

struct FolderSummaryWriter::Impl {
    // Texts seen lately, by their hash: a direct-mapped table, so its size is fixed. A text that
    // repeats often (the owner's address, a frequent sender) stays in it and is stored once; one that
    // is pushed out is stored again, which costs bytes, never a wrong text.
    static constexpr std::size_t kSlots = std::size_t{1} << 16;
    struct Slot {
        std::uint64_t hash[2] = {};
        std::uint32_t id = 0;
        bool used = false;
    };

    std::filesystem::path storePath;
    std::string folderPath;
    FolderKind kind;
    std::shared_ptr<const FolderSummary> old;
    bool withRecipients = RecipientDecoding();
    bool withConversations = ConversationDecoding();
    PropSet props = DecodedProps(); // what the messages read in this walk give
    // The old texts are kept whole as the start of the new ones, so old rows are copied as they are,
    // unless too many rows have gone since they were last written afresh.
    bool keepOldTexts = false;
    std::uint64_t textBase = 0; // the bytes of old texts kept
    std::uint64_t rowsSinceFresh = 0;
    std::unique_ptr<Slot[]> slots;
    std::string store;    // the canonical store path
    std::string fileName; // its cache file's name in the folder
    // The folder, checked once and held open: every file of this writer is made, renamed and removed
    // relative to it.
    std::shared_ptr<const CacheFolder> folder;
    std::uint64_t rowsAt = 0; // where the rows start in the new file
    ScratchFile rows;         // the new file, its rows written in place as they come (its section is first)
    ScratchFile texts;        // copied in after the rows at the end
    std::string error;
    bool started = false;       // rows go to the scratch files; before, every row was the old one in turn
    bool full = false;          // the texts reached the 32-bit ids' limit: later rows are left out
    std::uint32_t sameRows = 0; // before `started`: the old rows 0.. given in turn
    std::uint64_t rowCount = 0;
    std::uint64_t lastOrder = 0;
    std::uint64_t fromCache = 0;
    std::uint64_t leftOut = 0;
    SummaryFindHint hint;
    SummaryTexts scratchTexts;
    bool committed = false;

    // The rows are put in place on a thread of their own: storing a row's texts once (a lookup in the
    // table of texts seen lately, mostly a cache miss) and appending it cost the walk's thread, which
    // bounds the walk, about a third of a microsecond a message. The walk's thread hands them over in
    // batches; it waits only when the writer is this many batches behind.
    struct Entry {
        bool cached = false; // the old row `oldRow`, else a row read in this walk
        std::uint32_t oldRow = 0;
        std::uint64_t key = 0;
        std::uint64_t order = 0;
        CachedRowIdentity identity;
        std::optional<FileTime> delivery;
        SummaryTexts texts;
        // Decoded values whose texts the writer encodes: copying them into an entry whose buffers are
        // reused costs the walk's thread less than encoding and hashing them there.
        bool encode = false;
        MessageProps props;
    };
    struct Batch {
        std::vector<Entry> entries; // reused, with their texts' buffers
        std::size_t used = 0;
    };
    static constexpr std::size_t kBatchEntries = 256;
    static constexpr std::size_t kBatchesAhead = 8;
    // Walk thread only:
    bool handing = false; // rows are handed over (before, every row was the old one in turn)
    Batch filling;
    // Shared, under `lock`:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Batch> waiting; // in order
    std::vector<Batch> spare;
    bool closing = false;
    std::thread writer; // not joinable when none could be started: rows are then put in place here
    bool threadTried = false;

    ~Impl() { Drain(); }

    // Walk thread: the entry of the next row, handed over when its batch is full.
    Entry& NextEntry() {
        if (!handing) {
            handing = true;
            StartWriter();
        }
        if (filling.entries.empty()) {
            filling.entries.resize(kBatchEntries);
        }
        return filling.entries[filling.used++];
    }
    // Walk thread: the entry of a row read in this walk, its texts still to be set; null once committed.
    Entry* NewRow(std::uint64_t key, std::uint64_t order, const CachedRowIdentity& identity,
                  const std::optional<FileTime>& delivery) {
        if (committed) {
            return nullptr;
        }
        Entry& e = NextEntry();
        e.cached = false;
        e.key = key;
        e.order = order;
        e.identity = identity;
        e.delivery = delivery;
        e.encode = false;
        return &e;
    }
    void EntryDone() {
        if (filling.used == kBatchEntries) {
            HandOver();
        }
    }
    void StartWriter() {
        if (threadTried) {
            return;
        }
        threadTried = true;
        try {
            writer = std::thread([this] { WriterLoop(); });
        } catch (const std::system_error&) {
        }
    }
    void HandOver() {
        if (filling.used == 0) {
            return;
        }
        if (!writer.joinable()) {
            Process(filling);
            filling.used = 0;
            return;
        }
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return waiting.size() < kBatchesAhead; });
        waiting.push_back(std::move(filling));
        if (spare.empty()) {
            filling = Batch{};
        } else {
            filling = std::move(spare.back());
            spare.pop_back();
        }
        filling.used = 0;
        hold.unlock();
        changed.notify_all();
    }
    // Walk thread: every row handed over is in place, and the writer is gone.
    void Drain() {
        HandOver();
        if (writer.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                closing = true;
            }
            changed.notify_all();
            writer.join();
        }
    }
    void WriterLoop() {
        for (;;) {
            Batch batch;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [this] { return !waiting.empty() || closing; });
                if (waiting.empty()) {
                    return;
                }
                batch = std::move(waiting.front());
                waiting.erase(waiting.begin());
            }
            changed.notify_all();
            Process(batch);
            batch.used = 0;
            std::lock_guard<std::mutex> hold(lock);
            spare.push_back(std::move(batch));
        }
    }
    void Process(Batch& batch) {
        for (std::size_t i = 0; i < batch.used; ++i) {
            Entry& e = batch.entries[i];
            Start();
            if (e.cached) {
                Cached(e.oldRow);
            } else {
                if (e.encode) {
                    EncodeSummaryTexts(e.props, withRecipients, e.texts);
                }
                Row(e.key, e.order, e.identity, e.delivery, e.texts);
                ++rowsSinceFresh;
            }
        }
    }

    void Start() {
        if (started) {
            return;
        }
        started = true;
        slots = std::make_unique<Slot[]>(kSlots);
        store = Canonical(storePath);
        fileName = CacheFileName(store);
        rowsAt = kFileHeaderBytes + Pad8(store.size()) + kSectionHeaderBytes + Pad8(folderPath.size());
        std::random_device random;
        const std::string temp = fileName + ".tmp." + std::to_string(::getpid()) + '.' + std::to_string(random());
        if (std::optional<CacheFolder> opened = CacheFolder::Open(SummaryCacheFolder(), true, error)) {
            folder = std::make_shared<const CacheFolder>(std::move(*opened));
        }
        if (!folder || !rows.Create(folder, temp, rowsAt, error) || !texts.Open(folder, error)) {
            full = true;
        }
        keepOldTexts = old && old->Sections().rowsSinceFresh <= std::uint64_t{old->Rows()} + old->Rows() / 2;
        textBase = keepOldTexts ? old->Sections().textBytes : 0;
        rowsSinceFresh = keepOldTexts ? old->Sections().rowsSinceFresh : 0;
        const std::uint32_t same = sameRows;
        sameRows = 0;
        fromCache -= same;
        for (std::uint32_t row = 0; row < same; ++row) {
            Cached(row);
        }
    }

    std::uint32_t Intern(std::string_view bytes, const std::uint64_t hash[2]) {
        Slot& slot = slots[hash[0] & (kSlots - 1)];
        if (slot.used && slot.hash[0] == hash[0] && slot.hash[1] == hash[1]) {
            return slot.id;
        }
        const std::uint64_t id = textBase + texts.Bytes();
        if (id + bytes.size() + 8 >= UINT32_MAX) {
            full = true;
            return 0;
        }
        std::string length;
        AppendLength(bytes.size(), length);
        texts.Append(length.data(), length.size());
        texts.Append(bytes.data(), bytes.size());
        slot.hash[0] = hash[0];
        slot.hash[1] = hash[1];
        slot.id = static_cast<std::uint32_t>(id);
        slot.used = true;
        return slot.id;
    }

    // Appends a row unless it would break the walk's order.
    bool Accept(std::uint64_t order) {
        if (full || rowCount >= UINT32_MAX - 1 || (rowCount > 0 && order < lastOrder)) {
            ++leftOut;
            return false;
        }
        lastOrder = order;
        ++rowCount;
        return true;
    }

    void Row(std::uint64_t key, std::uint64_t order, const CachedRowIdentity& identity,
             const std::optional<FileTime>& delivery, const SummaryTexts& t) {
        std::uint32_t ids[SummaryTexts::kFields] = {};
        std::uint32_t start = 0;
        for (int i = 0; i < SummaryTexts::kFields; ++i) {
            if ((t.present & (1u << i)) != 0) {
                ids[i] = Intern(std::string_view(t.bytes).substr(start, t.end[i] - start), t.hash[i]);
            }
            start = t.end[i];
        }
        if (!Accept(order)) {
            return;
        }
        unsigned char row[kRowBytes] = {};
        const std::uint32_t present = (t.present & 0x1F) | (delivery ? kDelivery : 0);
        std::memcpy(row, &key, 8);
        std::memcpy(row + 8, &order, 8);
        std::memcpy(row + 16, &identity.a, 8);
        std::memcpy(row + 24, &identity.b, 8);
        std::memcpy(row + 32, &identity.c, 8);
        const std::uint64_t time = delivery.value_or(0);
        std::memcpy(row + 40, &time, 8);
        std::memcpy(row + 48, &present, 4);
        std::memcpy(row + 52, ids, sizeof ids);
        rows.Append(row, sizeof row);
    }

    // The old row `oldRow` into the new section: as it is when the old texts are kept, else with
    // its texts stored anew.
    void Cached(std::uint32_t oldRow) {
        ++fromCache;
        if (keepOldTexts) {
            if (Accept(old->Order(oldRow))) {
                const FolderSummary::Mapping& map = *old->Map();
                const std::uint64_t at = old->SectionAt() + old->Sections().rowsAt + std::uint64_t{oldRow} * kRowBytes;
                rows.Append(map.data + at, kRowBytes);
                map.Read();
            }
            return;
        }
        const MessageProps oldProps = old->Props(oldRow, withRecipients, props);
        EncodeSummaryTexts(oldProps, withRecipients, scratchTexts);
        const CachedRowIdentity identity = old->Identity(oldRow);
        Row(old->KeyHash(oldRow), old->Order(oldRow), identity, oldProps.deliveryTime, scratchTexts);
    }
};

FolderSummaryWriter::FolderSummaryWriter(std::filesystem::path storePath, std::string folderPath, FolderKind kind,
                                         std::shared_ptr<const FolderSummary> old)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->storePath = std::move(storePath);
    m_impl->folderPath = std::move(folderPath);
    m_impl->kind = kind;
    m_impl->old = std::move(old);
}

FolderSummaryWriter::~FolderSummaryWriter() = default;

void FolderSummaryWriter::Add(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                              const std::optional<FileTime>& delivery, const SummaryTexts& texts) {
    if (Impl::Entry* e = m_impl->NewRow(keyHash, order, identity, delivery)) {
        e->texts = texts;
        m_impl->EntryDone();
    }
}

void FolderSummaryWriter::AddTaking(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                                    const std::optional<FileTime>& delivery, SummaryTexts& texts) {
    if (Impl::Entry* e = m_impl->NewRow(keyHash, order, identity, delivery)) {
        std::swap(e->texts.bytes, texts.bytes);
        e->texts.present = texts.present;
        std::memcpy(e->texts.end, texts.end, sizeof texts.end);
        std::memcpy(e->texts.hash, texts.hash, sizeof texts.hash);
        m_impl->EntryDone();
    }
}

void FolderSummaryWriter::Add(std::uint64_t keyHash, std::uint64_t order, const CachedRowIdentity& identity,
                              const MessageProps& props) {
    if (Impl::Entry* e = m_impl->NewRow(keyHash, order, identity, props.deliveryTime)) {
        e->encode = true;
        e->props = props;
        m_impl->EntryDone();
    }
}

void FolderSummaryWriter::AddCached(std::uint32_t oldRow) {
    Impl& impl = *m_impl;
    if (impl.committed || !impl.old || oldRow >= impl.old->Rows()) {
        return;
    }
    if (!impl.handing && oldRow == impl.sameRows) {
        // Nothing is written while every row is the old one in turn: an unchanged folder costs none.
        ++impl.sameRows;
        ++impl.fromCache;
        return;
    }
    Impl::Entry& e = impl.NextEntry();
    e.cached = true;
    e.oldRow = oldRow;
    impl.EntryDone();
}

void FolderSummaryWriter::KeepOld(std::size_t index, std::uint64_t keyHash, std::uint64_t order) {
    if (m_impl->old) {
        if (const std::uint32_t row = m_impl->old->Find(index, keyHash, order, m_impl->hint);
            row != FolderSummary::kNone) {
            AddCached(row);
        }
    }
}

namespace {

// Bytes appended to a file from an offset on, a megabyte at a time.
class FileAppender {
public:
    FileAppender(int fd, std::uint64_t at) : m_fd(fd), m_at(at) {}
    FileAppender(const FileAppender&) = delete; // its buffer would be lost in a copy
    FileAppender& operator=(const FileAppender&) = delete;
    void operator()(const unsigned char* data, std::uint64_t n) {
        m_buffer.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (m_buffer.size() >= (1u << 20)) {
            Flush();
        }
    }
    bool Flush() {
        if (!m_buffer.empty()) {
            m_ok = m_ok && WriteAt(m_buffer.data(), m_buffer.size(), m_at);
            m_at += m_buffer.size();
            m_buffer.clear();
        }
        return m_ok;
    }
    std::uint64_t End() const { return m_at + m_buffer.size(); }
    bool WriteAt(const char* data, std::size_t n, std::uint64_t at) const {
        while (n > 0) {
            const ssize_t done = ::pwrite(m_fd, data, n, static_cast<off_t>(at));
            if (done < 0 && errno == EINTR) {
                continue;
            }
            if (done <= 0) {
                return false;
            }
            data += done;
            at += static_cast<std::uint64_t>(done);
            n -= static_cast<std::size_t>(done);
        }
        return true;
    }

private:
    int m_fd;
    std::uint64_t m_at;
    std::string m_buffer;
    bool m_ok = true;
};

// The checksum of a whole cache file as written (the bytes of its checksum field left out), read
// back from `fd`; false when it cannot be read.
bool ChecksumOf(int fd, std::uint64_t size, std::uint64_t& checksum) {
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) {
        return false;
    }
    XXH3_64bits_reset(state);
    std::string chunk(std::min<std::uint64_t>(size, 1u << 20), '\0');
    bool ok = true;
    for (std::uint64_t at = 0; ok && at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, chunk.size()));
        ok = ReadAll(fd, at, chunk.data(), n);
        for (std::uint64_t from = at; ok && from < at + n;) {
            // Every byte but those of [kChecksumAt, kChecksummedFrom).
            const std::uint64_t to = from < kChecksumAt ? std::min<std::uint64_t>(at + n, kChecksumAt) : at + n;
            if (from < kChecksummedFrom && from >= kChecksumAt) {
                from = std::min<std::uint64_t>(at + n, kChecksummedFrom);
                continue;
            }
            XXH3_64bits_update(state, chunk.data() + (from - at), static_cast<std::size_t>(to - from));
            from = to;
        }
        at += n;
    }
    checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return ok;
}

} // namespace

void FolderSummaryWriter::Commit(bool partial) {
    Impl& impl = *m_impl;
    if (impl.committed) {
        return;
    }
    if (g_writesHeld.load() && !partial) {
        impl.committed = true;
        Log("summary cache of " + impl.folderPath + ": not written, the run failed part-way");
        return;
    }
    impl.Drain();
    const std::string store = Canonical(impl.storePath);
    const std::filesystem::path file = SummaryCacheFile(store);
    if (!impl.started && impl.old && impl.sameRows == impl.old->Rows() && m_file == impl.old->File() &&
        (!m_fileMessages || *m_fileMessages == impl.sameRows)) {
        // Nothing changed: the file stays, and its time says the store was seen.
        impl.committed = true;
        std::string why;
        if (const std::optional<CacheFolder> folder = CacheFolder::Open(file.parent_path(), false, why)) {
            folder->Touch(CacheFileName(store));
        }
        Log("summary cache of " + impl.folderPath + ": used, " + std::to_string(impl.fromCache) + " of " +
            std::to_string(impl.sameRows) + " messages from the cache");
        return;
    }
    impl.Start();
    impl.committed = true;
    if (m_fileMessages && impl.rowCount != *m_fileMessages && m_file.mtimeNs != kUnprovenTime) {
        Log("summary cache of " + impl.folderPath + ": " + std::to_string(impl.rowCount) + " of " +
            std::to_string(*m_fileMessages) + " messages kept, the file is checked message by message next time");
        m_file.mtimeNs = kUnprovenTime;
    }
    const std::string counts =
        std::to_string(impl.fromCache) + " of " + std::to_string(impl.rowCount + impl.leftOut) + " messages";
    if (!impl.error.empty() || !impl.rows.Flush() || !impl.texts.Flush()) {
        Log("summary cache of " + impl.folderPath + ": not written, " +
            (impl.error.empty() ? std::string("cannot write its scratch files") : impl.error));
        return;
    }

    // The other folders' sections of the file as it is now (another run may have written it).
    std::shared_ptr<FolderSummary::Mapping> map;
    std::vector<SectionView> sections;
    std::vector<SectionView> kept;
    const CacheFolder& folder = *impl.folder;
    if (MapCacheFile(folder, impl.fileName, store, map, sections) == MapStatus::Ok) {
        for (const SectionView& s : sections) {
            if (!(s.kind == impl.kind && s.path == impl.folderPath)) {
                kept.push_back(s);
            }
        }
    }
    const std::uint64_t textBytes = impl.textBase + impl.texts.Bytes();
    std::string section;
    Put<std::uint64_t>(section, 0); // the size, filled in below
    Put<std::uint32_t>(section, static_cast<std::uint32_t>(impl.kind));
    Put<std::uint32_t>(section, (impl.withRecipients ? kFlagRecipients : 0u) |
                                    (impl.withConversations ? kFlagConversations : 0u));
    Put<std::uint32_t>(section, static_cast<std::uint32_t>(impl.folderPath.size()));
    Put<std::uint32_t>(section, static_cast<std::uint32_t>(impl.rowCount));
    Put<std::uint64_t>(section, impl.props);
    Put<std::uint64_t>(section, textBytes);
    Put<std::uint64_t>(section, m_file.dev);
    Put<std::uint64_t>(section, m_file.ino);
    Put<std::uint64_t>(section, m_file.size);
    Put<std::int64_t>(section, m_file.mtimeNs);
    Put<std::uint64_t>(section, m_file.lastBlockHash);
    Put<std::uint64_t>(section, std::max(impl.rowsSinceFresh, impl.rowCount));
    Put<std::int64_t>(section, m_file.ctimeNs);
    section += impl.folderPath;
    PadTo8(section);
    const std::uint64_t sectionBytes = section.size() + impl.rowCount * kRowBytes + Pad8(textBytes);
    std::memcpy(section.data(), &sectionBytes, 8);

    std::string head;
    head.append(kMagic, sizeof kMagic);
    Put<std::uint32_t>(head, kFormatVersion);
    Put<std::uint32_t>(head, kFileHeaderBytes);
    Put<std::uint64_t>(head, DecoderStamp());
    Put<std::uint64_t>(head, 0); // total size
    Put<std::uint64_t>(head, 0); // checksum
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(store.size()));
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(kept.size() + 1)); // this folder's first
    head += store;
    PadTo8(head);
    std::uint64_t size = head.size() + sectionBytes;
    for (const SectionView& s : kept) {
        size += s.bytes;
    }
    std::memcpy(head.data() + 24, &size, 8);

    // The rows are in the temporary file already, where this folder's section (the first) holds
    // them; the rest goes after them, then the headers before them, then the checksum over it all.
    // The file is not synced: after a power loss it may be cut short or hold zeros, which its size
    // and checksum tell; such a file is ignored and rebuilt, as a lost one is, and the wait for the
    // disk would cost the walk more than that rebuild saves.
    const std::string failed =
        "summary cache of " + impl.folderPath + ": not written, cannot write " + impl.rows.Path() + ": ";
    const int fd = impl.rows.Fd();
    if (head.size() + section.size() != impl.rowsAt) {
        Log(failed + "the layout does not add up");
        return;
    }
    FileAppender out(fd, impl.rowsAt + impl.rowCount * kRowBytes);
    const auto sink = [&out](const unsigned char* data, std::uint64_t n) { out(data, n); };
    if (impl.textBase > 0) {
        const FolderSummary& old = *impl.old;
        StreamMapped(*old.Map(), old.SectionAt() + old.Sections().textsAt, impl.textBase, sink);
    }
    if (!impl.texts.Stream(sink)) {
        Log(failed + "its texts cannot be read back");
        return;
    }
    const unsigned char zeros[8] = {};
    out(zeros, Pad8(textBytes) - textBytes);
    if (const int pauseMs = SummaryCacheWritePauseMs(); pauseMs > 0) {
        out.Flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    for (const SectionView& s : kept) {
        StreamMapped(*map, s.at, s.bytes, sink);
    }
    std::uint64_t checksum = 0;
    if (!out.Flush() || out.End() != size || !out.WriteAt(head.data(), head.size(), 0) ||
        !out.WriteAt(section.data(), section.size(), head.size()) || !ChecksumOf(fd, size, checksum) ||
        !out.WriteAt(reinterpret_cast<const char*>(&checksum), 8, kChecksumAt)) {
        Log(failed + std::strerror(errno));
        return;
    }
    if (!folder.Rename(impl.rows.Name(), impl.fileName)) {
        Log("summary cache of " + impl.folderPath + ": not written, cannot rename to " + file.string() + ": " +
            std::strerror(errno));
        return;
    }
    impl.rows.Keep();
    Log("summary cache of " + impl.folderPath + ": " + (impl.old ? "updated, " : "rebuilt, ") + counts +
        " from the cache (" + std::to_string(size) + " bytes in " + file.string() + ")");
    PruneIn(folder, 90);
}

namespace {

// Removes, relative to the folder and never through a link, the cache files not touched for
// `maxAgeDays` and the temporary files an hour old, which belong to writers that were killed.
void PruneIn(const CacheFolder& folder, int maxAgeDays) {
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
    std::vector<std::string> expired;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const bool temp = name.find(".summary.tmp.") != std::string_view::npos;
        if (!temp && (name.size() < 8 || name.substr(name.size() - 8) != ".summary")) {
            continue;
        }
        struct stat st {};
        if (::fstatat(folder.Fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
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

} // namespace

void PruneSummaryCache(int maxAgeDays) {
    std::string why;
    if (const std::optional<CacheFolder> folder = CacheFolder::Open(SummaryCacheFolder(), false, why)) {
        PruneIn(*folder, maxAgeDays);
    }
}

} // namespace mailstore
