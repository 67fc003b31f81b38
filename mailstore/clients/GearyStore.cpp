// SPDX-License-Identifier: GPL-3.0-or-later
// Geary's account database, read through its folder, message-location and message tables.
#include "mailstore/clients/GearyStore.h"

#include "mailstore/cache/SummaryFolder.h"
#include "mailstore/clients/SqliteReader.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/MaildirStore.h"

#include <algorithm>
#include <map>
#include <system_error>

namespace mailstore {

namespace {

// The rows of one folder that are still there (Geary marks a location it is about to remove). The
// folder's filter is a "+" term so that SQLite walks the locations by id and stops at the page's end
// instead of sorting the folder at every page.
constexpr const char* kCountSql =
    "SELECT count(*) FROM MessageLocationTable WHERE folder_id = ?1 AND coalesce(remove_marker, 0) = 0";
constexpr const char* kPageSql =
    "SELECT l.id, ?2, m.from_field, m.to_field, m.cc, m.internaldate_time_t, m.date_time_t, m.header "
    "FROM MessageLocationTable AS l LEFT JOIN MessageTable AS m ON m.id = l.message_id "
    "WHERE l.id > ?1 AND +l.folder_id = ?4 AND coalesce(l.remove_marker, 0) = 0 ORDER BY l.id LIMIT ?3";

struct FolderRow {
    std::string name;
    std::optional<std::int64_t> parent;
    std::string attributes;
};

// Whether the IMAP attributes Geary keeps (a space-separated list) hold \Sent.
bool MarkedSent(std::string_view attributes) {
    std::size_t i = 0;
    while (i < attributes.size()) {
        while (i < attributes.size() && (attributes[i] == ' ' || attributes[i] == '\t')) {
            ++i;
        }
        std::size_t end = i;
        while (end < attributes.size() && attributes[end] != ' ' && attributes[end] != '\t') {
            ++end;
        }
        if (FoldCaseUtf8(attributes.substr(i, end - i)) == "\\sent") {
            return true;
        }
        i = end;
    }
    return false;
}

// The folder's names from the top joined with "/"; nothing for a parent chain that is broken or loops.
std::optional<std::string> PathOf(std::int64_t id, const std::map<std::int64_t, FolderRow>& folders) {
    std::vector<const std::string*> names;
    std::optional<std::int64_t> at = id;
    while (at) {
        const auto it = folders.find(*at);
        if (it == folders.end() || names.size() > folders.size()) {
            return std::nullopt;
        }
        names.push_back(&it->second.name);
        at = it->second.parent;
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty()) {
            path += '/';
        }
        path += **it;
    }
    return path;
}

SummaryQuery QueryOf(const std::filesystem::path& database, const GearyFolder& folder) {
    SummaryQuery query;
    query.database = database;
    query.countSql = kCountSql;
    query.pageSql = kPageSql;
    query.hasFolderParam = true;
    query.folderParam = folder.id;
    // Geary keeps each message's header block: it dates the row by its Received: lines as a message
    // is dated, where the internal date is only when the message reached the server (the day a
    // mailbox was copied there, for all its old mail).
    query.headerColumn = true;
    query.cacheName = folder.path;
    return query;
}

bool IsRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

bool ReadGearyLayout(const std::filesystem::path& database, GearyLayout& layout, std::string& error) {
    layout = {};
    std::unique_ptr<SqliteDatabase> db = SqliteDatabase::Open(database, error);
    if (!db) {
        return false;
    }
    std::int64_t version = 0;
    if (!db->UserVersion(version, error)) {
        return false;
    }
    if (version > kGearySchemaVersion) {
        error = database.string() + ": written by a newer Geary (schema version " + std::to_string(version) +
                "; this program reads versions " + std::to_string(kGearyOldestSchemaVersion) + " to " +
                std::to_string(kGearySchemaVersion) + ")";
        return false;
    }
    if (version < kGearyOldestSchemaVersion) {
        error = database.string() + ": schema version " + std::to_string(version) +
                " is older than this program reads (" + std::to_string(kGearyOldestSchemaVersion) + " to " +
                std::to_string(kGearySchemaVersion) + "); let Geary open it once to bring it up to date";
        return false;
    }
    SqliteStatement statement;
    if (!statement.Prepare(*db, "SELECT id, name, parent_id, attributes FROM FolderTable", error)) {
        return false;
    }
    std::map<std::int64_t, FolderRow> folders;
    StepResult step;
    while ((step = statement.Step()) == StepResult::Row) {
        FolderRow row;
        row.name = statement.Text(1);
        if (!statement.IsNull(2)) {
            row.parent = statement.Int(2);
        }
        row.attributes = statement.Text(3);
        folders.emplace(statement.Int(0), std::move(row));
    }
    if (step == StepResult::Error) {
        error = statement.LastError();
        return false;
    }
    // Sent: a folder the server marks \Sent, else the best Sent name; the lower id where two tie.
    int bestRank = INT32_MAX;
    for (const auto& [id, row] : folders) {
        const std::optional<std::string> path = PathOf(id, folders);
        if (!path) {
            continue;
        }
        if (!row.parent && FoldCaseUtf8(row.name) == "inbox" && !layout.inbox) {
            layout.inbox = GearyFolder{id, *path};
        }
        int rank = -1;
        if (MarkedSent(row.attributes)) {
            rank = 0;
        } else if (const int byName = SentFolderRank(*path); byName >= 0) {
            rank = 1 + byName;
        }
        if (rank >= 0 && rank < bestRank) {
            bestRank = rank;
            layout.sent = GearyFolder{id, *path};
        }
    }
    return true;
}

std::optional<std::filesystem::path> FindGearyDatabase(const std::filesystem::path& location) {
    if (IsRegularFile(location)) {
        return location;
    }
    if (IsRegularFile(location / "geary.db")) {
        return location / "geary.db";
    }
    // Geary's data folder: one folder per account; the account written last is the one in use.
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newestTime{};
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(location, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path candidate = it->path() / "geary.db";
        std::error_code tec;
        const auto written = std::filesystem::last_write_time(candidate, tec);
        if (tec || !IsRegularFile(candidate)) {
            continue;
        }
        if (!newest || written > newestTime || (written == newestTime && candidate < *newest)) {
            newest = candidate;
            newestTime = written;
        }
    }
    return newest;
}

std::unique_ptr<Store> OpenGearyStore(const std::filesystem::path& database, std::string& error) {
    GearyLayout layout;
    if (!ReadGearyLayout(database, layout, error)) {
        return nullptr;
    }
    if (!layout.inbox) {
        error = database.string() + ": Geary's folder table has no INBOX";
        return nullptr;
    }
    std::optional<SummaryQuery> sent;
    if (layout.sent) {
        sent = QueryOf(database, *layout.sent);
    }
    StoreInfo info;
    info.kind = "Geary account";
    info.location = database;
    info.inbox = database.string() + ": " + layout.inbox->path;
    if (layout.sent) {
        info.sent = database.string() + ": " + layout.sent->path;
    }
    return OpenSummaryStore(QueryOf(database, *layout.inbox), std::move(sent), std::move(info));
}

} // namespace mailstore
