// A mail folder read from a client's summary database, a page of rows at a time.
#include "mailstore/SummaryFolder.h"

#include "mailstore/GenerationEntryId.h"
#include "mailstore/PropsMessage.h"
#include "mailstore/SqliteReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mailstore {

namespace {

void SetField(RawField& field, std::string_view value) {
    // The view points into the row, which outlives the decoding of it.
    field.found = !value.empty();
    field.value = value;
}

// The walk over one contents table: the page statement, where it stands, the page read last, and
// the rows handed out by the last QueryRows, which the walk then opens.
struct Cursor {
    std::uint32_t generation = 0;
    std::unique_ptr<SqliteDatabase> db;
    SqliteStatement page;
    std::int64_t lastKey1 = INT64_MIN;
    std::int64_t lastKey2 = INT64_MIN;
    std::vector<MessageProps> rows; // the page read last
    std::size_t taken = 0;          // of `rows`
    bool finished = false;
    bool failed = false;
    std::uint64_t nextIndex = 0;
    std::uint64_t batchFirst = 0;
    std::vector<MessageProps> batch;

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
            rows.push_back(DecodeSummaryRow(row));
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
        if (taken == rows.size() && !finished) {
            ReadPage();
        }
        if (taken == rows.size()) {
            return false;
        }
        props = std::move(rows[taken++]);
        return true;
    }
};

class SummaryTable final : public ContentsTable {
public:
    SummaryTable(std::shared_ptr<Cursor> cursor, std::uint32_t rows) : m_cursor(std::move(cursor)), m_rows(rows) {}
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
        cursor->generation = ++m_generation;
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
