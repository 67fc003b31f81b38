// The summary cache's file: finding, mapping, checking and searching it, and writing it anew.
#include "mailstore/SummaryCache.h"

#include "mailstore/DecoderStamp.h"
#include "mailstore/ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <xxhash.h>

namespace mailstore {

namespace {

// ---- layout ----------------------------------------------------------------------------------------
// File:    magic[8] version:u32 headerBytes:u32 stamp:u64 totalBytes:u64 checksum:u64
//          storePathBytes:u32 sectionCount:u32 storePath (padded to 8) sections...
//          The checksum is XXH3-64 of every byte from kChecksummedFrom to the end.
// Section: sectionBytes:u64 kind:u32 flags:u32 pathBytes:u32 rows:u32 reserved:u32 recipientWords:u32
//          textBytes:u64 dev:u64 ino:u64 size:u64 mtimeNs:i64 lastBlockHash:u64, the folder path
//          (padded to 8), rows (sorted by key hash), recipient words (per list: count, then name and
//          address text ids; padded to 8), texts. A text id is the offset of a text: its length in
//          bytes (LEB128) and its UTF-16 units as UTF-8, a lone surrogate as its own three bytes, so
//          every text comes back unit for unit.
// Row:     keyHash:u64 a:u64 b:u64 c:i64 delivery:u64 present:u32 and five ids:u32 (sender name,
//          sender address, display-to, received-by address, recipient list).

constexpr char kMagic[8] = {'Q', 'L', 'S', 'U', 'M', 'M', 'R', 'Y'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::uint32_t kFileHeaderBytes = 48;
constexpr std::uint64_t kChecksummedFrom = 40;
constexpr std::uint32_t kSectionHeaderBytes = 80;
constexpr std::uint32_t kRowBytes = 64;
constexpr std::uint32_t kFlagRecipients = 1;

enum Present : std::uint32_t {
    kDelivery = 1,
    kSenderName = 2,
    kSenderAddress = 4,
    kDisplayTo = 8,
    kReceivedBy = 16,
    kRecipients = 32,
};

std::atomic<bool> g_enabled{true};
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
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return (ec ? path : canonical).string();
}

} // namespace

// The whole cache file mapped read-only.
struct FolderSummary::Mapping {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (data != nullptr) {
            ::munmap(const_cast<unsigned char*>(data), size);
        }
    }
};

namespace {

enum class MapStatus { Ok, Missing, Unreadable, Damaged, OtherVersion, OtherStore };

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
    case MapStatus::OtherStore:
        return "of another store";
    }
    return "?";
}

struct SectionView {
    std::uint64_t at = 0; // in the file
    std::uint64_t bytes = 0;
    FolderKind kind = FolderKind::Maildir;
    std::string_view path;
};

// Maps and checks a cache file; on Ok, `sections` lists its sections.
MapStatus MapCacheFile(const std::filesystem::path& file, const std::string& storePath,
                       std::shared_ptr<FolderSummary::Mapping>& map, std::vector<SectionView>& sections) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT ? MapStatus::Missing : MapStatus::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return MapStatus::Unreadable;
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
    if (Get<std::uint32_t>(d + 8) != kFormatVersion || Get<std::uint32_t>(d + 12) != kFileHeaderBytes ||
        Get<std::uint64_t>(d + 16) != QUILLET_DECODER_STAMP) {
        return MapStatus::OtherVersion;
    }
    if (Get<std::uint64_t>(d + 24) != size ||
        Get<std::uint64_t>(d + 32) != XXH3_64bits(d + kChecksummedFrom, size - kChecksummedFrom)) {
        return MapStatus::Damaged;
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

} // namespace

void SetSummaryCacheEnabled(bool on) {
    g_enabled.store(on);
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
        return false;
    }
    char text[64] = {};
    const int fd = ::open(setting->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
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
    if (word == "on") {
        return true;
    }
    if (word == "off") {
        Log("summary cache off by the setting " + setting->string());
    }
    return false;
}

void SetSummaryCacheLogger(SummaryCacheLogger logger) {
    g_logger.store(logger);
}

std::filesystem::path SummaryCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "quillet";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / ".cache" / "quillet";
}

std::filesystem::path SummaryCacheFile(const std::filesystem::path& storePath) {
    const std::string canonical = Canonical(storePath);
    char name[40];
    std::snprintf(name, sizeof name, "%016llx.summary",
                  static_cast<unsigned long long>(XXH3_64bits(canonical.data(), canonical.size())));
    return SummaryCacheFolder() / name;
}

std::uint64_t SummaryKeyHash(std::string_view key) {
    return XXH3_64bits(key.data(), key.size());
}

int SummaryCacheWritePauseMs() {
    const char* text = std::getenv("QUILLET_CACHE_WRITE_PAUSE_MS");
    return text != nullptr ? std::max(0, std::atoi(text)) : 0;
}

// ---- reading ---------------------------------------------------------------------------------------

std::shared_ptr<const FolderSummary> FolderSummary::Load(const std::filesystem::path& storePath,
                                                         const std::string& folderPath, FolderKind kind,
                                                         bool needRecipients) {
    const std::string store = Canonical(storePath);
    const std::filesystem::path file = SummaryCacheFile(store);
    std::shared_ptr<Mapping> map;
    std::vector<SectionView> sections;
    const MapStatus status = MapCacheFile(file, store, map, sections);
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
    summary->m_base = map->data + found->at;
    summary->m_bytes = found->bytes;
    const unsigned char* h = summary->m_base;
    const auto flags = Get<std::uint32_t>(h + 12);
    const auto pathBytes = Get<std::uint32_t>(h + 16);
    summary->m_rows = Get<std::uint32_t>(h + 20);
    summary->m_recipientWords = Get<std::uint32_t>(h + 28);
    summary->m_units = Get<std::uint64_t>(h + 32);
    summary->m_file.dev = Get<std::uint64_t>(h + 40);
    summary->m_file.ino = Get<std::uint64_t>(h + 48);
    summary->m_file.size = Get<std::uint64_t>(h + 56);
    summary->m_file.mtimeNs = Get<std::int64_t>(h + 64);
    summary->m_file.lastBlockHash = Get<std::uint64_t>(h + 72);
    summary->m_hasRecipients = (flags & kFlagRecipients) != 0;
    summary->m_rowsAt = kSectionHeaderBytes + Pad8(pathBytes);
    summary->m_recipientsAt = summary->m_rowsAt + std::uint64_t{summary->m_rows} * kRowBytes;
    summary->m_unitsAt = summary->m_recipientsAt + Pad8(std::uint64_t{summary->m_recipientWords} * 4);
    if (summary->m_unitsAt > summary->m_bytes || summary->m_units > summary->m_bytes - summary->m_unitsAt) {
        Log("summary cache of " + folderPath + ": ignored, damaged (" + file.string() + ")");
        return nullptr;
    }
    if (needRecipients && !summary->m_hasRecipients) {
        Log("summary cache of " + folderPath + ": rebuilt, it holds no recipients (" + file.string() + ")");
        return nullptr;
    }
    return summary;
}

std::uint64_t FolderSummary::KeyHash(std::uint32_t row) const {
    return Get<std::uint64_t>(m_base + m_rowsAt + std::uint64_t{row} * kRowBytes);
}

std::uint32_t FolderSummary::Find(std::uint64_t keyHash) const {
    std::uint32_t lo = 0;
    std::uint32_t hi = m_rows;
    // The hashes are spread evenly: a few interpolation steps find the row in a million with a
    // handful of cache misses where halving takes twenty.
    for (int step = 0; step < 4 && hi - lo > 16; ++step) {
        const std::uint64_t low = KeyHash(lo);
        const std::uint64_t high = KeyHash(hi - 1);
        if (keyHash < low || keyHash > high) {
            return kNone;
        }
        if (high == low) {
            break;
        }
        const double share = static_cast<double>(keyHash - low) / static_cast<double>(high - low);
        const auto guess =
            std::min<std::uint32_t>(hi - 1, lo + static_cast<std::uint32_t>(share * static_cast<double>(hi - 1 - lo)));
        const std::uint64_t at = KeyHash(guess);
        if (at == keyHash) {
            return guess;
        }
        if (at < keyHash) {
            lo = guess + 1;
        } else {
            hi = guess;
        }
    }
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (KeyHash(mid) < keyHash) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < m_rows && KeyHash(lo) == keyHash ? lo : kNone;
}

CachedRowIdentity FolderSummary::Identity(std::uint32_t row) const {
    const unsigned char* r = m_base + m_rowsAt + std::uint64_t{row} * kRowBytes;
    return CachedRowIdentity{Get<std::uint64_t>(r + 8), Get<std::uint64_t>(r + 16), Get<std::int64_t>(r + 24)};
}

MessageProps FolderSummary::Props(std::uint32_t row, bool withRecipients) const {
    MessageProps props;
    if (row >= m_rows) {
        return props;
    }
    const unsigned char* r = m_base + m_rowsAt + std::uint64_t{row} * kRowBytes;
    const auto present = Get<std::uint32_t>(r + 40);
    const auto text = [&](std::uint32_t id) -> std::u16string {
        const unsigned char* t = m_base + m_unitsAt;
        std::uint64_t at = id;
        std::uint64_t length = 0;
        for (int shift = 0; at < m_units && shift < 35; shift += 7) {
            const unsigned char b = t[at++];
            length |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) {
                break;
            }
        }
        if (at > m_units || length > m_units - at) {
            return {};
        }
        return ReadUnits(t + at, static_cast<std::size_t>(length));
    };
    if ((present & kDelivery) != 0) {
        props.deliveryTime = Get<std::uint64_t>(r + 32);
    }
    const std::uint32_t bits[] = {kSenderName, kSenderAddress, kDisplayTo, kReceivedBy};
    std::optional<std::u16string>* fields[] = {&props.senderName, &props.senderAddress, &props.displayTo,
                                               &props.receivedByAddress};
    for (int i = 0; i < 4; ++i) {
        if ((present & bits[i]) != 0) {
            *fields[i] = text(Get<std::uint32_t>(r + 44 + 4 * i));
        }
    }
    if (withRecipients && m_hasRecipients && (present & kRecipients) != 0) {
        std::vector<RecipientText> list;
        const std::uint64_t at = Get<std::uint32_t>(r + 60);
        const auto word = [&](std::uint64_t i) {
            return i < m_recipientWords ? Get<std::uint32_t>(m_base + m_recipientsAt + i * 4) : 0u;
        };
        const std::uint64_t count = at < m_recipientWords ? word(at) : 0;
        for (std::uint64_t i = 0; i < count && at + 2 + 2 * i < m_recipientWords; ++i) {
            list.push_back(RecipientText{text(word(at + 1 + 2 * i)), text(word(at + 2 + 2 * i))});
        }
        props.recipients = std::move(list);
    }
    return props;
}

std::uint64_t HeaderBlockHash(std::string_view block) {
    return XXH3_64bits(block.data(), block.size());
}

bool ReadFromSummary(const ReadJob& job, std::string& scratch, ReadResult& result) {
    if (job.summaryRow >= job.summary->Rows()) {
        return false;
    }
    FileIdentity now;
    if (job.fd >= 0) {
        // An mbox message: its offset and length were matched when the table was made; the file must
        // still be the one it was then, as a read would check.
        if (!IdentityOfFd(job.fd, now) || now.dev != job.identity.dev || now.ino != job.identity.ino ||
            now.size < job.identity.size || now.links == 0) {
            return false;
        }
        // The file grew since it was cached: the bytes below the old end may have changed too.
        if (job.verifySummary &&
            (ReadHeaderBlockFd(job.fd, job.offset, job.limit, scratch) != ReadStatus::Ok ||
             scratch.compare(0, 5, "From ") != 0 ||
             HeaderBlockHash(scratch) != static_cast<std::uint64_t>(job.summary->Identity(job.summaryRow).c))) {
            return false;
        }
    } else {
        const CachedRowIdentity cached = job.summary->Identity(job.summaryRow);
        if (!IdentityOfPath(job.path.c_str(), now) || now.ino != cached.a || now.size != cached.b ||
            now.mtimeNs != cached.c) {
            return false;
        }
        result.identity = now;
        result.hasIdentity = true;
    }
    result.status = ReadStatus::Ok;
    result.props = job.summary->Props(job.summaryRow, RecipientDecoding());
    result.fromCache = true;
    result.cachedRow = job.summaryRow;
    return true;
}

// ---- writing ---------------------------------------------------------------------------------------

struct FolderSummaryWriter::Impl {
    struct Row {
        std::uint64_t key = 0;
        CachedRowIdentity id;
        std::uint64_t delivery = 0;
        std::uint32_t present = 0;
        std::uint32_t ids[5] = {};
        std::uint32_t oldRow = FolderSummary::kNone; // taken from the old section when written
    };

    std::filesystem::path storePath;
    std::string folderPath;
    FolderKind kind;
    std::shared_ptr<const FolderSummary> old;
    std::vector<Row> rows;
    std::unordered_map<std::u16string, std::uint32_t> stringIds;
    std::string texts;
    std::string scratch;
    std::unordered_map<std::string, std::uint32_t> listIds; // the list's words as bytes
    std::vector<std::uint32_t> recipientWords;
    bool withRecipients = RecipientDecoding();
    std::uint64_t fromCache = 0;
    bool committed = false;

    // The last text of each field and its id: the received-by address and many a display-to repeat
    // from message to message, and a compare is cheaper than a hash lookup.
    std::u16string lastText[4];
    std::uint32_t lastId[4] = {};
    bool haveLast[4] = {};

    std::uint32_t InternField(int field, const std::u16string& text) {
        if (haveLast[field] && lastText[field] == text) {
            return lastId[field];
        }
        lastId[field] = Intern(text);
        lastText[field] = text;
        haveLast[field] = true;
        return lastId[field];
    }

    std::uint32_t Intern(const std::u16string& text) {
        const auto [it, added] = stringIds.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
        if (added) {
            scratch.clear();
            AppendUnits(text, scratch);
            for (std::uint64_t n = scratch.size();; n >>= 7) {
                texts += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
                if (n < 0x80) {
                    break;
                }
            }
            texts += scratch;
        }
        return it->second;
    }

    std::uint32_t InternList(const std::vector<RecipientText>& list) {
        std::vector<std::uint32_t> words;
        words.push_back(static_cast<std::uint32_t>(list.size()));
        for (const RecipientText& r : list) {
            words.push_back(Intern(r.name));
            words.push_back(Intern(r.address));
        }
        std::string bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
        const auto [it, added] =
            listIds.try_emplace(std::move(bytes), static_cast<std::uint32_t>(recipientWords.size()));
        if (added) {
            recipientWords.insert(recipientWords.end(), words.begin(), words.end());
        }
        return it->second;
    }

    void Materialise(Row& row) {
        const std::uint32_t oldRow = row.oldRow;
        const std::uint64_t key = row.key;
        row = Fill(key, old->Identity(oldRow), old->Props(oldRow, withRecipients));
    }

    Row Fill(std::uint64_t key, const CachedRowIdentity& identity, const MessageProps& props) {
        Row row;
        row.key = key;
        row.id = identity;
        if (props.deliveryTime) {
            row.present |= kDelivery;
            row.delivery = *props.deliveryTime;
        }
        const std::optional<std::u16string>* fields[] = {&props.senderName, &props.senderAddress, &props.displayTo,
                                                         &props.receivedByAddress};
        const std::uint32_t bits[] = {kSenderName, kSenderAddress, kDisplayTo, kReceivedBy};
        for (int i = 0; i < 4; ++i) {
            if (fields[i]->has_value()) {
                row.present |= bits[i];
                row.ids[i] = InternField(i, **fields[i]);
            }
        }
        if (withRecipients && props.recipients) {
            row.present |= kRecipients;
            row.ids[4] = InternList(*props.recipients);
        }
        return row;
    }

    std::string Section(const CachedFileIdentity& file) {
        for (Row& row : rows) {
            if (row.oldRow != FolderSummary::kNone) {
                Materialise(row);
            }
        }
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
        // A key twice (one unique name in new/ and cur/): the first is kept, the other is read each time.
        rows.erase(std::unique(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key == b.key; }),
                   rows.end());
        std::string out;
        Put<std::uint64_t>(out, 0); // the size, filled in below
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(kind));
        Put<std::uint32_t>(out, withRecipients ? kFlagRecipients : 0);
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(folderPath.size()));
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(rows.size()));
        Put<std::uint32_t>(out, 0);
        Put<std::uint32_t>(out, static_cast<std::uint32_t>(recipientWords.size()));
        Put<std::uint64_t>(out, texts.size());
        Put<std::uint64_t>(out, file.dev);
        Put<std::uint64_t>(out, file.ino);
        Put<std::uint64_t>(out, file.size);
        Put<std::int64_t>(out, file.mtimeNs);
        Put<std::uint64_t>(out, file.lastBlockHash);
        out += folderPath;
        PadTo8(out);
        for (const Row& row : rows) {
            Put(out, row.key);
            Put(out, row.id.a);
            Put(out, row.id.b);
            Put(out, row.id.c);
            Put(out, row.delivery);
            Put(out, row.present);
            for (const std::uint32_t id : row.ids) {
                Put(out, id);
            }
        }
        out.append(reinterpret_cast<const char*>(recipientWords.data()), recipientWords.size() * 4);
        PadTo8(out);
        out += texts;
        PadTo8(out);
        const std::uint64_t size = out.size();
        std::memcpy(out.data(), &size, sizeof size);
        return out;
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

void FolderSummaryWriter::Add(std::uint64_t keyHash, const CachedRowIdentity& identity, const MessageProps& props) {
    if (m_impl->committed || m_impl->rows.size() >= UINT32_MAX - 1 || m_impl->texts.size() > (std::size_t{1} << 31)) {
        return;
    }
    m_impl->rows.push_back(m_impl->Fill(keyHash, identity, props));
}

void FolderSummaryWriter::AddCached(std::uint32_t oldRow) {
    if (m_impl->committed || !m_impl->old || oldRow >= m_impl->old->Rows() || m_impl->rows.size() >= UINT32_MAX - 1) {
        return;
    }
    Impl::Row row;
    row.key = m_impl->old->KeyHash(oldRow);
    row.oldRow = oldRow;
    m_impl->rows.push_back(row);
    ++m_impl->fromCache;
}

void FolderSummaryWriter::KeepOld(std::uint64_t keyHash) {
    if (m_impl->old) {
        if (const std::uint32_t row = m_impl->old->Find(keyHash); row != FolderSummary::kNone) {
            AddCached(row);
        }
    }
}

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

// Writes `parts` (whose concatenation is the file) to a temporary file beside `file`, syncs it and
// renames it over `file`. False with the reason.
bool ReplaceFile(const std::filesystem::path& file, const std::vector<std::string_view>& parts, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);
    std::random_device random;
    const std::filesystem::path temp =
        file.string() + ".tmp." + std::to_string(::getpid()) + '.' + std::to_string(random());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::string("cannot create ") + temp.string() + ": " + std::strerror(errno);
        return false;
    }
    const int pauseMs = SummaryCacheWritePauseMs();
    bool ok = true;
    for (std::size_t i = 0; ok && i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        const std::size_t half = pauseMs > 0 ? part.size() / 2 : part.size();
        ok = WriteAll(fd, part.data(), half);
        if (ok && pauseMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        ok = ok && WriteAll(fd, part.data() + half, part.size() - half);
    }
    if (!ok || ::fsync(fd) != 0) {
        error = std::string("cannot write ") + temp.string() + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        error = std::string("cannot rename to ") + file.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself survives a crash only once the folder is synced.
    const int dirFd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

void FolderSummaryWriter::Commit() {
    Impl& impl = *m_impl;
    if (impl.committed) {
        return;
    }
    impl.committed = true;
    const std::string store = Canonical(impl.storePath);
    const std::filesystem::path file = SummaryCacheFile(store);
    const std::size_t total = impl.rows.size();
    const std::string counts = std::to_string(impl.fromCache) + " of " + std::to_string(total) + " messages";
    if (impl.old && impl.fromCache == total && total == impl.old->Rows() && m_file == impl.old->File()) {
        // Nothing changed: the file stays, and its time says the store was seen.
        ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
        Log("summary cache of " + impl.folderPath + ": used, " + counts + " from the cache");
        return;
    }
    const std::string section = impl.Section(m_file);

    // The other folders' sections of the file as it is now (another run may have written it).
    std::shared_ptr<FolderSummary::Mapping> map;
    std::vector<SectionView> sections;
    std::vector<std::string_view> kept;
    if (MapCacheFile(file, store, map, sections) == MapStatus::Ok) {
        for (const SectionView& s : sections) {
            if (!(s.kind == impl.kind && s.path == impl.folderPath)) {
                kept.emplace_back(reinterpret_cast<const char*>(map->data + s.at), s.bytes);
            }
        }
    }
    std::string head;
    head.append(kMagic, sizeof kMagic);
    Put<std::uint32_t>(head, kFormatVersion);
    Put<std::uint32_t>(head, kFileHeaderBytes);
    Put<std::uint64_t>(head, QUILLET_DECODER_STAMP);
    Put<std::uint64_t>(head, 0); // total size
    Put<std::uint64_t>(head, 0); // checksum
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(store.size()));
    Put<std::uint32_t>(head, static_cast<std::uint32_t>(kept.size() + 1));
    head += store;
    PadTo8(head);
    std::vector<std::string_view> parts;
    parts.emplace_back(head);
    parts.insert(parts.end(), kept.begin(), kept.end());
    parts.emplace_back(section);
    std::uint64_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) {
        return;
    }
    XXH3_64bits_reset(state);
    XXH3_64bits_update(state, head.data() + kChecksummedFrom, head.size() - kChecksummedFrom);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        XXH3_64bits_update(state, parts[i].data(), parts[i].size());
    }
    const std::uint64_t checksum = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    std::memcpy(head.data() + 24, &size, 8);
    std::memcpy(head.data() + 32, &checksum, 8);
    parts.front() = head;

    std::string error;
    if (!ReplaceFile(file, parts, error)) {
        Log("summary cache of " + impl.folderPath + ": not written, " + error);
        return;
    }
    Log("summary cache of " + impl.folderPath + ": " + (impl.old ? "updated, " : "rebuilt, ") + counts +
        " from the cache (" + std::to_string(size) + " bytes in " + file.string() + ")");
    PruneSummaryCache();
}

void PruneSummaryCache(int maxAgeDays) {
    const std::filesystem::path folder = SummaryCacheFolder();
    const auto now = std::chrono::system_clock::now();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool temp = name.find(".summary.tmp.") != std::string::npos;
        if (!temp && (name.size() < 8 || name.compare(name.size() - 8, 8, ".summary") != 0)) {
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // A temporary file an hour old belongs to a writer that was killed.
        const auto limit = temp ? std::chrono::hours(1) : std::chrono::hours(24) * maxAgeDays;
        if (now - mtime > limit) {
            std::filesystem::remove(it->path(), ec);
            ec.clear();
        }
    }
}

} // namespace mailstore
