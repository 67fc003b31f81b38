// SPDX-License-Identifier: GPL-3.0-or-later
// Geary's account database, read through its folder, message-location and message tables.
#include "mailstore/clients/GearyStore.h"

#include "mailstore/cache/SummaryFolder.h"
#include "mailstore/clients/KeyFile.h"
#include "mailstore/clients/SqliteReader.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/ListedStore.h"
#include "mailstore/local/MaildirStore.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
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

// Whether the IMAP attributes Geary keeps (a space-separated list) hold `mark` (folded: "\\sent").
bool Marked(std::string_view attributes, std::string_view mark) {
    std::size_t i = 0;
    while (i < attributes.size()) {
        while (i < attributes.size() && (attributes[i] == ' ' || attributes[i] == '\t')) {
            ++i;
        }
        std::size_t end = i;
        while (end < attributes.size() && attributes[end] != ' ' && attributes[end] != '\t') {
            ++end;
        }
        if (FoldCaseUtf8(attributes.substr(i, end - i)) == mark) {
            return true;
        }
        i = end;
    }
    return false;
}

bool MarkedSent(std::string_view attributes) {
    return Marked(attributes, "\\sent");
}

// The server's marks of the folders a count of every folder leaves out (RFC 6154; \Spam is Gmail's
// older XLIST mark).
bool MarkedLeftOut(std::string_view attributes) {
    for (const std::string_view mark : {"\\drafts", "\\trash", "\\junk", "\\spam"}) {
        if (Marked(attributes, mark)) {
            return true;
        }
    }
    return false;
}

// A GLib string list ("a;b;") joined with "/", as Geary keeps a folder path.
std::string FolderPathOf(std::string_view list) {
    std::string path;
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        const std::string_view part = TrimKeyFileBlanks(list.substr(start, end - start));
        if (!part.empty()) {
            path += (path.empty() ? "" : "/") + std::string(part);
        }
        start = end + 1;
    }
    return path;
}

// Whether a count of every folder leaves the folder out: one the settings name, a folder beneath
// one, or one a level of whose path is a left-out name.
bool IsLeftOutPath(const std::string& path, const std::vector<std::string>& leftOut) {
    for (const std::string& role : leftOut) {
        if (path == role ||
            (path.size() > role.size() && path.compare(0, role.size(), role) == 0 && path[role.size()] == '/')) {
            return true;
        }
    }
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = path.find('/', start);
        if (IsLeftOutFolderName(
                std::string_view(path).substr(start, slash == std::string::npos ? slash : slash - start))) {
            return true;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return IsLeftOutFolderName(path);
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
        layout.folders.emplace_back(GearyFolder{id, *path}, row.attributes);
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

GearySettings ParseGearySettings(std::string_view text) {
    const std::vector<KeyFileGroup> file = ParseKeyFile(text);
    GearySettings settings;
    auto add = [&](std::string_view list) {
        for (Mailbox& mailbox : ParseMailboxes(list)) {
            if (!mailbox.address.empty() && std::find(settings.addresses.begin(), settings.addresses.end(),
                                                      mailbox.address) == settings.addresses.end()) {
                settings.addresses.push_back(std::move(mailbox.address));
            }
        }
    };
    // The lists' items are mailboxes ("Me <me@example.org>") separated by ";", which an address list
    // of ";"-ended groups would misread: each is parsed alone.
    for (const auto& [group, key] : {std::pair<const char*, const char*>{"AccountInformation", "primary_email"},
                                     {"AccountInformation", "alternate_emails"},
                                     {"Account", "sender_mailboxes"}}) {
        const std::string value = KeyFileValue(file, group, key).value_or("");
        for (std::size_t start = 0; start < value.size();) {
            std::size_t end = value.find(';', start);
            if (end == std::string::npos) {
                end = value.size();
            }
            add(std::string_view(value).substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& [group, key] : {std::pair<const char*, const char*>{"Folders", "drafts_folder"},
                                     {"Folders", "trash_folder"},
                                     {"Folders", "junk_folder"},
                                     {"AccountInformation", "drafts_folder"},
                                     {"AccountInformation", "trash_folder"},
                                     {"AccountInformation", "spam_folder"}}) {
        const std::string path = FolderPathOf(KeyFileValue(file, group, key).value_or(""));
        if (!path.empty()) {
            settings.leftOut.push_back(path);
        }
    }
    return settings;
}

std::filesystem::path GearySettingsFile(const std::filesystem::path& database,
                                        const std::filesystem::path& configHome) {
    const std::filesystem::path account = database.parent_path();
    if (const std::filesystem::path file = configHome / "geary" / account.filename() / "geary.ini";
        !configHome.empty() && IsRegularFile(file)) {
        return file;
    }
    return IsRegularFile(account / "geary.ini") ? account / "geary.ini" : std::filesystem::path();
}

std::unique_ptr<Store> OpenGearyStore(const std::filesystem::path& database, std::string& error,
                                      const std::filesystem::path& settingsFile) {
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
    GearySettings settings;
    if (!settingsFile.empty()) {
        std::ifstream in(settingsFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        settings = ParseGearySettings(text.str());
    }
    std::unique_ptr<Store> store = OpenSummaryStore(QueryOf(database, *layout.inbox), std::move(sent), std::move(info));
    // The other folders are those of the database when the store was opened.
    std::map<std::string, GearyFolder> others;
    std::vector<std::string> leftOut = settings.leftOut;
    for (const auto& [folder, attributes] : layout.folders) {
        if (MarkedLeftOut(attributes)) {
            leftOut.push_back(folder.path);
        }
    }
    for (const auto& [folder, attributes] : layout.folders) {
        if (!IsLeftOutPath(folder.path, leftOut)) {
            others.emplace(database.string() + ": " + folder.path, folder);
        }
    }
    FolderLister lister = [others](std::vector<FolderEntry>& out) {
        out.clear();
        for (const auto& [path, folder] : others) {
            out.push_back(FolderEntry{folder.path, path, false});
        }
        return true;
    };
    ListedFolderOpener opener = [others, database](const FolderEntry& entry) -> std::unique_ptr<Folder> {
        const auto found = others.find(entry.path.string());
        if (found == others.end()) {
            return nullptr;
        }
        return DeferredFolder(
            [query = QueryOf(database, found->second)](std::string& why) { return OpenSummaryFolder(query, why); });
    };
    return WithEveryFolder(std::move(store), std::move(lister), std::move(opener), std::move(settings.addresses));
}

} // namespace mailstore
