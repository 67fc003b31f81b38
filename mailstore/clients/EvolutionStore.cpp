// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's summary databases and accounts.
#include "mailstore/clients/EvolutionStore.h"

#include "mailstore/DiscoveryContext.h"
#include "mailstore/cache/SummaryFolder.h"
#include "mailstore/clients/EvolutionSources.h"
#include "mailstore/clients/EvolutionStoreSummary.h"
#include "mailstore/clients/SqliteReader.h"
#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/MaildirStore.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <tuple>

namespace mailstore {

namespace {

// The local folders' store: where POP and local delivery accounts put their mail.
constexpr const char* kLocalStoreUid = "local";
// Backends whose own cache holds a folders.db with the account's folders.
constexpr std::string_view kCachedBackends[] = {"imapx", "imap", "ews"};
// Backends that deliver into the local folders.
constexpr std::string_view kLocalBackends[] = {"pop", "maildir", "mbox", "spool", "spooldir", "mh", "local"};

bool IsRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool Contains(const std::string_view* begin, const std::string_view* end, std::string_view value) {
    return std::find(begin, end, value) != end;
}

std::optional<std::string> ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // A sources file is a few hundred bytes; anything far larger is no key file of Evolution's.
    char buffer[4096];
    std::size_t total = 0;
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        total += static_cast<std::size_t>(in.gcount());
        if (total > 1024 * 1024) {
            return std::nullopt;
        }
        text.write(buffer, in.gcount());
    }
    return text.str();
}

std::filesystem::path DatabaseOfStore(const EvolutionPaths& paths, const std::string& storeUid) {
    if (storeUid == kLocalStoreUid) {
        return paths.local / "folders.db";
    }
    return paths.cache / storeUid / "folders.db";
}

// The Inbox among a database's folders: INBOX (IMAP), else a top-level folder named Inbox in any case.
std::optional<std::string> InboxOf(const std::vector<std::string>& names) {
    if (std::find(names.begin(), names.end(), "INBOX") != names.end()) {
        return std::string("INBOX");
    }
    for (const std::string& name : names) {
        if (name.find('/') == std::string::npos && FoldCaseUtf8(name) == "inbox") {
            return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> SentByName(const std::vector<std::string>& names) {
    std::optional<std::string> best;
    int bestRank = INT32_MAX;
    for (const std::string& name : names) {
        const int rank = SentFolderRank(name);
        if (rank >= 0 && (rank < bestRank || (rank == bestRank && name < *best))) {
            best = name;
            bestRank = rank;
        }
    }
    return best;
}

// Whether a count of every folder leaves the folder out: one the settings give a role, a folder
// beneath one, or one a level of whose name is a left-out name.
bool IsLeftOut(const std::string& name, const std::vector<std::string>& leftOut) {
    for (const std::string& role : leftOut) {
        if (name == role ||
            (name.size() > role.size() && name.compare(0, role.size(), role) == 0 && name[role.size()] == '/')) {
            return true;
        }
    }
    if (IsLeftOutFolderName(name)) {
        return true;
    }
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t slash = name.find('/', start);
        if (IsLeftOutFolderName(
                std::string_view(name).substr(start, slash == std::string::npos ? slash : slash - start))) {
            return true;
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return false;
}

std::string FolderText(const EvolutionFolder& folder) {
    return folder.database.string() + ": " + folder.name;
}

class EvolutionStore final : public Store {
public:
    EvolutionStore(const EvolutionAccount& account, EvolutionFolder inbox, std::optional<EvolutionFolder> sent)
        : m_database(account.database), m_leftOut(account.leftOut), m_addresses(account.addresses),
          m_inbox(std::move(inbox)), m_sent(std::move(sent)) {
        m_info.kind = "Evolution account " + account.displayName;
        m_info.location = m_inbox.database;
        m_info.inbox = FolderText(m_inbox);
        if (m_sent) {
            m_info.sent = FolderText(*m_sent);
        }
    }
    std::unique_ptr<Folder> OpenSentItems() override { return m_sent ? Open(*m_sent, false) : nullptr; }
    std::unique_ptr<Folder> OpenInbox() override { return Open(m_inbox, false); }

    bool ListFolders(std::vector<FolderEntry>& folders) override {
        folders.clear();
        m_listed.clear();
        auto add = [&](std::string shown, const EvolutionFolder& folder, bool sent) {
            folders.push_back(FolderEntry{std::move(shown), FolderText(folder), sent});
            m_listed.emplace(FolderText(folder), folder);
        };
        if (m_sent) {
            add("Sent", *m_sent, true);
        }
        add("Inbox", m_inbox, false);
        std::vector<std::string> names;
        std::string error;
        // A database that cannot be listed now fails the Inbox's walk with its reason.
        if (ListEvolutionFolders(m_database, names, error)) {
            for (const std::string& name : names) {
                const EvolutionFolder folder{m_database, name};
                if (name != m_inbox.name && !(m_sent && FolderText(*m_sent) == FolderText(folder)) &&
                    !IsLeftOut(name, m_leftOut)) {
                    add(name, folder, false);
                }
            }
        }
        return true;
    }

    std::unique_ptr<Folder> OpenListedFolder(const FolderEntry& entry) override {
        const auto found = m_listed.find(entry.path.string());
        return found == m_listed.end() ? nullptr : Open(found->second, true);
    }

    std::vector<std::string> OwnAddresses() const override { return m_addresses; }

private:
    static std::unique_ptr<Folder> Open(const EvolutionFolder& folder, bool withIds) {
        return DeferredFolder(
            [folder, withIds](std::string& error) { return OpenEvolutionFolder(folder, error, withIds); });
    }
    std::filesystem::path m_database;
    std::vector<std::string> m_leftOut;
    std::vector<std::string> m_addresses;
    EvolutionFolder m_inbox;
    std::optional<EvolutionFolder> m_sent;
    std::map<std::string, EvolutionFolder> m_listed;
};

} // namespace

EvolutionPaths MakeEvolutionPaths(const std::filesystem::path& home, const std::string& xdgConfigHome,
                                  const std::string& xdgCacheHome, const std::string& xdgDataHome) {
    const std::filesystem::path config =
        xdgConfigHome.empty() ? home / ".config" : std::filesystem::path(xdgConfigHome);
    const std::filesystem::path cache = xdgCacheHome.empty() ? home / ".cache" : std::filesystem::path(xdgCacheHome);
    const std::filesystem::path data =
        xdgDataHome.empty() ? home / ".local" / "share" : std::filesystem::path(xdgDataHome);
    return EvolutionPaths{config / "evolution" / "sources", cache / "evolution" / "mail",
                          data / "evolution" / "mail" / "local"};
}

bool ListEvolutionFolders(const std::filesystem::path& database, std::vector<std::string>& names, std::string& error) {
    names.clear();
    const std::unique_ptr<SqliteDatabase> db = SqliteDatabase::Open(database, error);
    if (!db) {
        return false;
    }
    SqliteStatement statement;
    if (!statement.Prepare(*db, "SELECT folder_name FROM folders ORDER BY folder_name", error)) {
        return false;
    }
    StepResult step;
    while ((step = statement.Step()) == StepResult::Row) {
        names.emplace_back(statement.Text(0));
    }
    if (step == StepResult::Error) {
        error = statement.LastError();
        return false;
    }
    return true;
}

std::unique_ptr<Folder> OpenEvolutionFolder(const EvolutionFolder& folder, std::string& error, bool withIds) {
    const std::unique_ptr<SqliteDatabase> db = SqliteDatabase::Open(folder.database, error);
    if (!db) {
        return nullptr;
    }
    SqliteStatement version;
    if (!version.Prepare(*db, "SELECT version FROM folders WHERE folder_name = ?1", error) ||
        !version.BindText(1, folder.name)) {
        return nullptr;
    }
    const StepResult step = version.Step();
    if (step != StepResult::Row) {
        error = step == StepResult::Error ? version.LastError()
                                          : folder.database.string() + ": no folder '" + folder.name + "'";
        return nullptr;
    }
    const double summaryVersion = version.Real(0);
    version.Reset();
    if (summaryVersion > kCamelSummaryVersion) {
        error = folder.database.string() + ": folder '" + folder.name + "' was written by a newer Evolution (summary " +
                "version " + std::to_string(summaryVersion) + "; this program reads up to " +
                std::to_string(kCamelSummaryVersion) + ")";
        return nullptr;
    }
    bool exists = false;
    if (!db->HasTable(folder.name, exists, error)) {
        return nullptr;
    }
    if (!exists) {
        error = folder.database.string() + ": folder '" + folder.name + "' has no summary table";
        return nullptr;
    }
    // The folder's name comes from the database: it only ever enters a statement quoted.
    const std::string table = QuoteSqlIdentifier(folder.name);
    if (table.empty()) {
        error = folder.database.string() + ": a folder name holds a NUL byte";
        return nullptr;
    }
    SummaryQuery query;
    query.database = folder.database;
    query.countSql = "SELECT count(*) FROM " + table + " WHERE coalesce(deleted, 0) = 0";
    query.pageSql = std::string("SELECT rowid, ?2, mail_from, mail_to, mail_cc, dreceived, dsent") +
                    (withIds ? ", part" : "") + " FROM " + table +
                    " WHERE rowid > ?1 AND coalesce(deleted, 0) = 0 ORDER BY rowid LIMIT ?3";
    query.idColumn = withIds;
    // Rows read with their ids are kept apart from those of a default run, so that a run of either
    // kind finds its own rows in the summary cache.
    query.cacheName = withIds ? folder.name + " (with ids)" : folder.name;
    return OpenSummaryFolder(query, error);
}

std::vector<EvolutionAccount> ReadEvolutionAccounts(const EvolutionPaths& paths, std::string* passedOver) {
    std::map<std::string, EvolutionSource> sources;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(paths.sources, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& file = it->path();
        if (file.extension() != ".source") {
            continue;
        }
        if (const std::optional<std::string> text = ReadText(file)) {
            const std::string uid = file.stem().string();
            sources.emplace(uid, ParseEvolutionSource(uid, *text));
        }
    }
    auto note = [&](const std::string& line) {
        if (passedOver != nullptr) {
            *passedOver += line + "\n";
        }
    };
    std::vector<EvolutionAccount> accounts;
    for (const auto& [uid, source] : sources) {
        if (!source.mailAccount || uid == "vfolder" || source.backend == "none" || source.backend == "vfolder") {
            continue;
        }
        if (!source.enabled) {
            note("Evolution account '" + source.displayName + "' (" + uid + ") is disabled");
            continue;
        }
        EvolutionAccount account;
        account.uid = uid;
        account.displayName = source.displayName;
        account.backend = source.backend;
        const std::string_view backend = source.backend;
        if (uid == kLocalStoreUid || Contains(std::begin(kLocalBackends), std::end(kLocalBackends), backend)) {
            account.database = DatabaseOfStore(paths, kLocalStoreUid);
        } else if (Contains(std::begin(kCachedBackends), std::end(kCachedBackends), backend)) {
            account.database = DatabaseOfStore(paths, uid);
        } else {
            note("Evolution account '" + source.displayName + "' (" + uid + "): its kind '" + source.backend +
                 "' keeps no summary database this program reads");
            continue;
        }
        if (!IsRegularFile(account.database)) {
            note("Evolution account '" + source.displayName + "' (" + uid + "): no " + account.database.string() +
                 " yet (Evolution writes it on the first sync)");
            continue;
        }
        // The identity is named by the account, else it is the identity whose parent is the account.
        const EvolutionSource* identity = nullptr;
        if (const auto found = sources.find(source.identityUid); found != sources.end()) {
            identity = &found->second;
        } else {
            for (const auto& [otherUid, other] : sources) {
                if (other.mailIdentity && other.parent == uid) {
                    identity = &other;
                    break;
                }
            }
        }
        if (identity != nullptr && identity->useSentFolder) {
            if (const auto name = ParseEvolutionFolderUri(identity->sentFolder)) {
                account.sent = EvolutionFolder{DatabaseOfStore(paths, name->store), name->folder};
            }
        }
        // A folder its settings name, when it lies in the account's own database: a folder:// name,
        // or the backend's full name in its own store.
        auto leaveOut = [&](const std::string& named, bool fullName) {
            if (const auto name = ParseEvolutionFolderUri(named)) {
                if (DatabaseOfStore(paths, name->store) == account.database) {
                    account.leftOut.push_back(name->folder);
                }
            } else if (fullName && !named.empty()) {
                account.leftOut.push_back(named);
            }
        };
        leaveOut(source.realTrashPath, true);
        leaveOut(source.realJunkPath, true);
        // The folders the server marks Trash, Junk or Drafts (SPECIAL-USE), as Evolution's store summary
        // of the account keeps them.
        if (std::string bytes;
            ReadSmallFile(account.database.parent_path() / ".ev-store-summary", bytes, 16 * 1024 * 1024)) {
            if (const auto folders = ParseEvolutionStoreSummary(bytes)) {
                for (const auto& [path, flags] : *folders) {
                    const EvolutionFolderType type = EvolutionFolderTypeOf(flags);
                    if (type == EvolutionFolderType::Trash || type == EvolutionFolderType::Junk ||
                        type == EvolutionFolderType::Drafts || type == EvolutionFolderType::Outbox) {
                        account.leftOut.push_back(path);
                    }
                }
            }
        }
        // The identity named, then any other identity of the account.
        for (const auto& [otherUid, other] : sources) {
            if (&other != identity && !(other.mailIdentity && other.parent == uid)) {
                continue;
            }
            leaveOut(other.draftsFolder, false);
            leaveOut(other.templatesFolder, false);
            for (std::string& address : EvolutionIdentityAddresses(other)) {
                if (std::find(account.addresses.begin(), account.addresses.end(), address) == account.addresses.end()) {
                    account.addresses.push_back(std::move(address));
                }
            }
        }
        accounts.push_back(std::move(account));
    }
    return accounts;
}

std::unique_ptr<Store> OpenEvolutionStore(const EvolutionAccount& account, std::string& error) {
    std::vector<std::string> names;
    if (!ListEvolutionFolders(account.database, names, error)) {
        return nullptr;
    }
    const std::optional<std::string> inboxName = InboxOf(names);
    if (!inboxName) {
        error = account.database.string() + ": no Inbox among its folders";
        return nullptr;
    }
    std::optional<EvolutionFolder> sent = account.sent;
    if (!sent) {
        if (const std::optional<std::string> byName = SentByName(names)) {
            sent = EvolutionFolder{account.database, *byName};
        }
    }
    // A folder that cannot be read (a newer summary, a broken Sent database) tells why when it is
    // walked; the other folder is read all the same.
    const EvolutionFolder inbox{account.database, *inboxName};
    return std::make_unique<EvolutionStore>(account, inbox, std::move(sent));
}

namespace {

// The messages of an account's Inbox (not deleted); nothing when the store cannot be opened, its
// Inbox cannot be read or it has none.
std::optional<std::int64_t> InboxMessages(const EvolutionAccount& account) {
    std::string error;
    std::vector<std::string> names;
    if (!ListEvolutionFolders(account.database, names, error)) {
        return std::nullopt;
    }
    const std::optional<std::string> inbox = InboxOf(names);
    if (!inbox) {
        return std::nullopt;
    }
    // Counted here, not through a folder: the choice writes nothing to the summary cache.
    const std::unique_ptr<SqliteDatabase> db = SqliteDatabase::Open(account.database, error);
    bool exists = false;
    const std::string table = QuoteSqlIdentifier(*inbox);
    if (!db || table.empty() || !db->HasTable(*inbox, exists, error) || !exists) {
        return std::nullopt;
    }
    SqliteStatement count;
    if (!count.Prepare(*db, "SELECT count(*) FROM " + table + " WHERE coalesce(deleted, 0) = 0", error) ||
        count.Step() != StepResult::Row) {
        return std::nullopt;
    }
    return count.Int(0);
}

// When a database was last written: the file, its -wal or its -journal, whichever is newest.
std::filesystem::file_time_type LastWritten(const std::filesystem::path& database) {
    std::filesystem::file_time_type newest = std::filesystem::file_time_type::min();
    for (const char* suffix : {"", "-wal", "-journal"}) {
        std::error_code ec;
        const auto time = std::filesystem::last_write_time(database.string() + suffix, ec);
        if (!ec && time > newest) {
            newest = time;
        }
    }
    return newest;
}

} // namespace

std::optional<EvolutionAccount> ChooseEvolutionAccount(const std::vector<EvolutionAccount>& accounts) {
    // By what Evolution itself says of an account first: an account whose store can be opened, then
    // one whose identity names its Sent folder (the account the user set up to send from, not the
    // local folders Evolution writes at every start), then one with mail in its Inbox, then the one
    // written last.
    struct Rank {
        bool opens = false;
        bool sends = false;
        bool mail = false;
        std::filesystem::file_time_type written;
        auto Key() const { return std::tuple(opens, sends, mail, written); }
    };
    const EvolutionAccount* best = nullptr;
    Rank bestRank;
    for (const EvolutionAccount& account : accounts) {
        Rank rank;
        const std::optional<std::int64_t> messages = InboxMessages(account);
        rank.opens = messages.has_value();
        rank.sends = account.sent.has_value();
        rank.mail = messages.value_or(0) > 0;
        rank.written = LastWritten(account.database);
        if (best == nullptr || rank.Key() > bestRank.Key()) {
            best = &account;
            bestRank = rank;
        }
    }
    if (best == nullptr || !bestRank.opens) {
        return std::nullopt;
    }
    return *best;
}

std::optional<EvolutionAccount> ResolveEvolutionLocation(const std::string& location, const EvolutionPaths& paths,
                                                         std::string& error) {
    const std::filesystem::path asPath(location);
    std::optional<std::filesystem::path> database;
    if (IsRegularFile(asPath / "folders.db")) {
        database = asPath / "folders.db";
    } else if (IsRegularFile(asPath) && asPath.filename() == "folders.db") {
        database = asPath;
    }
    std::string passedOver;
    const std::vector<EvolutionAccount> accounts = ReadEvolutionAccounts(paths, &passedOver);
    for (const EvolutionAccount& account : accounts) {
        // A database named directly is still the account's, with the Sent folder its identity names.
        std::error_code ec;
        if ((database && std::filesystem::equivalent(*database, account.database, ec)) ||
            (!database && (account.uid == location || account.displayName == location))) {
            return account;
        }
    }
    if (database) {
        EvolutionAccount account;
        account.uid = database->parent_path().filename().string();
        account.displayName = account.uid;
        account.database = *database;
        return account;
    }
    error =
        "no Evolution account or folders.db '" + location + "' (accounts are read from " + paths.sources.string() + ")";
    if (!passedOver.empty()) {
        error += "; " + passedOver.substr(0, passedOver.size() - 1);
    }
    return std::nullopt;
}

} // namespace mailstore
