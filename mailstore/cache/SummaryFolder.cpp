// SPDX-License-Identifier: GPL-3.0-or-later
// A mail folder read from a client's summary database, a page of rows at a time.
#include "mailstore/cache/SummaryFolder.h"

#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/clients/SqliteReader.h"
#include "mailstore/headers/HeaderBlock.h"
#include "mailstore/headers/PropsMessage.h"
#include "mailstore/local/GenerationEntryId.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <xxhash.h>

namespace mailstore {

namespace {

void SetField(RawField& field, std::string_view value) {
    // The view points into the row, which outlives the decoding of it.
    field.found = !value.empty();
    field.value = value;
}

// The delivery time of a header block kept in a summary (its topmost Received:, else its Date:) as
// Unix seconds; nothing when it gives neither.
std::optional<std::int64_t> HeaderBlockTime(std::string_view block) {
    if (block.empty()) {
        return std::nullopt;
    }
    HeaderFields fields;
    ScanHeaderFields(block, fields);
    const MessageProps props = DecodeMessageProps(fields, 0, DecodeMode::Auto, kPropDeliveryTime);
    if (!props.deliveryTime) {
        return std::nullopt;
    }
    const auto ticks = static_cast<std::int64_t>(*props.deliveryTime) - static_cast<std::int64_t>(kUnixEpochTicks);
    // Whole seconds, rounded down, as every other summary time is kept.
    const std::int64_t perSecond = static_cast<std::int64_t>(kTicksPerSecond);
    return ticks >= 0 ? ticks / perSecond : -((-ticks + perSecond - 1) / perSecond);
}

// The conversation id of a kept id (SummaryQuery::idColumn): its first two numbers as one 64-bit
// value; 0 when both are 0 or the text is no such pair.
std::uint64_t KeptIdHash(std::string_view text) {
    std::uint64_t halves[2] = {0, 0};
    std::size_t at = 0;
    for (std::uint64_t& half : halves) {
        while (at < text.size() && text[at] == ' ') {
            ++at;
        }
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 10) {
            half = half * 10 + static_cast<std::uint64_t>(text[at] - '0');
            ++at;
        }
        if (at == start || half > UINT32_MAX || (at < text.size() && text[at] != ' ')) {
            return 0;
        }
    }
    return (halves[0] << 32) | halves[1];
}

// ---- the summary cache -----------------------------------------------------------------------------

// A key pair as the cache's sort key: key1 with its sign bit flipped, so that the order of the
// unsigned values is that of the keys.
std::uint64_t OrderOf(std::int64_t key1) {
    return static_cast<std::uint64_t>(key1) ^ (std::uint64_t{1} << 63);
}

std::uint64_t KeyHashOf(std::int64_t key1, std::int64_t key2) {
    char key[16];
    std::memcpy(key, &key1, 8);
    std::memcpy(key + 8, &key2, 8);
    return SummaryKeyHash(std::string_view(key, sizeof key));
}

// A row as the cache checks it: XXH3-128 of the values its properties are decoded from, and key2
// (key1 is the row's sort key).
CachedRowIdentity RowIdentity(const SummaryRow& row, std::int64_t key2) {
    thread_local std::string bytes;
    bytes.clear();
    for (const std::string_view text : {row.from, row.to, row.cc}) {
        const auto length = static_cast<std::uint64_t>(text.size());
        bytes.append(reinterpret_cast<const char*>(&length), 8);
        bytes.append(text);
    }
    bytes.append(reinterpret_cast<const char*>(&row.receivedUnix), 8);
    bytes.append(reinterpret_cast<const char*>(&row.sentUnix), 8);
    // A row read with its kept id is not the one cached without it (its conversation id differs).
    bytes.append(row.keptId);
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return CachedRowIdentity{hash.low64, hash.high64, key2};
}

// What proves a summary database the one a walk read: the file's identity, and a hash of its
// header (a commit in rollback mode bumps the change counter there), of its -wal file (a commit
// in WAL mode writes there, and may leave its size as it was once the log restarts; its header's
// salts change then), of its -journal file (a hot one would be rolled back) and of the query.
struct DatabaseState {
    FileIdentity file;
    std::uint64_t hash = 0;
    bool settled = false; // every time in it is older than the clock's resolution
    friend bool operator==(const DatabaseState&, const DatabaseState&) = default;
};

// Appends the identity of `path` and its first `headBytes` bytes; false when it is there but
// cannot be read. `identity` is left empty when there is no such file.
bool AppendFileState(const std::string& path, std::size_t headBytes, std::string& out, FileIdentity& identity) {
    identity = FileIdentity{};
    if (!IdentityOfPath(path.c_str(), identity)) {
        if (errno != ENOENT) {
            return false;
        }
        out.push_back('-');
        return true;
    }
    out.push_back('+');
    // Not its status change time: SQLite run as root gives the -wal file to the database's owner
    // whenever it opens it, which changes that time while nothing was written.
    FileIdentity kept = identity;
    kept.ctimeNs = 0;
    out.append(reinterpret_cast<const char*>(&kept), sizeof kept);
    char head[128] = {};
    headBytes = std::min(headBytes, sizeof head);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = ::pread(fd, head, headBytes, 0);
    ::close(fd);
    if (n < 0) {
        return false;
    }
    out.append(head, static_cast<std::size_t>(n));
    return true;
}

bool ReadDatabaseState(const SummaryQuery& query, DatabaseState& state) {
    state = DatabaseState{};
    const std::string db = query.database.string();
    std::string bytes = query.countSql + '\0' + query.pageSql + '\0';
    bytes.append(reinterpret_cast<const char*>(&query.folderParam), 8);
    bytes.push_back(query.hasFolderParam ? '1' : '0');
    FileIdentity wal;
    FileIdentity journal;
    // The database header is 100 bytes; a WAL file's header 32.
    if (!AppendFileState(db, 100, bytes, state.file) || state.file.links == 0 ||
        !AppendFileState(db + "-wal", 32, bytes, wal) || !AppendFileState(db + "-journal", 32, bytes, journal)) {
        return false;
    }
    state.hash = XXH3_64bits(bytes.data(), bytes.size());
    state.settled = SettledIdentity(state.file) && (wal.links == 0 || SettledIdentity(wal)) &&
                    (journal.links == 0 || SettledIdentity(journal));
    return true;
}

// The state as the cache keeps it: a state that is not settled proves nothing next time.
CachedFileIdentity CachedStateOf(const DatabaseState& state, bool proven) {
    CachedFileIdentity file;
    file.dev = state.file.dev;
    file.ino = state.file.ino;
    file.size = state.file.size;
    file.mtimeNs = proven && state.settled ? state.file.mtimeNs : -1;
    file.lastBlockHash = state.hash;
    return file;
}

// ---- the walk --------------------------------------------------------------------------------------

// One row of a page: its properties, and how the cache takes it.
struct PageRow {
    MessageProps props;
    std::uint32_t cachedRow = FolderSummary::kNone; // taken from the cache
    std::uint64_t keyHash = 0;
    std::uint64_t order = 0;
    CachedRowIdentity identity;
};

// The walk over one contents table: the page statement, where it stands, the page read last, and
// the rows handed out by the last QueryRows, which the walk then opens.
struct Cursor {
    std::uint32_t generation = 0;
    std::unique_ptr<SqliteDatabase> db;
    SqliteStatement page;
    std::int64_t lastKey1 = INT64_MIN;
    std::int64_t lastKey2 = INT64_MIN;
    std::vector<PageRow> rows; // the page read last
    std::size_t taken = 0;     // of `rows`
    std::size_t read = 0;      // rows read in all: the place in the walk of the next one
    bool finished = false;
    bool failed = false;
    std::uint64_t nextIndex = 0;
    std::uint64_t batchFirst = 0;
    std::vector<MessageProps> batch;
    bool headerColumn = false; // the page's column 7 holds the message's header block
    bool idColumn = false;     // the page's column 7 holds the message's kept id

    // The summary cache: the folder's rows of the last walk; every row from them in their order
    // (`replay`, the database unchanged) or a page row where its values are those cached.
    SummaryQuery query;
    std::shared_ptr<const FolderSummary> summary;
    std::unique_ptr<FolderSummaryWriter> writer;
    DatabaseState before; // when the walk began
    bool replay = false;
    SummaryFindHint hint;
    std::uint64_t fromCache = 0;

    // Reads the next page whole and ends its read at once, so the client's writes wait only while a
    // page is read, never while the walk works on it.
    void ReadPage() {
        rows.clear();
        taken = 0;
        page.Reset();
        if (!page.BindInt(1, lastKey1) || !page.BindInt(2, lastKey2) || !page.BindInt(3, kSummaryPageRows)) {
            failed = finished = true;
            return;
        }
        StepResult step;
        while ((step = page.Step()) == StepResult::Row) {
            lastKey1 = page.Int(0);
            lastKey2 = page.Int(1);
            SummaryRow row;
            row.from = page.Text(2);
            row.to = page.Text(3);
            row.cc = page.Text(4);
            row.receivedUnix = page.Int(5);
            row.sentUnix = page.Int(6);
            if (idColumn) {
                row.keptId = page.Text(7);
                if (row.keptId.empty()) {
                    row.keptId = "-"; // none kept, told apart from a row read without its id
                }
            } else if (headerColumn) {
                // The kept header block dates the row as a message file is dated; the client's own
                // received date only where the block gives no date.
                if (const std::optional<std::int64_t> time = HeaderBlockTime(page.Text(7))) {
                    row.receivedUnix = *time;
                }
            }
            PageRow& out = rows.emplace_back();
            if (summary || writer) {
                out.keyHash = KeyHashOf(lastKey1, lastKey2);
                out.order = OrderOf(lastKey1);
                out.identity = RowIdentity(row, lastKey2);
            }
            if (summary) {
                const std::uint32_t at = summary->Find(read, out.keyHash, out.order, hint);
                if (at != FolderSummary::kNone && summary->Identity(at) == out.identity) {
                    out.cachedRow = at;
                    out.props = summary->Props(at, RecipientDecoding(), DecodedProps());
                }
            }
            if (out.cachedRow == FolderSummary::kNone) {
                out.props = DecodeSummaryRow(row);
                if (headerColumn && MessageIdDecoding()) {
                    out.props.conversation = ReadConversationFields(page.Text(7));
                } else if (idColumn && MessageIdDecoding()) {
                    ConversationFields fields;
                    fields.id = KeptIdHash(row.keptId);
                    out.props.conversation = fields;
                }
            }
            ++read;
        }
        page.Reset();
        if (step == StepResult::Error) {
            // The rows read before the error are kept; the walk ends after them.
            failed = finished = true;
        } else if (rows.size() < static_cast<std::size_t>(kSummaryPageRows)) {
            finished = true;
        }
    }

    // The next row's properties; false at the end of the rows or on an error (`failed`).
    bool Next(MessageProps& props) {
        if (replay) {
            if (read >= summary->Rows()) {
                return false;
            }
            const auto row = static_cast<std::uint32_t>(read++);
            props = summary->Props(row, RecipientDecoding(), DecodedProps());
            writer->AddCached(row);
            return true;
        }
        if (taken == rows.size() && !finished) {
            ReadPage();
        }
        if (taken == rows.size()) {
            return false;
        }
        PageRow& row = rows[taken++];
        if (writer) {
            if (row.cachedRow != FolderSummary::kNone) {
                writer->AddCached(row.cachedRow);
            } else {
                writer->Add(row.keyHash, row.order, row.identity, row.props);
            }
        }
        props = std::move(row.props);
        return true;
    }

    // After a walk that gave every counted row: the rows go to the cache, with the database's state
    // when that proves them (it did not change while they were read).
    void CommitSummary(bool complete) {
        if (!writer) {
            return;
        }
        if (complete && !failed) {
            DatabaseState after;
            if (replay) {
                writer->SetFile(summary->File());
            } else if (ReadDatabaseState(query, after)) {
                writer->SetFile(CachedStateOf(after, after == before));
            } else {
                writer->SetFile(CachedStateOf(before, false));
            }
            writer->Commit();
        }
        writer.reset();
    }
};

class SummaryTable final : public ContentsTable {
public:
    SummaryTable(std::shared_ptr<Cursor> cursor, std::uint32_t rows) : m_cursor(std::move(cursor)), m_rows(rows) {}
    ~SummaryTable() override { m_cursor->CommitSummary(m_cursor->nextIndex == m_rows); }
    SummaryTable(const SummaryTable&) = delete;
    SummaryTable& operator=(const SummaryTable&) = delete;
    bool SetColumns(std::uint32_t tag) override { return tag == PR_ENTRYID; }
    bool GetRowCount(std::uint32_t& count) override {
        count = m_rows;
        return true;
    }
    bool QueryRows(std::uint32_t count, std::vector<EntryId>& rows) override {
        rows.clear();
        Cursor& c = *m_cursor;
        c.batch.clear();
        c.batchFirst = c.nextIndex;
        MessageProps props;
        // Rows added since the count wait for the next walk, as in every other store.
        while (rows.size() < count && c.nextIndex < m_rows && c.Next(props)) {
            c.batch.push_back(std::move(props));
            rows.push_back(MakeEntryId(c.generation, c.nextIndex++));
        }
        return !c.failed || !rows.empty();
    }

private:
    std::shared_ptr<Cursor> m_cursor;
    std::uint32_t m_rows;
};

class SummaryFolder final : public Folder {
public:
    explicit SummaryFolder(SummaryQuery query) : m_query(std::move(query)) {}

    std::string LastError() const override { return m_error; }

    std::unique_ptr<ContentsTable> GetContentsTable() override {
        std::string& error = m_error;
        error.clear();
        auto cursor = std::make_shared<Cursor>();
        cursor->generation = ++m_generation;
        cursor->headerColumn = m_query.headerColumn;
        cursor->idColumn = m_query.idColumn;
        if (FromSummary(*cursor)) {
            m_cursor = cursor;
            const std::uint32_t rows = cursor->summary->Rows();
            return std::make_unique<SummaryTable>(std::move(cursor), rows);
        }
        cursor->db = SqliteDatabase::Open(m_query.database, error);
        if (!cursor->db) {
            return nullptr;
        }
        SqliteStatement count;
        if (!count.Prepare(*cursor->db, m_query.countSql, error) ||
            (m_query.hasFolderParam && !count.BindInt(1, m_query.folderParam))) {
            return nullptr;
        }
        if (count.Step() != StepResult::Row) {
            error = count.LastError();
            return nullptr;
        }
        const std::int64_t rows = count.Int(0);
        count.Reset();
        if (!cursor->page.Prepare(*cursor->db, m_query.pageSql, error) ||
            (m_query.hasFolderParam && !cursor->page.BindInt(4, m_query.folderParam))) {
            return nullptr;
        }
        m_cursor = cursor;
        return std::make_unique<SummaryTable>(
            std::move(cursor), static_cast<std::uint32_t>(std::clamp<std::int64_t>(rows, 0, UINT32_MAX)));
    }

    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        std::uint32_t generation = 0;
        std::uint64_t index = 0;
        if (!m_cursor || !ParseEntryId(entry, generation, index) || generation != m_cursor->generation ||
            index < m_cursor->batchFirst || index - m_cursor->batchFirst >= m_cursor->batch.size()) {
            return nullptr;
        }
        return std::make_unique<PropsMessage>(std::move(m_cursor->batch[index - m_cursor->batchFirst]));
    }

private:
    // Sets up the cursor's use of the summary cache; true when the database is the one the cached
    // rows were read from, unchanged, so that they answer the walk without a query.
    bool FromSummary(Cursor& cursor) {
        if (m_query.cacheName.empty() || !SummaryCacheEnabled()) {
            return false;
        }
        cursor.query = m_query;
        std::error_code ec;
        const std::string name =
            std::filesystem::weakly_canonical(m_query.database, ec).string() + ": " + m_query.cacheName;
        const bool known = ReadDatabaseState(m_query, cursor.before);
        cursor.summary = FolderSummary::Load(m_query.database, name, FolderKind::SqliteSummary, RecipientDecoding());
        cursor.writer =
            std::make_unique<FolderSummaryWriter>(m_query.database, name, FolderKind::SqliteSummary, cursor.summary);
        if (!cursor.summary) {
            return false;
        }
        const CachedFileIdentity& cached = cursor.summary->File();
        const FileIdentity& now = cursor.before.file;
        if (known && now.dev == cached.dev && now.ino == cached.ino && now.size == cached.size &&
            now.mtimeNs == cached.mtimeNs && cursor.before.hash == cached.lastBlockHash) {
            cursor.replay = true;
            return true;
        }
        LogSummaryCache("summary cache of " + name + ": " +
                        (!known                  ? std::string("the database's state cannot be read")
                         : cached.mtimeNs < 0    ? std::string("the database was being written around the last walk")
                         : now.ino != cached.ino ? std::string("the database was replaced since the last walk")
                                                 : std::string("the database changed since the last walk")) +
                        ", its rows are checked one by one");
        return false;
    }

    SummaryQuery m_query;
    std::string m_error;
    std::uint32_t m_generation = 0;
    std::shared_ptr<Cursor> m_cursor;
};

class Deferred final : public Folder {
public:
    explicit Deferred(std::function<std::unique_ptr<Folder>(std::string&)> open) : m_open(std::move(open)) {}
    std::unique_ptr<ContentsTable> GetContentsTable() override {
        if (!m_folder) {
            m_error.clear();
            m_folder = m_open(m_error);
            if (!m_folder) {
                return nullptr;
            }
        }
        return m_folder->GetContentsTable();
    }
    std::unique_ptr<Message> OpenEntry(const EntryId& entry) override {
        return m_folder ? m_folder->OpenEntry(entry) : nullptr;
    }
    std::string LastError() const override { return m_folder ? m_folder->LastError() : m_error; }

private:
    std::function<std::unique_ptr<Folder>(std::string&)> m_open;
    std::unique_ptr<Folder> m_folder;
    std::string m_error;
};

class SummaryStore final : public Store {
public:
    SummaryStore(std::optional<SummaryQuery> inbox, std::optional<SummaryQuery> sent, StoreInfo info)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)) {
        m_info = std::move(info);
    }
    std::unique_ptr<Folder> OpenSentItems() override { return Open(m_sent); }
    std::unique_ptr<Folder> OpenInbox() override { return Open(m_inbox); }

private:
    static std::unique_ptr<Folder> Open(const std::optional<SummaryQuery>& query) {
        if (!query) {
            return nullptr;
        }
        return DeferredFolder([query = *query](std::string& error) { return OpenSummaryFolder(query, error); });
    }
    std::optional<SummaryQuery> m_inbox;
    std::optional<SummaryQuery> m_sent;
};

} // namespace

MessageProps DecodeSummaryRow(const SummaryRow& row, DecodeMode mode) {
    // Reused per thread so that a walk does not allocate the field buffers for every row.
    thread_local HeaderFields fields;
    SetField(fields.from, row.from);
    SetField(fields.to, row.to);
    SetField(fields.cc, row.cc);
    const std::int64_t when = row.receivedUnix != 0 ? row.receivedUnix : row.sentUnix;
    FileTime fallback = 0;
    if (when != 0) {
        fallback = UnixToFileTime(when).value_or(0);
    }
    return DecodeMessageProps(fields, fallback, mode);
}

std::unique_ptr<Folder> OpenSummaryFolder(const SummaryQuery& query, std::string& error) {
    // Check the database and both statements now, so that a broken folder is told when it is opened.
    std::unique_ptr<SqliteDatabase> db = SqliteDatabase::Open(query.database, error);
    if (!db) {
        return nullptr;
    }
    SqliteStatement count;
    SqliteStatement page;
    if (!count.Prepare(*db, query.countSql, error) || !page.Prepare(*db, query.pageSql, error)) {
        return nullptr;
    }
    return std::make_unique<SummaryFolder>(query);
}

} // namespace mailstore

namespace mailstore {

std::unique_ptr<Folder> DeferredFolder(std::function<std::unique_ptr<Folder>(std::string& error)> open) {
    return std::make_unique<Deferred>(std::move(open));
}

std::unique_ptr<Store> OpenSummaryStore(std::optional<SummaryQuery> inbox, std::optional<SummaryQuery> sent,
                                        StoreInfo info) {
    return std::make_unique<SummaryStore>(std::move(inbox), std::move(sent), std::move(info));
}

} // namespace mailstore
