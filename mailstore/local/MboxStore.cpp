// SPDX-License-Identifier: GPL-3.0-or-later
// Mail folders kept as mbox files, and a store made of an inbox file and an optional Sent file.
#include "mailstore/local/MboxStore.h"

#include "base/PosixIo.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/GenerationEntryId.h"
#include "mailstore/local/MboxScanner.h"
#include "mailstore/local/TwoFolderStore.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailstore {

namespace {

// Files smaller than two of these are scanned on one thread: starting threads would cost more.
constexpr std::uint64_t kMinScanPartBytes = 32 * 1024 * 1024;
// A file that keeps changing while it is scanned is taken as it is after this many tries; the walk
// then refuses its messages if it changed again.
constexpr int kScanTries = 3;

struct Snapshot {
    std::uint32_t generation = 0;
    std::string path;
    FileIdentity identity;
    std::vector<MboxEntry> entries;
    // The summary cache's row of each entry (FolderSummary::kNone: read it), and the cache itself.
    std::vector<std::uint32_t> cachedRows;
    std::shared_ptr<const FolderSummary> summary;
    bool verifyCached = false; // the file grew: a cached row holds only while its block's bytes do
    // Whether the file's time was old enough, when the file was read, to prove it unchanged later:
    // judged then, not when the walk ends, or a long walk would vouch for a file written just before.
    bool settled = false;
};

// Names a message of an mbox file in its summary: where it starts and how long its header block is.
std::uint64_t MboxKeyHash(const MboxEntry& e) {
    char key[12];
    std::memcpy(key, &e.offset, 8);
    std::memcpy(key + 8, &e.headerBytes, 4);
    return SummaryKeyHash(std::string_view(key, sizeof key));
}

// XXH3 of the header block of `e`; 0 when it cannot be read.
std::uint64_t BlockHashAt(int fd, const MboxEntry& e) {
    std::string bytes(e.headerBytes, '\0');
    if (PreadAll(fd, bytes.data(), bytes.size(), e.offset) != static_cast<ssize_t>(bytes.size())) {
        return 0;
    }
    return HeaderBlockHash(bytes);
}

class MboxTable final : public ContentsTable {
public:
    explicit MboxTable(std::shared_ptr<const Snapshot> snapshot) : m_snapshot(std::move(snapshot)) {}
    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = static_cast<std::uint32_t>(std::min<std::size_t>(m_snapshot->entries.size(), UINT32_MAX));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        while (rows.size() < count && m_cursor < m_snapshot->entries.size()) {
            rows.push_back(MakeEntryId(m_snapshot->generation, m_cursor++));
        }
        return true;
    }

private:
    std::shared_ptr<const Snapshot> m_snapshot;
    std::size_t m_cursor = 0;
};

class MboxFolder final : public Folder {
public:
    MboxFolder(std::filesystem::path path, int fd, std::filesystem::path store)
        : m_path(std::move(path)), m_fd(fd), m_store(std::move(store)) {}
    ~MboxFolder() override {
        m_readAhead.reset(); // its workers read through m_fd
        CommitSummary();
        ::close(m_fd);
    }
    MboxFolder(const MboxFolder&) = delete;
    MboxFolder& operator=(const MboxFolder&) = delete;

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        m_readAhead.reset();
        CommitSummary();
        auto snapshot = std::make_shared<Snapshot>();
        m_error.clear();
        if (!FromSummary(*snapshot) && !Scan(*snapshot)) {
            m_error = "cannot scan " + m_path.string();
            return nullptr;
        }
        snapshot->settled = SettledIdentity(snapshot->identity);
        snapshot->generation = ++m_generation;
        if (snapshot->summary || (!m_store.empty() && SummaryCacheEnabled())) {
            m_writer = std::make_unique<FolderSummaryWriter>(m_store, m_canonical, FolderKind::Mbox, snapshot->summary);
            m_reached = 0;
        }
        m_snapshot = snapshot;
        return std::make_unique<MboxTable>(std::move(snapshot));
    }

    // Ends the last walk: its reading ahead stops and its rows go to the summary cache. A folder of
    // several files ends each file's walk so once it has gone on to the next.
    void EndWalk() {
        m_readAhead.reset();
        CommitSummary();
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        std::uint32_t generation = 0;
        std::uint64_t index = 0;
        if (!m_snapshot || !ParseEntryId(entry, generation, index) || generation != m_snapshot->generation ||
            index >= m_snapshot->entries.size()) {
            return nullptr;
        }
        if (!m_readAhead) {
            StartReadAhead();
        }
        // The read checked that the file was still the one scanned; a message read before a rewrite
        // is the message as it was, not garbage.
        m_readAhead->Take(static_cast<std::size_t>(index), m_result);
        m_error.clear();
        if (m_result.status != ReadStatus::Ok) {
            // A file rewritten since its scan (Changed) ends the walk as a message gone does; one whose
            // bytes cannot be read fails it.
            if (m_result.status == ReadStatus::Unreadable) {
                m_error = "cannot read " + m_path.string();
            }
            return nullptr;
        }
        if (m_writer) {
            m_reached = std::max<std::size_t>(m_reached, index + 1);
            if (m_result.fromCache) {
                m_writer->AddCached(m_result.cachedRow);
            } else {
                const MboxEntry& e = m_snapshot->entries[index];
                const CachedRowIdentity identity{e.offset, e.headerBytes,
                                                 static_cast<std::int64_t>(m_result.blockHash)};
                if (m_result.hasTexts) {
                    m_writer->AddTaking(MboxKeyHash(e), e.offset, identity, m_result.props.deliveryTime,
                                        m_result.texts);
                } else {
                    m_writer->Add(MboxKeyHash(e), e.offset, identity, m_result.props);
                }
            }
        }
        return std::make_unique<PropsMessage>(std::move(m_result.props));
    }

    std::string LastError() const override { return m_error; }

private:
    // The read-ahead of the last snapshot starts with its first message read, not with its table: a
    // folder of several files holds every file's table from the start of its walk.
    void StartReadAhead() {
        const std::shared_ptr<const Snapshot> snapshot = m_snapshot;
        const int fd = m_fd;
        const bool writing = m_writer != nullptr;
        m_readAhead = std::make_unique<ReadAhead>(
            snapshot->entries.size(), [snapshot, fd, writing](std::size_t index, ReadJob& job) {
                if (index >= snapshot->entries.size()) {
                    return false;
                }
                const MboxEntry& e = snapshot->entries[index];
                job.fd = fd;
                job.path = snapshot->path;
                job.offset = e.offset;
                job.limit = e.headerBytes;
                job.fallbackUtc = e.fromLineUtc;
                job.mboxEntry = true;
                job.checkIdentity = true;
                job.identity = snapshot->identity;
                job.summary = snapshot->summary.get();
                job.summaryRow = snapshot->summary ? snapshot->cachedRows[index] : FolderSummary::kNone;
                job.verifySummary = snapshot->verifyCached;
                job.wantTexts = writing;
                return true;
            });
    }

    // Takes the rows of the summary cache when the file is the one cached, unchanged; else notes the
    // summary for Scan, which uses its rows below the old end when the file only grew.
    bool FromSummary(Snapshot& snapshot) {
        if (m_store.empty() || !SummaryCacheEnabled()) {
            return false;
        }
        std::error_code ec;
        m_canonical = std::filesystem::weakly_canonical(m_path, ec).string();
        snapshot.summary = FolderSummary::Load(m_store, m_canonical, FolderKind::Mbox, RecipientDecoding());
        FileIdentity now;
        FileIdentity byPath;
        snapshot.path = m_path.string();
        if (!snapshot.summary || !IdentityOfFd(m_fd, now) || !IdentityOfPath(snapshot.path.c_str(), byPath) ||
            !(now == byPath)) {
            return false;
        }
        const CachedFileIdentity& cached = snapshot.summary->File();
        if (now.dev != cached.dev || now.ino != cached.ino || now.size != cached.size ||
            now.mtimeNs != cached.mtimeNs || now.ctimeNs != cached.ctimeNs) {
            return false;
        }
        // The rows are in the walk's order, which is the file's (the writer keeps no row out of order):
        // the table is made in place, no larger than the scan's, with no sorted copy beside it.
        const std::uint32_t rows = snapshot.summary->Rows();
        snapshot.entries.reserve(rows);
        snapshot.cachedRows.reserve(rows);
        for (std::uint32_t row = 0; row < rows; ++row) {
            const CachedRowIdentity id = snapshot.summary->Identity(row);
            MboxEntry e;
            e.offset = id.a;
            e.headerBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(id.b, UINT32_MAX));
            if (!snapshot.entries.empty() && e.offset <= snapshot.entries.back().offset) {
                snapshot.entries.clear();
                snapshot.cachedRows.clear();
                return false; // not a section this walk wrote: the file is scanned
            }
            snapshot.entries.push_back(e);
            snapshot.cachedRows.push_back(row);
        }
        snapshot.identity = now;
        return true;
    }

    // After a scan: the cached rows that still hold, when the file is the cached one grown by
    // appended mail or left as long as it was (same device and inode, not shorter, and the last
    // cached header block unchanged): one whose identity did not prove every row (a walk that stopped
    // early, a time too recent, a rewrite in place). Each row then holds only while its header block
    // hashes alike when it is read.
    void MatchGrownFile(Snapshot& snapshot) {
        snapshot.cachedRows.assign(snapshot.entries.size(), FolderSummary::kNone);
        if (!snapshot.summary) {
            return;
        }
        const CachedFileIdentity& cached = snapshot.summary->File();
        bool grown = snapshot.identity.dev == cached.dev && snapshot.identity.ino == cached.ino &&
                     snapshot.identity.size >= cached.size;
        const auto last = std::find_if(snapshot.entries.rbegin(), snapshot.entries.rend(), [&](const MboxEntry& e) {
            return e.offset + e.headerBytes <= cached.size && e.offset < cached.size;
        });
        grown = grown && last != snapshot.entries.rend() && BlockHashAt(m_fd, *last) == cached.lastBlockHash;
        if (!grown) {
            snapshot.summary.reset();
            return;
        }
        SummaryFindHint hint;
        for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
            const MboxEntry& e = snapshot.entries[i];
            if (e.offset + e.headerBytes > cached.size) {
                break;
            }
            const std::uint32_t row = snapshot.summary->Find(i, MboxKeyHash(e), e.offset, hint);
            if (row != FolderSummary::kNone && snapshot.summary->Identity(row).a == e.offset &&
                snapshot.summary->Identity(row).b == e.headerBytes) {
                snapshot.cachedRows[i] = row;
            }
        }
        snapshot.verifyCached = true;
    }

    // Writes the rows of the last walk into the summary cache.
    void CommitSummary() {
        if (!m_writer || !m_snapshot) {
            m_writer.reset();
            return;
        }
        const Snapshot& snapshot = *m_snapshot;
        for (std::size_t i = m_reached; i < snapshot.entries.size(); ++i) {
            m_writer->KeepOld(i, MboxKeyHash(snapshot.entries[i]), snapshot.entries[i].offset);
        }
        CachedFileIdentity file;
        // In a file that changed, an old row holds once its header block was read again: those kept
        // for messages the walk did not reach were not, so the file cannot answer for them.
        const bool checked = !snapshot.verifyCached || m_reached >= snapshot.entries.size();
        file.dev = snapshot.identity.dev;
        file.ino = snapshot.identity.ino;
        file.size = snapshot.identity.size;
        file.ctimeNs = snapshot.identity.ctimeNs;
        // A file changed within the clock's resolution of its reading proves nothing next time.
        file.mtimeNs = checked && snapshot.settled ? snapshot.identity.mtimeNs : -1;
        if (!snapshot.entries.empty()) {
            file.lastBlockHash = BlockHashAt(m_fd, snapshot.entries.back());
        }
        m_writer->SetFile(file, snapshot.entries.size());
        m_writer->Commit();
        m_writer.reset();
    }

    bool Scan(Snapshot& snapshot) {
        ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        snapshot.path = m_path.string();
        for (int attempt = 0; attempt < kScanTries; ++attempt) {
            FileIdentity before;
            if (!IdentityOfFd(m_fd, before)) {
                return false;
            }
            std::uint64_t offset = 0;
            if (!ScanMboxFile(m_fd, before.size, ReadAheadThreads() + 1, kMinScanPartBytes, snapshot.entries, offset)) {
                return false;
            }
            FileIdentity byPath;
            if (!IdentityOfFd(m_fd, snapshot.identity)) {
                return false;
            }
            // The path must still name the file read, and the file must not have changed meanwhile.
            const bool named = IdentityOfPath(snapshot.path.c_str(), byPath);
            if (before == snapshot.identity && named && byPath == snapshot.identity &&
                snapshot.identity.size == offset) {
                MatchGrownFile(snapshot);
                return true;
            }
            if (!named) {
                return false; // deleted: no contents to offer
            }
            if (byPath.dev != snapshot.identity.dev || byPath.ino != snapshot.identity.ino) {
                // Replaced by a new file (a compaction renames over the old one): read the new one.
                const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    return false;
                }
                m_readAhead.reset();
                ::close(m_fd);
                m_fd = fd;
            }
        }
        MatchGrownFile(snapshot);
        return true;
    }

    std::filesystem::path m_path;
    std::string m_error; // LastError's
    int m_fd;
    std::uint32_t m_generation = 0;
    std::filesystem::path m_store; // names the summary cache; empty: none
    std::string m_canonical;       // the file's canonical path, its name in the cache
    std::unique_ptr<FolderSummaryWriter> m_writer;
    std::size_t m_reached = 0; // rows below this were opened in the last walk
    std::shared_ptr<const Snapshot> m_snapshot;
    ReadResult m_result;
    std::unique_ptr<ReadAhead> m_readAhead; // after m_snapshot: reads jobs of it
};

int OpenRegularFile(const std::filesystem::path& file);

std::unique_ptr<MboxFolder> OpenMboxFolderOf(const std::filesystem::path& file, const std::filesystem::path& store) {
    const int fd = OpenRegularFile(file);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<MboxFolder>(file, fd, store);
}

// A row of a folder of several files: the file's index (two bytes) before the file's own row.
EntryId PartEntryId(std::uint16_t part, const EntryId& entry) {
    EntryId id(2 + entry.size(), '\0');
    std::memcpy(id.data(), &part, 2);
    std::memcpy(id.data() + 2, entry.data(), entry.size());
    return id;
}

class MboxFilesTable final : public ContentsTable {
public:
    explicit MboxFilesTable(std::vector<std::pair<std::uint16_t, std::unique_ptr<ContentsTable>>> tables)
        : m_tables(std::move(tables)) {}
    bool SetColumns(std::uint32_t tag) override {
        for (auto& [part, table] : m_tables) {
            if (!table->SetColumns(tag)) {
                return false;
            }
        }
        return true;
    }
    bool GetRowCount(std::uint32_t& count) override {
        std::uint64_t total = 0;
        for (auto& [part, table] : m_tables) {
            std::uint32_t rows = 0;
            if (!table->GetRowCount(rows)) {
                return false;
            }
            total += rows;
        }
        count = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        while (rows.size() < count && m_current < m_tables.size()) {
            auto& [part, table] = m_tables[m_current];
            if (!table->QueryRows(count - static_cast<std::uint32_t>(rows.size()), m_rows)) {
                return false;
            }
            if (m_rows.empty()) {
                ++m_current;
                continue;
            }
            for (const EntryId& row : m_rows) {
                rows.push_back(PartEntryId(part, row));
            }
        }
        return true;
    }

private:
    std::vector<std::pair<std::uint16_t, std::unique_ptr<ContentsTable>>> m_tables;
    std::size_t m_current = 0;
    std::vector<EntryId> m_rows;
};

// One folder kept in several mbox files read one after another (a Sent file with its monthly
// archives): the rows of each file in turn, each file's rows cached in its own section.
class MboxFilesFolder final : public Folder {
public:
    explicit MboxFilesFolder(std::vector<std::unique_ptr<MboxFolder>> parts) : m_parts(std::move(parts)) {}

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        std::vector<std::pair<std::uint16_t, std::unique_ptr<ContentsTable>>> tables;
        for (std::size_t i = 0; i < m_parts.size(); ++i) {
            // A file that vanished since the store was opened (an archive deleted) is left out; the
            // others are still the folder.
            if (std::unique_ptr<ContentsTable> table = m_parts[i]->GetContentsTable()) {
                tables.emplace_back(static_cast<std::uint16_t>(i), std::move(table));
            }
        }
        if (tables.empty()) {
            return nullptr;
        }
        m_current = 0;
        return std::make_unique<MboxFilesTable>(std::move(tables));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        std::uint16_t part = 0;
        if (entry.size() < 2) {
            return nullptr;
        }
        std::memcpy(&part, entry.data(), 2);
        if (part >= m_parts.size()) {
            return nullptr;
        }
        // The walk goes through the files in order: one it has left will not be read again, so its
        // reading ahead ends and its rows are cached.
        for (; m_current < part; ++m_current) {
            m_parts[m_current]->EndWalk();
        }
        return m_parts[part]->OpenEntry(entry.substr(2));
    }

private:
    std::vector<std::unique_ptr<MboxFolder>> m_parts;
    std::size_t m_current = 0;
};

// "jan".."dec" as 1..12; 0 for anything else.
int MonthOfName(std::string_view name) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < std::size(kMonths); ++i) {
        if (name.size() == 3 && EqualsIgnoreAsciiCase(name, kMonths[i])) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The month an archive's suffix names: "mon-yyyy" (alpine's and pine's default) or "yyyy-mm" (their
// prune-uses-yyyy-mm feature), as year * 12 + month - 1; nothing for any other suffix.
std::optional<int> ArchiveMonth(std::string_view suffix) {
    if (suffix.size() == 8 && suffix[3] == '-' && AllDigits(suffix.substr(4))) {
        if (const int month = MonthOfName(suffix.substr(0, 3)); month != 0) {
            return std::stoi(std::string(suffix.substr(4))) * 12 + month - 1;
        }
    }
    if (suffix.size() == 7 && suffix[4] == '-' && AllDigits(suffix.substr(0, 4)) && AllDigits(suffix.substr(5))) {
        const int month = std::stoi(std::string(suffix.substr(5)));
        if (month >= 1 && month <= 12) {
            return std::stoi(std::string(suffix.substr(0, 4))) * 12 + month - 1;
        }
    }
    return std::nullopt;
}

int OpenRegularFile(const std::filesystem::path& file) {
    const int fd = OpenRetrying(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<Folder> OpenMboxFolder(const std::filesystem::path& file, const std::filesystem::path& store) {
    return OpenMboxFolderOf(file, store);
}

bool IsMboxFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    char head[5] = {};
    in.read(head, sizeof head);
    return in.gcount() == 0 || (in.gcount() == 5 && std::string_view(head, 5) == "From ");
}

std::vector<std::filesystem::path> FindSentArchives(const std::filesystem::path& sent) {
    const std::string prefix = sent.filename().string() + "-";
    std::vector<std::pair<int, std::filesystem::path>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sent.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        if (const std::optional<int> month = ArchiveMonth(std::string_view(name).substr(prefix.size()));
            month && IsMboxFile(it->path())) {
            found.emplace_back(*month, it->path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> archives;
    for (auto& [month, path] : found) {
        archives.push_back(std::move(path));
    }
    return archives;
}

std::unique_ptr<Folder> OpenMboxSentFolder(const std::filesystem::path& sent, const std::filesystem::path& store) {
    std::unique_ptr<MboxFolder> current = OpenMboxFolderOf(sent, store);
    if (!current) {
        return nullptr;
    }
    std::vector<std::unique_ptr<MboxFolder>> parts;
    for (const std::filesystem::path& archive : FindSentArchives(sent)) {
        if (std::unique_ptr<MboxFolder> part = OpenMboxFolderOf(archive, store);
            part && parts.size() + 1 < UINT16_MAX) {
            parts.push_back(std::move(part));
        }
    }
    if (parts.empty()) {
        return current;
    }
    parts.push_back(std::move(current));
    return std::make_unique<MboxFilesFolder>(std::move(parts));
}

std::unique_ptr<Store> OpenMboxStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                     const std::filesystem::path& location) {
    const int fd = OpenRegularFile(inbox);
    if (fd < 0) {
        return nullptr;
    }
    ::close(fd);
    bool sentFound = false;
    if (!sent.empty()) {
        const int sentFd = OpenRegularFile(sent);
        sentFound = sentFd >= 0;
        if (sentFound) {
            ::close(sentFd);
        }
    }
    StoreInfo info;
    info.kind = "mbox";
    info.location = location.empty() ? inbox : location;
    info.inbox = inbox;
    if (sentFound) {
        info.sent = sent;
        info.sentArchives = FindSentArchives(sent);
    }
    // Two files named one by one are not the whole store: the folder they lie in is, as a folder of
    // mbox files (the Sent file's where the two lie apart, the spool in /var/mail).
    info.everyFolderStore =
        "mbox-dir:" + (location.empty() ? (sentFound ? sent : inbox).parent_path() : location).string();
    // The Inbox names the summary cache of both files.
    return MakeTwoFolderStore(std::move(info), inbox, sent, inbox, OpenMboxFolder, OpenMboxSentFolder);
}

} // namespace mailstore
