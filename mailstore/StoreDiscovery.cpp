// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the store of a run: the named location, the setting file, or the discovery order, whose
// rules are listed in kDiscoveryOrder below.
#include "mailstore/StoreDiscovery.h"

#include "mailstore/PathProblem.h"

#include "mailstore/StoreProblem.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/clients/AlpineStore.h"
#include "mailstore/clients/BalsaConfig.h"
#include "mailstore/clients/ClawsConfig.h"
#include "mailstore/clients/EvolutionStore.h"
#include "mailstore/clients/GearyStore.h"
#include "mailstore/clients/KMailStore.h"
#include "mailstore/clients/MuttStore.h"
#include "mailstore/clients/ThunderbirdFolders.h"
#include "mailstore/clients/ThunderbirdProfile.h"
#include "mailstore/clients/ThunderbirdSummary.h"
#include "mailstore/imap/ImapStore.h"
#include "mailstore/local/FolderPair.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"
#include "mailstore/local/MhProfile.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace mailstore {

namespace {

bool IsRegularFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::filesystem::path> NonEmpty(const Environment& environment, const char* name) {
    if (!environment.get) {
        return std::nullopt;
    }
    std::optional<std::string> value = environment.get(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(*value);
}

// The Thunderbird data folders of a home, in the order they are searched: classic, snap, flatpak.
constexpr const char* kThunderbirdDataDirs[] = {".thunderbird", "snap/thunderbird/common/.thunderbird",
                                                ".var/app/org.mozilla.Thunderbird/.thunderbird"};

// Claws Mail's and Sylpheed's configuration folders in the home folder, with the name each client's
// store is known by.
struct ClawsClient {
    const char* configDir;
    const char* origin;
    const char* shownName;
};
constexpr ClawsClient kClawsClients[] = {{".claws-mail", "claws-mail", "Claws Mail"},
                                         {".sylpheed-2.0", "sylpheed", "Sylpheed"}};

// The MH folders of a Claws Mail or Sylpheed configuration: folderlist.xml names the mailboxes,
// accountrc the default account's own Inbox and Sent folder.
std::optional<FoundStore> FindClawsStore(const std::filesystem::path& home, const ClawsClient& client) {
    const std::filesystem::path config = home / client.configDir;
    std::string folderList;
    std::string accounts;
    std::string error;
    // A folder list holds a line of attributes per folder: a few MiB even for thousands of folders.
    if (!ReadSmallFile(config / "folderlist.xml", folderList, 16 * 1024 * 1024)) {
        return std::nullopt;
    }
    const std::optional<std::vector<ClawsMailbox>> mailboxes = ParseClawsFolderList(folderList, error);
    if (!mailboxes) {
        return std::nullopt;
    }
    ReadSmallFile(config / "accountrc", accounts); // without accounts the mailboxes' own folders count
    const std::optional<ClawsLayout> layout = ResolveClawsLayout(*mailboxes, ParseClawsAccounts(accounts));
    if (!layout) {
        return std::nullopt;
    }
    const auto inHome = [&](const std::string& path) {
        const std::filesystem::path named(path);
        return named.is_absolute() ? named : home / named;
    };
    std::error_code ec;
    FoundStore found{FoundStore::Kind::MhFolders, inHome(layout->inbox), {}, client.origin};
    if (!std::filesystem::is_directory(found.inbox, ec)) {
        return std::nullopt;
    }
    if (!layout->sent.empty() && std::filesystem::is_directory(inHome(layout->sent), ec)) {
        found.sent = inHome(layout->sent);
    }
    found.root = inHome(layout->root);
    found.home = home;
    return found;
}

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    const std::filesystem::path left = std::filesystem::weakly_canonical(a, ec);
    if (ec) {
        return false;
    }
    const std::filesystem::path right = std::filesystem::weakly_canonical(b, ec);
    return !ec && left == right;
}

// The store of the MH mailbox at `root` with every folder its client's folder list names, when a Claws
// Mail or Sylpheed configuration in the home folder lists that mailbox: the roles, spam folders and
// the accounts' own drafts, queue and trash folders its settings give, and every account's address as the user's, since
// the mailbox holds the mail of all the accounts that fetch into it and a message from any of them is the user's own.
// Null otherwise.
std::unique_ptr<Store> OpenClawsMailbox(const std::filesystem::path& home, const std::filesystem::path& root,
                                        const std::filesystem::path& inbox, const std::filesystem::path& sent) {
    const auto inHome = [&](const std::string& path) {
        const std::filesystem::path named(path);
        return named.is_absolute() ? named : home / named;
    };
    for (const ClawsClient& client : kClawsClients) {
        const std::filesystem::path config = home / client.configDir;
        std::string folderList;
        std::string error;
        if (!ReadSmallFile(config / "folderlist.xml", folderList, 16 * 1024 * 1024)) {
            continue;
        }
        const std::optional<std::vector<ClawsMailbox>> mailboxes = ParseClawsFolderList(folderList, error);
        if (!mailboxes) {
            continue;
        }
        const auto mailbox = std::find_if(mailboxes->begin(), mailboxes->end(), [&](const ClawsMailbox& candidate) {
            return candidate.type == "mh" && !candidate.path.empty() && SameFolder(inHome(candidate.path), root);
        });
        if (mailbox == mailboxes->end()) {
            continue;
        }
        std::string accounts;
        std::string settings;
        ReadSmallFile(config / "accountrc", accounts);
        ReadSmallFile(config / "clawsrc", settings); // Sylpheed marks its junk folder in the folder list
        std::vector<std::string> addresses;
        std::vector<std::string> leftOut = ParseClawsSpamFolders(settings);
        for (const ClawsAccount& account : ParseClawsAccounts(accounts)) {
            if (!account.address.empty() &&
                std::find(addresses.begin(), addresses.end(), account.address) == addresses.end()) {
                addresses.push_back(account.address);
            }
            leftOut.insert(leftOut.end(), account.leftOutFolders.begin(), account.leftOutFolders.end());
        }
        std::vector<FolderEntry> listed;
        for (const ClawsFolder& folder : ClawsMailFolders(*mailbox, leftOut)) {
            listed.push_back(FolderEntry{folder.name, inHome(folder.path), false});
        }
        const auto lister = [listed, inbox, sent](std::vector<FolderEntry>& others) {
            others.clear();
            for (const FolderEntry& entry : listed) {
                std::error_code ec;
                const std::filesystem::path normal = entry.path.lexically_normal();
                if (std::filesystem::is_directory(entry.path, ec) && normal != inbox.lexically_normal() &&
                    (sent.empty() || normal != sent.lexically_normal())) {
                    others.push_back(entry);
                }
            }
            return true;
        };
        return OpenMhStore(inbox, sent, lister, std::move(addresses));
    }
    return nullptr;
}

// The store of the MH mail root `root` with every folder of it listed: by its client's folder list
// when one names it, else its subdirectories; when nmh's profile has this root for its Path, without
// the folders it names for drafts and removed mail, and with the addresses it names as the user's.
std::unique_ptr<Store> OpenMhRoot(const std::filesystem::path& root, const std::filesystem::path& inbox,
                                  const std::filesystem::path& sent, const std::filesystem::path& settingsHome) {
    const std::optional<std::filesystem::path> home =
        settingsHome.empty() ? HomeDirectory(SystemEnvironment()) : std::optional(settingsHome);
    if (home) {
        if (std::unique_ptr<Store> store = OpenClawsMailbox(*home, root, inbox, sent)) {
            return store;
        }
    }
    std::vector<std::filesystem::path> leftOut;
    std::vector<std::string> addresses;
    std::string bytes;
    if (home && ReadSmallFile(*home / ".mh_profile", bytes)) {
        const MhProfile profile = ParseMhProfile(bytes);
        const std::filesystem::path path(profile.path);
        if (!profile.path.empty() && SameFolder(path.is_absolute() ? path : *home / path, root)) {
            for (const std::string& folder : profile.leftOut) {
                const std::filesystem::path named(folder.front() == '+' ? folder.substr(1) : folder);
                leftOut.push_back(named.is_absolute() ? named : root / named);
            }
            addresses = profile.addresses;
        }
    }
    return OpenMhStore(
        inbox, sent,
        [root, leftOut, inbox, sent](std::vector<FolderEntry>& others) {
            return ListMhFolders(root, leftOut, inbox, sent, others);
        },
        std::move(addresses));
}

std::optional<FoundStore> MaildirAt(const std::filesystem::path& root) {
    if (!FindMaildirLayout(root)) {
        return std::nullopt;
    }
    return FoundStore{FoundStore::Kind::MaildirRoot, root, {}, {}};
}

using FileTime = std::filesystem::file_time_type;

void NoteTime(const std::filesystem::path& path, std::optional<FileTime>& newest) {
    std::error_code ec;
    const FileTime time = std::filesystem::last_write_time(path, ec);
    if (!ec && (!newest || time > *newest)) {
        newest = time;
    }
}

// A folder's own time and, for a maildir folder, those of cur/ and new/, which change with every
// message delivered or moved.
void NoteFolder(const std::filesystem::path& folder, bool summary, std::optional<FileTime>& newest) {
    if (folder.empty()) {
        return;
    }
    NoteTime(folder, newest);
    NoteTime(folder / "cur", newest);
    NoteTime(folder / "new", newest);
    if (summary) {
        NoteTime(SummaryPathOf(folder), newest);
    }
}

std::string Variable(const Environment& environment, const char* name) {
    return NonEmpty(environment, name).value_or(std::filesystem::path()).string();
}

EvolutionPaths EvolutionPathsOf(const Environment& environment, const std::filesystem::path& home) {
    return MakeEvolutionPaths(home, Variable(environment, "XDG_CONFIG_HOME"), Variable(environment, "XDG_CACHE_HOME"),
                              Variable(environment, "XDG_DATA_HOME"));
}

// A Thunderbird folder as it will be read: the folder, or its summary where it has no local messages.
std::string ThunderbirdSource(const std::filesystem::path& folder, bool maildir) {
    if (!HasLocalMessages(folder, maildir) && std::filesystem::exists(SummaryPathOf(folder))) {
        return SummaryPathOf(folder).string() + " (summary)";
    }
    return folder.string();
}

// ---- the rules of the discovery order ----------------------------------------------------------------

// Why a Maildir named by a variable or a rule is none: the path's own problem, else no Inbox in it.
std::string MaildirProblem(const std::filesystem::path& root) {
    std::string problem = PathProblem(root, PathShape::Maildir);
    return problem.empty() ? std::string("no Inbox found in it") : problem;
}

void Skip(const DiscoveryContext& context, std::string what, std::string why) {
    if (context.skipped != nullptr) {
        context.skipped->push_back({std::move(what), std::move(why)});
    }
}

// MAILDIR names the user's Maildir: one that is not there is passed over, and said to be.
std::optional<FoundStore> FindMaildirVariable(const DiscoveryContext& context) {
    const auto maildir = NonEmpty(context.environment, "MAILDIR");
    if (!maildir) {
        return std::nullopt;
    }
    std::optional<FoundStore> found = MaildirAt(*maildir);
    if (!found) {
        Skip(context, "MAILDIR (" + ShownPath(*maildir, context.home) + ")", MaildirProblem(*maildir));
    }
    return found;
}

// ~/Maildir that is there but is no Maildir is said to be; one that is not there is not.
std::optional<FoundStore> FindHomeMaildir(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    const std::filesystem::path root = *context.home / "Maildir";
    std::optional<FoundStore> found = MaildirAt(root);
    if (!found && PathProblem(root, PathShape::Folder) != "no such folder") {
        Skip(context, "~/Maildir", MaildirProblem(root));
    }
    return found;
}

// The stores of the mail clients; the one used last wins.
std::optional<FoundStore> FindMailClientStore(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    return MostRecentlyUsed(FindClientStores(context.environment, *context.home));
}

// Dovecot's and mutt's folders of mbox files; the Inbox may be the MAIL spool.
std::optional<FoundStore> FindMboxTree(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    const std::filesystem::path spool = NonEmpty(context.environment, "MAIL").value_or("");
    for (const char* name : {"mail", "Mail"}) {
        const std::filesystem::path dir = *context.home / name;
        if (const std::optional<MboxTreeLayout> layout = FindMboxTreeLayout(dir, spool)) {
            FoundStore found{FoundStore::Kind::MboxTree, layout->inbox, layout->sent, {}};
            found.root = dir;
            return found;
        }
    }
    return std::nullopt;
}

void MboxTreePlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (context.home) {
        places.push_back("folders of mbox files in " + (*context.home / "mail").string() + ", " +
                         (*context.home / "Mail").string());
    }
}

std::optional<FoundStore> MhStoreAt(const std::filesystem::path& root, std::string_view inboxName) {
    const std::optional<MhLayout> layout = FindMhLayout(root, inboxName.empty() ? "inbox" : inboxName);
    if (!layout) {
        return std::nullopt;
    }
    FoundStore found{FoundStore::Kind::MhFolders, layout->inbox, layout->sent, {}};
    found.root = root;
    return found;
}

std::optional<FoundStore> MhStoreIn(const std::filesystem::path& home, const std::filesystem::path& root,
                                    std::string_view inboxName) {
    std::optional<FoundStore> found = MhStoreAt(root, inboxName);
    if (found) {
        found->home = home;
    }
    return found;
}

// nmh's profile names the mail root (Path:) and the Inbox folder (Inbox:).
std::optional<FoundStore> FindNmhStore(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    std::string bytes;
    if (!ReadSmallFile(*context.home / ".mh_profile", bytes)) {
        return std::nullopt;
    }
    const MhProfile profile = ParseMhProfile(bytes);
    if (profile.path.empty()) {
        return std::nullopt;
    }
    const std::filesystem::path path(profile.path);
    return MhStoreIn(*context.home, path.is_absolute() ? path : *context.home / path, profile.inbox);
}

void NmhPlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (context.home) {
        places.push_back("nmh's profile " + (*context.home / ".mh_profile").string());
    }
}

// Claws Mail's, Sylpheed's and mutt's default MH root.
std::optional<FoundStore> FindMhMail(const DiscoveryContext& context) {
    if (!context.home || !IsMhFolder(*context.home / "Mail" / "inbox")) {
        return std::nullopt;
    }
    return MhStoreIn(*context.home, *context.home / "Mail", "inbox");
}

void MhMailPlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (context.home) {
        places.push_back("MH folders in " + (*context.home / "Mail").string());
    }
}

// Dovecot's own formats: sdbox keeps a file per message under mailboxes/NAME/dbox-Mails/, mdbox many
// per file under storage/. Their files are not mail files, so the store is named and not read.
std::optional<FoundStore> FindDovecotDbox(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    for (const char* name : {"dbox", "mdbox", "sdbox"}) {
        const std::filesystem::path dir = *context.home / name;
        std::error_code ec;
        if (std::filesystem::is_directory(dir / "mailboxes", ec) &&
            (std::filesystem::is_directory(dir / "storage", ec) ||
             std::filesystem::is_directory(dir / "mailboxes" / "INBOX" / "dbox-Mails", ec))) {
            FoundStore found{FoundStore::Kind::DovecotDbox, {}, {}, {}};
            found.root = dir;
            return found;
        }
    }
    return std::nullopt;
}

void DovecotDboxPlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (context.home) {
        places.push_back("Dovecot sdbox or mdbox stores in " + (*context.home / "dbox").string() + ", " +
                         (*context.home / "mdbox").string() + ", " + (*context.home / "sdbox").string());
    }
}

// A mailbox, not a whole store: its Inbox only.
std::optional<FoundStore> FindMailVariable(const DiscoveryContext& context) {
    const auto mail = NonEmpty(context.environment, "MAIL");
    if (!mail) {
        return std::nullopt;
    }
    if (IsMaildirFolder(*mail)) {
        return FoundStore{FoundStore::Kind::MaildirFolders, *mail, {}, {}};
    }
    if (IsRegularFile(*mail)) {
        return FoundStore{FoundStore::Kind::MboxFiles, *mail, {}, {}};
    }
    return std::nullopt;
}

// ---- where each rule looks, one line a place, for telling the user that no store was found ----------

std::string VariablePlace(const DiscoveryContext& context, const char* name) {
    const std::optional<std::filesystem::path> value = NonEmpty(context.environment, name);
    return std::string(name) + (value ? " (" + ShownPath(*value, context.home) + ")" : " (not set)");
}

// A place that is there is not shown with a problem; one that is not says why.
std::string WithProblem(std::string place, const std::string& problem) {
    return problem.empty() ? place : place + ": " + problem;
}

void MaildirVariablePlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    const std::optional<std::filesystem::path> value = NonEmpty(context.environment, "MAILDIR");
    places.push_back(WithProblem(VariablePlace(context, "MAILDIR"),
                                 value && !MaildirAt(*value) ? MaildirProblem(*value) : std::string()));
}

void HomeMaildirPlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (!context.home) {
        places.emplace_back("~/Maildir (no home folder)");
        return;
    }
    const std::filesystem::path root = *context.home / "Maildir";
    // A home without ~/Maildir is the common case, not a problem to tell.
    const std::string problem = MaildirAt(root) ? std::string() : MaildirProblem(root);
    places.push_back(WithProblem("~/Maildir (" + root.string() + ")", problem == "no such folder" ? "" : problem));
}

void MailClientPlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (!context.home) {
        places.emplace_back("the mail clients' folders (no home folder)");
        return;
    }
    std::string profiles = "the default Thunderbird profile in";
    const char* separator = " ";
    for (const char* dataDir : kThunderbirdDataDirs) {
        profiles += separator + (*context.home / dataDir).string();
        separator = ", ";
    }
    places.push_back(profiles);
    for (const char* dataDir : kThunderbirdDataDirs) {
        std::string error;
        if (const auto profile = FindDefaultProfile(*context.home / dataDir);
            profile && !FindThunderbirdStore(*profile, &error) && !error.empty()) {
            places.push_back("the Thunderbird profile " + profile->string() + ": " + error);
        }
    }
    const std::filesystem::path dataHome =
        NonEmpty(context.environment, "XDG_DATA_HOME").value_or(*context.home / ".local/share");
    places.push_back("KMail's local folders in " + (dataHome / "local-mail").string());
    // KMail keeps the mail of its IMAP accounts in Akonadi's database, which is not read: say so to
    // the user who has nothing else, rather than let "no mail store" look like a fault.
    std::error_code ec;
    if (std::filesystem::is_directory(dataHome / "akonadi", ec) && !MaildirAt(dataHome / "local-mail")) {
        places.push_back("KMail's IMAP mail in Akonadi's database (" + (dataHome / "akonadi").string() +
                         "): not read; KMail's local folders are");
    }
    places.push_back("Evolution's accounts in " +
                     EvolutionPathsOf(context.environment, *context.home).sources.string());
    places.push_back("Geary's accounts in " + (dataHome / "geary").string());
    for (const ClawsClient& client : kClawsClients) {
        places.push_back(std::string(client.shownName) + "'s folder list in " +
                         (*context.home / client.configDir / "folderlist.xml").string());
    }
    places.push_back("Balsa's settings in " + (*context.home / ".balsa" / "config").string());
}

void MailVariablePlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    const std::optional<std::filesystem::path> value = NonEmpty(context.environment, "MAIL");
    std::string problem;
    if (value && !IsMaildirFolder(*value) && !IsRegularFile(*value)) {
        problem = PathProblem(*value, PathShape::File);
        problem = problem.empty() ? std::string("neither an mbox file nor a maildir folder") : problem;
    }
    places.push_back(WithProblem(VariablePlace(context, "MAIL"), problem));
}

// The discovery order. A new store kind adds its rule here, at the place it deserves: stores the user
// named in a setting of their own come first, then the stores of mail clients, then folders found by
// their shape, and last the MAIL spool, which holds an Inbox only.
constexpr StoreDiscoverer kDiscoveryOrder[] = {
    {"MAILDIR", &FindMaildirVariable, &MaildirVariablePlaces},
    {"~/Maildir", &FindHomeMaildir, &HomeMaildirPlaces},
    {"the mail client used last (Thunderbird's default profile, KMail's local folders, Evolution's and Geary's "
     "accounts, Claws Mail's and Sylpheed's folder lists, Balsa's settings)",
     &FindMailClientStore, &MailClientPlaces},
    {"neomutt's or mutt's configuration (neomuttrc, muttrc)", &FindMuttStore, &MuttPlaces},
    {"alpine's ~/.pinerc", &FindAlpineStore, &AlpinePlaces},
    {"nmh's ~/.mh_profile", &FindNmhStore, &NmhPlaces},
    {"~/mail or ~/Mail (mbox files)", &FindMboxTree, &MboxTreePlaces},
    {"~/Mail (MH folders)", &FindMhMail, &MhMailPlaces},
    {"Dovecot sdbox or mdbox (~/dbox, ~/mdbox, ~/sdbox)", &FindDovecotDbox, &DovecotDboxPlaces},
    {"MAIL", &FindMailVariable, &MailVariablePlaces},
};

} // namespace

std::optional<FoundStore> FindThunderbirdStore(const std::filesystem::path& profileDir, std::string* error) {
    const std::optional<ThunderbirdAccount> account = ReadDefaultAccount(profileDir, error);
    if (!account) {
        return std::nullopt;
    }
    FoundStore found;
    found.origin = "thunderbird";
    found.inbox = account->inbox;
    found.summaries = true;
    found.root = profileDir;
    found.kind = account->maildirStore ? FoundStore::Kind::MaildirFolders : FoundStore::Kind::MboxFiles;
    // A folder is there with its local messages or, for an IMAP folder without offline copies, with
    // its summary alone.
    const auto present = [&](const std::filesystem::path& folder) {
        return (account->maildirStore ? IsMaildirFolder(folder) : IsRegularFile(folder)) ||
               IsRegularFile(SummaryPathOf(folder));
    };
    if (!present(account->inbox)) {
        return std::nullopt;
    }
    if (present(account->sent)) {
        found.sent = account->sent;
    }
    return found;
}

std::vector<FoundStore> FindClientStores(const Environment& environment, const std::filesystem::path& home) {
    std::vector<FoundStore> stores;
    for (const char* dataDir : kThunderbirdDataDirs) {
        if (const auto profile = FindDefaultProfile(home / dataDir)) {
            if (auto found = FindThunderbirdStore(*profile)) {
                stores.push_back(std::move(*found));
            }
        }
    }
    // KMail keeps its local folders as a Maildir whose Inbox is inbox/ and whose Sent folder is
    // sent-mail/; its IMAP cache lives in Akonadi's database, which is not read.
    const std::filesystem::path dataHome = NonEmpty(environment, "XDG_DATA_HOME").value_or(home / ".local/share");
    if (auto found = MaildirAt(dataHome / "local-mail")) {
        found->origin = "kmail";
        found->identities = NonEmpty(environment, "XDG_CONFIG_HOME").value_or(home / ".config") / "emailidentities";
        stores.push_back(std::move(*found));
    }
    // Evolution's own choice among its accounts, so that the local folders it writes at every start
    // do not stand for an account that holds the mail.
    if (const auto account = ChooseEvolutionAccount(ReadEvolutionAccounts(EvolutionPathsOf(environment, home)))) {
        stores.push_back(FoundStore{FoundStore::Kind::Evolution, account->database, {}, "evolution"});
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dataHome / "geary", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (IsRegularFile(it->path() / "geary.db")) {
            stores.push_back(FoundStore{FoundStore::Kind::Geary, it->path() / "geary.db", {}, "geary"});
        }
    }
    for (const ClawsClient& client : kClawsClients) {
        if (auto found = FindClawsStore(home, client)) {
            stores.push_back(std::move(*found));
        }
    }
    if (auto found = FindBalsaStore(home)) {
        stores.push_back(std::move(*found));
    }
    return stores;
}

std::optional<std::filesystem::file_time_type> LastUsed(const FoundStore& found) {
    std::optional<FileTime> newest;
    if (found.kind == FoundStore::Kind::Evolution || found.kind == FoundStore::Kind::Geary) {
        // SQLite writes the journal or write-ahead log first, the database itself later.
        for (const char* suffix : {"", "-wal", "-journal"}) {
            NoteTime(found.inbox.string() + suffix, newest);
        }
        return newest;
    }
    if (found.kind == FoundStore::Kind::MaildirRoot) {
        if (const std::optional<MaildirLayout> layout = FindMaildirLayout(found.inbox)) {
            NoteFolder(layout->inbox, false, newest);
            NoteFolder(layout->sent, false, newest);
        }
        return newest;
    }
    NoteFolder(found.inbox, found.summaries, newest);
    NoteFolder(found.sent, found.summaries, newest);
    return newest;
}

std::optional<FoundStore> MostRecentlyUsed(const std::vector<FoundStore>& stores) {
    const FoundStore* best = nullptr;
    std::optional<FileTime> bestTime;
    for (const FoundStore& store : stores) {
        const std::optional<FileTime> time = LastUsed(store);
        if (best == nullptr || (time && (!bestTime || *time > *bestTime))) {
            best = &store;
            bestTime = time;
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

std::span<const StoreDiscoverer> DiscoveryOrder() {
    return kDiscoveryOrder;
}

std::string DiscoveryOrderText() {
    std::string text;
    for (const StoreDiscoverer& discoverer : kDiscoveryOrder) {
        text += (text.empty() ? "" : ", ") + std::string(discoverer.rule);
    }
    return text;
}

namespace {

std::optional<FoundStore> FindFirstStore(const Environment& environment, std::vector<SkippedStore>* skipped) {
    const DiscoveryContext context{environment, HomeDirectory(environment), skipped};
    for (const StoreDiscoverer& discoverer : kDiscoveryOrder) {
        if (std::optional<FoundStore> found = discoverer.find(context)) {
            if (found->origin.empty()) {
                found->origin = discoverer.rule;
            }
            return found;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<FoundStore> FindDefaultStore(const Environment& environment) {
    return FindFirstStore(environment, nullptr);
}

std::vector<std::string> DescribeDefaultSearch(const Environment& environment) {
    const DiscoveryContext context{environment, HomeDirectory(environment)};
    std::vector<std::string> places;
    for (const StoreDiscoverer& discoverer : kDiscoveryOrder) {
        discoverer.where(context, places);
    }
    return places;
}

std::string DescribeFoundStore(const FoundStore& found) {
    if (found.summaries && found.kind != FoundStore::Kind::MaildirRoot) {
        const bool maildir = found.kind == FoundStore::Kind::MaildirFolders;
        return "thunderbird folders " + ThunderbirdSource(found.inbox, maildir) +
               (found.sent.empty() ? "" : " and " + ThunderbirdSource(found.sent, maildir));
    }
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        return "maildir:" + found.inbox.string();
    case FoundStore::Kind::MboxFiles:
        return "mbox:" + found.inbox.string() + (found.sent.empty() ? "" : "," + found.sent.string());
    case FoundStore::Kind::MaildirFolders:
        return "maildir folders " + found.inbox.string() + (found.sent.empty() ? "" : " and " + found.sent.string());
    case FoundStore::Kind::MboxTree:
        return "mbox-dir:" + found.root.string();
    case FoundStore::Kind::Evolution:
        return "evolution:" + found.inbox.parent_path().string();
    case FoundStore::Kind::Geary:
        return "geary:" + found.inbox.parent_path().string();
    case FoundStore::Kind::DovecotDbox:
        return "Dovecot dbox " + found.root.string();
    case FoundStore::Kind::FolderPair:
        return "folders in " + found.root.string() + " (" +
               (found.inbox.empty() ? "no Inbox" : "Inbox " + found.inbox.string()) +
               (found.sent.empty() ? ", no Sent folder)" : ", Sent " + found.sent.string() + ")");
    case FoundStore::Kind::MhFolders:
        return "mh:" + found.root.string() + " (Inbox " + found.inbox.string() +
               (found.sent.empty() ? ", no Sent folder)" : ", Sent " + found.sent.string() + ")");
    }
    return found.inbox.string();
}

namespace {

std::unique_ptr<Store> OpenFoundStoreQuietly(const FoundStore& found);
std::unique_ptr<Store> OpenStoreAtQuietly(const StoreLocation& location);

// Why a store whose opener gave nothing and noted nothing cannot be used: its folder's or file's own
// problem where it has one.
std::string FolderProblem(const std::filesystem::path& inbox, PathShape shape) {
    std::string problem = inbox.empty() ? std::string() : PathProblem(inbox, shape);
    return problem.empty() ? std::string("it cannot be opened") : problem;
}

std::string FoundStoreProblem(const FoundStore& found) {
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        return MaildirProblem(found.inbox);
    case FoundStore::Kind::MaildirFolders:
        return FolderProblem(found.inbox, PathShape::Maildir);
    case FoundStore::Kind::MboxFiles:
    case FoundStore::Kind::Evolution:
    case FoundStore::Kind::Geary:
        return FolderProblem(found.inbox, PathShape::File);
    case FoundStore::Kind::MboxTree:
    case FoundStore::Kind::MhFolders:
    case FoundStore::Kind::FolderPair:
        return FolderProblem(found.root.empty() ? found.inbox : found.root, PathShape::Folder);
    case FoundStore::Kind::DovecotDbox:
        break;
    }
    return "it cannot be opened";
}

std::string LocationProblem(const StoreLocation& location) {
    switch (location.kind) {
    case StoreLocation::Kind::Maildir:
        return MaildirProblem(location.root);
    case StoreLocation::Kind::Mbox:
        return FolderProblem(location.root, PathShape::File);
    case StoreLocation::Kind::Mh: {
        const std::string problem = PathProblem(location.root, PathShape::Folder);
        return problem.empty() ? std::string("no inbox folder in it") : problem;
    }
    case StoreLocation::Kind::MboxDir: {
        const std::string problem = PathProblem(location.root, PathShape::Folder);
        return problem.empty() ? std::string("no inbox file in it") : problem;
    }
    case StoreLocation::Kind::Thunderbird:
    case StoreLocation::Kind::Evolution:
    case StoreLocation::Kind::Geary:
        return FolderProblem(location.root, PathShape::Folder);
    case StoreLocation::Kind::Imap:
        break;
    }
    return "it cannot be opened";
}

// Notes why, unless the opener did.
void NoteUnusable(std::string why) {
    if (!PeekStoreProblem()) {
        NoteStoreProblem({StoreProblem::Kind::Unusable, std::move(why)});
    }
}

} // namespace

std::unique_ptr<Store> OpenFoundStore(const FoundStore& found) {
    std::unique_ptr<Store> store = OpenFoundStoreQuietly(found);
    if (!store && found.kind != FoundStore::Kind::DovecotDbox) {
        NoteUnusable(FoundStoreProblem(found));
    }
    return store;
}

namespace {

std::unique_ptr<Store> OpenFoundStoreQuietly(const FoundStore& found) {
    std::unique_ptr<Store> store;
    if (found.summaries && found.kind != FoundStore::Kind::MaildirRoot) {
        const bool maildir = found.kind == FoundStore::Kind::MaildirFolders;
        // The profile's account gives the folders and identities of a count of every folder; a store
        // found otherwise (or whose profile changed since) reads its Inbox and Sent folder only.
        const std::optional<ThunderbirdAccount> account =
            found.root.empty() ? std::nullopt : ReadDefaultAccount(found.root);
        if (account && account->inbox == found.inbox && account->maildirStore == maildir) {
            store = OpenThunderbirdAccountStore(
                found.inbox, found.sent, maildir,
                ThunderbirdFolderTree{account->folderRoot, maildir, found.root, account->virtualFolders, {}},
                account->identities);
        } else {
            store = OpenThunderbirdFolderStore(found.inbox, found.sent, maildir);
        }
        if (store) {
            store->SetOrigin(found.origin);
        }
        return store;
    }
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        // KMail's local folders keep their subfolders in .NAME.directory and its identities apart.
        store = found.origin == "kmail" ? OpenKMailStore(found.inbox, found.identities) : OpenMaildirStore(found.inbox);
        break;
    case FoundStore::Kind::MaildirFolders:
        store = OpenMaildirFolderStore(found.inbox, found.sent);
        break;
    case FoundStore::Kind::MboxFiles:
        store = OpenMboxStore(found.inbox, found.sent);
        break;
    case FoundStore::Kind::MboxTree:
        store = OpenMboxStore(found.inbox, found.sent, found.root);
        break;
    case FoundStore::Kind::Evolution:
    case FoundStore::Kind::Geary: {
        StoreLocation location;
        location.kind =
            found.kind == FoundStore::Kind::Evolution ? StoreLocation::Kind::Evolution : StoreLocation::Kind::Geary;
        location.root = found.inbox;
        store = OpenStoreAtQuietly(location);
        break;
    }
    case FoundStore::Kind::MhFolders:
        store = OpenMhRoot(found.root.empty() ? found.inbox.parent_path() : found.root, found.inbox, found.sent,
                           found.home);
        break;
    case FoundStore::Kind::FolderPair:
        store = OpenFolderPairStore(found.inbox, found.sent, found.root, "mail folders", found.listing);
        break;
    case FoundStore::Kind::DovecotDbox:
        break;
    }
    if (store) {
        store->SetOrigin(found.origin);
    }
    return store;
}

} // namespace

std::unique_ptr<Store> OpenStoreAt(const StoreLocation& location) {
    std::unique_ptr<Store> store = OpenStoreAtQuietly(location);
    if (!store && location.kind != StoreLocation::Kind::Imap) {
        NoteUnusable(LocationProblem(location));
    }
    return store;
}

namespace {

std::unique_ptr<Store> OpenStoreAtQuietly(const StoreLocation& location) {
    switch (location.kind) {
    case StoreLocation::Kind::Maildir: {
        // KMail's local folders named as a Maildir (as the store chooser writes them) are KMail's.
        const Environment environment = SystemEnvironment();
        if (const std::optional<std::filesystem::path> home = HomeDirectory(environment)) {
            std::error_code ec;
            const std::filesystem::path kmail =
                NonEmpty(environment, "XDG_DATA_HOME").value_or(*home / ".local/share") / "local-mail";
            if (std::filesystem::equivalent(location.root, kmail, ec)) {
                return OpenKMailStore(location.root,
                                      NonEmpty(environment, "XDG_CONFIG_HOME").value_or(*home / ".config") /
                                          "emailidentities");
            }
        }
        return OpenMaildirStore(location.root);
    }
    case StoreLocation::Kind::Mbox:
        return OpenMboxStore(location.root, location.sent);
    case StoreLocation::Kind::Mh: {
        const std::optional<MhLayout> layout = FindMhLayout(location.root);
        return layout ? OpenMhRoot(location.root, layout->inbox, layout->sent, {}) : nullptr;
    }
    case StoreLocation::Kind::MboxDir:
        return OpenMboxTreeStore(location.root, NonEmpty(SystemEnvironment(), "MAIL").value_or(""));
    case StoreLocation::Kind::Thunderbird: {
        // A profile folder, or a Thunderbird data folder whose default profile is meant.
        std::filesystem::path profile = location.root;
        if (!IsRegularFile(profile / "prefs.js") && IsRegularFile(profile / "profiles.ini")) {
            if (const auto found = FindDefaultProfile(profile)) {
                profile = *found;
            }
        }
        std::string error;
        const std::optional<FoundStore> found = FindThunderbirdStore(profile, &error);
        if (!found && !error.empty()) {
            NoteStoreProblem(
                {StoreProblem::Kind::Unusable, "the Thunderbird profile " + profile.string() + ": " + error});
        }
        return found ? OpenFoundStore(*found) : nullptr;
    }
    case StoreLocation::Kind::Evolution: {
        const Environment environment = SystemEnvironment();
        std::string error;
        const std::optional<EvolutionAccount> account = ResolveEvolutionLocation(
            location.root.string(), EvolutionPathsOf(environment, HomeDirectory(environment).value_or("/")), error);
        std::unique_ptr<Store> store = account ? OpenEvolutionStore(*account, error) : nullptr;
        if (!store && !error.empty()) {
            NoteUnusable(error);
        }
        return store;
    }
    case StoreLocation::Kind::Geary: {
        std::string error;
        const std::optional<std::filesystem::path> database = FindGearyDatabase(location.root);
        // The account's geary.ini names its special folders and the addresses it sends as.
        const Environment environment = SystemEnvironment();
        const std::optional<std::filesystem::path> home = HomeDirectory(environment);
        const std::filesystem::path configHome =
            NonEmpty(environment, "XDG_CONFIG_HOME").value_or(home ? *home / ".config" : std::filesystem::path());
        std::unique_ptr<Store> store =
            database ? OpenGearyStore(*database, error, GearySettingsFile(*database, configHome)) : nullptr;
        if (!store && !error.empty()) {
            NoteUnusable(error);
        }
        return store;
    }
    case StoreLocation::Kind::Imap:
        return OpenImapStore(location.imap);
    }
    return nullptr;
}

} // namespace

std::unique_ptr<Store> OpenDefaultStore(const Environment& environment) {
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    if (!found) {
        return nullptr;
    }
    return OpenFoundStore(*found);
}

namespace {

// ChooseStores' choice when the user named stores or wrote a setting that cannot be used; nothing
// when the discovery decides.
std::optional<std::vector<StoreChoice>> NamedChoices(const Environment& environment) {
    std::vector<StoreChoice> choices;
    if (std::vector<StoreLocation> named = CurrentStoreLocations(); !named.empty()) {
        for (StoreLocation& location : named) {
            StoreChoice& choice = choices.emplace_back();
            choice.named = DescribeStoreLocation(location) + " (--store)";
            choice.location = std::move(location);
            choice.origin = "--store";
        }
        return choices;
    }
    std::vector<StoreLocation> settings;
    std::vector<SettingLine> lines;
    std::string problem;
    switch (ReadStoreSettings(environment, settings, problem, &lines)) {
    case SettingState::Valid: {
        if (settings.empty()) {
            // A folders line alone: the store is the discovery's.
            break;
        }
        const std::filesystem::path path = StoreSettingPath(environment).value_or("setting");
        for (std::size_t i = 0; i < settings.size(); ++i) {
            StoreLocation& setting = settings[i];
            if (setting.kind == StoreLocation::Kind::Imap) {
                ApplyImapAccountOverrides(setting.imap);
            }
            StoreChoice& choice = choices.emplace_back();
            choice.location = std::move(setting);
            choice.origin = path.string();
            choice.named = lines[i].text + " (from " + ShownPath(path, HomeDirectory(environment)) + ", line " +
                           std::to_string(lines[i].number) + ")";
        }
        return choices;
    }
    case SettingState::Invalid: {
        // A setting the user wrote but that cannot be used: reading another store instead would hide it.
        // The way out is in the file (or the chooser that writes it), never in a variable it overrides.
        StoreChoice& choice = choices.emplace_back();
        choice.problem =
            "the store setting cannot be used: " + problem + "; correct the line shown, or choose another store";
        choice.settingProblem = true;
        return choices;
    }
    case SettingState::Absent:
        break;
    }
    return std::nullopt;
}

} // namespace

std::optional<StoreLocation> NamedStoreLocation(const Environment& environment) {
    std::optional<std::vector<StoreChoice>> named = NamedChoices(environment);
    if (!named) {
        return std::nullopt;
    }
    return std::move(named->front().location);
}

StoreChoice ChooseStore(const Environment& environment) {
    return std::move(ChooseStores(environment).front());
}

std::vector<StoreChoice> ChooseStores(const Environment& environment) {
    if (std::optional<std::vector<StoreChoice>> named = NamedChoices(environment)) {
        return std::move(*named);
    }
    std::vector<StoreChoice> choices(1);
    StoreChoice& choice = choices.front();
    choice.found = FindFirstStore(environment, &choice.skipped);
    if (choice.found) {
        choice.origin = choice.found->origin;
        if (choice.found->kind == FoundStore::Kind::DovecotDbox) {
            choice.problem = "Dovecot's sdbox/mdbox store " + choice.found->root.string() +
                             " is not read; make a Maildir copy of it with `doveadm backup -u USER "
                             "maildir:~/Maildir` (or dsync) and run again, or name another store";
            choice.found.reset();
        }
    }
    return choices;
}

std::unique_ptr<Store> OpenChosenStore(const StoreChoice& choice) {
    if (choice.location) {
        std::unique_ptr<Store> store = OpenStoreAt(*choice.location);
        if (store) {
            store->SetOrigin(choice.origin);
        }
        return store;
    }
    return choice.found ? OpenFoundStore(*choice.found) : nullptr;
}

std::unique_ptr<Store> OpenChosenStore(const StoreChoice& choice, const Environment& environment,
                                       std::vector<SkippedStore>& skipped) {
    skipped = choice.skipped;
    if (!choice.found) {
        std::unique_ptr<Store> store = OpenChosenStore(choice);
        const std::optional<StoreProblem> problem = store || choice.named.empty() ? std::nullopt : TakeStoreProblem();
        if (problem) {
            // Said with the line the user wrote, so that they know what to correct; a setting's fix is
            // in the file or the chooser, never in a variable the setting overrides.
            StoreProblem named = *problem;
            named.message = choice.named + ": " + problem->message +
                            (choice.origin == "--store" ? "" : "; correct that line, or choose another store");
            NoteStoreProblem(std::move(named));
        }
        return store;
    }
    // The discovery's stores in its order, each opened in turn: one that cannot be opened is passed
    // over (and said to be), not the end of the search.
    std::vector<SkippedStore> passed;
    const DiscoveryContext context{environment, HomeDirectory(environment), &passed};
    for (const StoreDiscoverer& discoverer : kDiscoveryOrder) {
        std::vector<FoundStore> candidates;
        if (discoverer.find == &FindMailClientStore) {
            // The mail clients' stores in the order of their use, the one used last first: when it
            // cannot be opened, the client used before it is next.
            if (context.home) {
                candidates = FindClientStores(environment, *context.home);
                std::stable_sort(candidates.begin(), candidates.end(), [](const FoundStore& a, const FoundStore& b) {
                    return LastUsed(a).value_or(FileTime::min()) > LastUsed(b).value_or(FileTime::min());
                });
            }
        } else if (std::optional<FoundStore> found = discoverer.find(context)) {
            candidates.push_back(std::move(*found));
        }
        for (FoundStore& found : candidates) {
            if (found.origin.empty()) {
                found.origin = discoverer.rule;
            }
            const std::string what = DescribeFoundStore(found) + " (" + found.origin + ")";
            if (found.kind == FoundStore::Kind::DovecotDbox) {
                passed.push_back({what, "Dovecot's own format is not read; make a Maildir copy with `doveadm backup "
                                        "-u USER maildir:~/Maildir`"});
                continue;
            }
            TakeStoreProblem();
            if (std::unique_ptr<Store> store = OpenFoundStore(found)) {
                skipped = std::move(passed);
                return store;
            }
            const std::optional<StoreProblem> problem = TakeStoreProblem();
            passed.push_back({what, problem ? problem->message : std::string("it cannot be opened")});
        }
    }
    skipped = std::move(passed);
    if (!skipped.empty()) {
        NoteStoreProblem({StoreProblem::Kind::Unusable, skipped.front().what + ": " + skipped.front().why});
    }
    return nullptr;
}

namespace {

std::mutex g_skippedLock;
std::vector<SkippedStore> g_lastSkipped;

} // namespace

std::vector<SkippedStore> LastSkippedStores() {
    const std::lock_guard lock(g_skippedLock);
    return g_lastSkipped;
}

std::vector<SkippedStore> TakeSkippedStores() {
    const std::lock_guard lock(g_skippedLock);
    return std::exchange(g_lastSkipped, {});
}

std::string DescribeChoice(const StoreChoice& choice) {
    if (!choice.problem.empty()) {
        return choice.problem;
    }
    if (choice.location) {
        return DescribeStoreLocation(*choice.location) + " (" + choice.origin + ")";
    }
    if (choice.found) {
        return DescribeFoundStore(*choice.found) + " (" + choice.origin + ")";
    }
    return "no mail store found (looked at " + DiscoveryOrderText() + ")";
}

std::unique_ptr<Store> OpenStore() {
    const Environment environment = SystemEnvironment();
    std::vector<SkippedStore> skipped;
    std::unique_ptr<Store> store = OpenChosenStore(ChooseStore(environment), environment, skipped);
    const std::lock_guard lock(g_skippedLock);
    g_lastSkipped = std::move(skipped);
    return store;
}

FolderScope ChosenFolderScope(const Environment& environment) {
    if (const std::optional<FolderScope> set = CurrentFolderScope()) {
        return *set;
    }
    std::vector<StoreLocation> settings;
    std::string problem;
    FolderScope scope = FolderScope::InboxAndSent;
    if (CurrentStoreLocations().empty() &&
        ReadStoreSettings(environment, settings, problem, nullptr, &scope) == SettingState::Valid) {
        return scope;
    }
    return FolderScope::InboxAndSent;
}

bool OpenStores(std::vector<std::unique_ptr<Store>>& stores, std::string& failed,
                std::optional<StoreLocation>* failedLocation) {
    stores.clear();
    const Environment environment = SystemEnvironment();
    const std::vector<StoreChoice> choices = ChooseStores(environment);
    for (std::size_t i = 0; i < choices.size(); ++i) {
        std::vector<SkippedStore> skipped;
        std::unique_ptr<Store> store = OpenChosenStore(choices[i], environment, skipped);
        if (i == 0) {
            const std::lock_guard lock(g_skippedLock);
            g_lastSkipped = std::move(skipped);
        }
        if (!store) {
            failed = choices[i].named.empty() ? DescribeChoice(choices[i]) : choices[i].named;
            if (failedLocation != nullptr) {
                *failedLocation = choices[i].location;
            }
            return false;
        }
        stores.push_back(std::move(store));
    }
    return true;
}

std::vector<std::string> DescribeStoreSearch() {
    const StoreChoice choice = ChooseStore(SystemEnvironment());
    if (choice.location) {
        return {DescribeStoreLocation(*choice.location) + " (" + choice.origin + ")"};
    }
    if (!choice.problem.empty()) {
        return {choice.problem};
    }
    return DescribeDefaultSearch(SystemEnvironment());
}

} // namespace mailstore
