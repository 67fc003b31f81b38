// Finding and opening the default store, in the order the user's mail system gives: MAILDIR,
// ~/Maildir, the mail clients' stores (the default Thunderbird profile in its classic, snap and
// flatpak locations, KMail's local folders), the most recently used first, then MAIL.
#include "mailstore/StoreDiscovery.h"

#include "mailstore/MaildirStore.h"
#include "mailstore/MboxStore.h"
#include "mailstore/ThunderbirdProfile.h"
#include "mailstore/ThunderbirdSummary.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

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

// HOME, else the home folder of the account the process runs as.
std::optional<std::filesystem::path> HomeOf(const Environment& environment) {
    if (auto home = NonEmpty(environment, "HOME")) {
        return home;
    }
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

// The Thunderbird data folders of a home, in the order they are searched: classic, snap, flatpak.
constexpr const char* kThunderbirdDataDirs[] = {".thunderbird", "snap/thunderbird/common/.thunderbird",
                                                ".var/app/org.mozilla.Thunderbird/.thunderbird"};

std::optional<FoundStore> MaildirAt(const std::filesystem::path& root, const char* origin) {
    if (!FindMaildirLayout(root)) {
        return std::nullopt;
    }
    return FoundStore{FoundStore::Kind::MaildirRoot, root, {}, origin};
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

} // namespace

Environment SystemEnvironment() {
    return Environment{[](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    }};
}

std::optional<FoundStore> FindThunderbirdStore(const std::filesystem::path& profileDir) {
    const std::optional<ThunderbirdAccount> account = ReadDefaultAccount(profileDir);
    if (!account) {
        return std::nullopt;
    }
    FoundStore found;
    found.origin = "thunderbird";
    found.inbox = account->inbox;
    found.summaries = true;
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
    if (auto found = MaildirAt(dataHome / "local-mail", "kmail")) {
        stores.push_back(std::move(*found));
    }
    return stores;
}

std::optional<std::filesystem::file_time_type> LastUsed(const FoundStore& found) {
    std::optional<FileTime> newest;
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

std::optional<FoundStore> FindDefaultStore(const Environment& environment) {
    if (const auto maildir = NonEmpty(environment, "MAILDIR")) {
        if (auto found = MaildirAt(*maildir, "MAILDIR")) {
            return found;
        }
    }
    const std::optional<std::filesystem::path> home = HomeOf(environment);
    if (home) {
        if (auto found = MaildirAt(*home / "Maildir", "~/Maildir")) {
            return found;
        }
        if (auto found = MostRecentlyUsed(FindClientStores(environment, *home))) {
            return found;
        }
    }
    if (const auto mail = NonEmpty(environment, "MAIL")) {
        // A mailbox, not a whole store: its Inbox only.
        if (IsMaildirFolder(*mail)) {
            return FoundStore{FoundStore::Kind::MaildirFolders, *mail, {}, "MAIL"};
        }
        if (IsRegularFile(*mail)) {
            return FoundStore{FoundStore::Kind::MboxFiles, *mail, {}, "MAIL"};
        }
    }
    return std::nullopt;
}

std::vector<std::string> DescribeDefaultSearch(const Environment& environment) {
    const auto variable = [&](const char* name) {
        const std::optional<std::filesystem::path> value = NonEmpty(environment, name);
        return std::string(name) + (value ? " (" + value->string() + ")" : " (not set)");
    };
    std::vector<std::string> places;
    places.push_back(variable("MAILDIR"));
    const std::optional<std::filesystem::path> home = HomeOf(environment);
    if (home) {
        places.push_back("~/Maildir (" + (*home / "Maildir").string() + ")");
        std::string profiles = "the default Thunderbird profile in";
        const char* separator = " ";
        for (const char* dataDir : kThunderbirdDataDirs) {
            profiles += separator + (*home / dataDir).string();
            separator = ", ";
        }
        places.push_back(profiles);
        const std::filesystem::path dataHome = NonEmpty(environment, "XDG_DATA_HOME").value_or(*home / ".local/share");
        places.push_back("KMail's local folders in " + (dataHome / "local-mail").string());
    } else {
        places.emplace_back("~/Maildir and the mail clients' folders (no home folder)");
    }
    places.push_back(variable("MAIL"));
    return places;
}

std::unique_ptr<Store> OpenFoundStore(const FoundStore& found) {
    std::unique_ptr<Store> store;
    if (found.summaries && found.kind != FoundStore::Kind::MaildirRoot) {
        store = OpenThunderbirdFolderStore(found.inbox, found.sent, found.kind == FoundStore::Kind::MaildirFolders);
        if (store) {
            store->SetOrigin(found.origin);
        }
        return store;
    }
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        store = OpenMaildirStore(found.inbox);
        break;
    case FoundStore::Kind::MaildirFolders:
        store = OpenMaildirFolderStore(found.inbox, found.sent);
        break;
    case FoundStore::Kind::MboxFiles:
        store = OpenMboxStore(found.inbox, found.sent);
        break;
    }
    if (store) {
        store->SetOrigin(found.origin);
    }
    return store;
}

std::unique_ptr<Store> OpenStoreAt(const StoreLocation& location) {
    switch (location.kind) {
    case StoreLocation::Kind::Maildir:
        return OpenMaildirStore(location.root);
    case StoreLocation::Kind::Mbox:
        return OpenMboxStore(location.root, location.sent);
    case StoreLocation::Kind::Thunderbird: {
        // A profile folder, or a Thunderbird data folder whose default profile is meant.
        std::filesystem::path profile = location.root;
        if (!IsRegularFile(profile / "prefs.js") && IsRegularFile(profile / "profiles.ini")) {
            if (const auto found = FindDefaultProfile(profile)) {
                profile = *found;
            }
        }
        const std::optional<FoundStore> found = FindThunderbirdStore(profile);
        return found ? OpenFoundStore(*found) : nullptr;
    }
    }
    return nullptr;
}

std::unique_ptr<Store> OpenDefaultStore(const Environment& environment) {
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    if (!found) {
        return nullptr;
    }
    return OpenFoundStore(*found);
}

} // namespace mailstore
