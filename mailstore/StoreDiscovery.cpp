// Finding and opening the default store, in the order the user's mail system gives: MAILDIR,
// ~/Maildir, the default Thunderbird profile (classic, snap and flatpak locations), then MAIL.
#include "mailstore/StoreDiscovery.h"

#include "mailstore/MaildirStore.h"
#include "mailstore/MboxStore.h"
#include "mailstore/ThunderbirdProfile.h"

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

std::optional<FoundStore> MaildirAt(const std::filesystem::path& root, const char* origin) {
    if (!FindMaildirLayout(root)) {
        return std::nullopt;
    }
    return FoundStore{FoundStore::Kind::MaildirRoot, root, {}, origin};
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
    if (account->maildirStore) {
        found.kind = FoundStore::Kind::MaildirFolders;
        if (!IsMaildirFolder(account->inbox)) {
            return std::nullopt;
        }
        if (IsMaildirFolder(account->sent)) {
            found.sent = account->sent;
        }
    } else {
        found.kind = FoundStore::Kind::MboxFiles;
        if (!IsRegularFile(account->inbox)) {
            return std::nullopt;
        }
        if (IsRegularFile(account->sent)) {
            found.sent = account->sent;
        }
    }
    return found;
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
        for (const char* dataDir : {".thunderbird", "snap/thunderbird/common/.thunderbird",
                                    ".var/app/org.mozilla.Thunderbird/.thunderbird"}) {
            if (const auto profile = FindDefaultProfile(*home / dataDir)) {
                if (auto found = FindThunderbirdStore(*profile)) {
                    return found;
                }
            }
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

std::unique_ptr<Store> OpenFoundStore(const FoundStore& found) {
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        return OpenMaildirStore(found.inbox);
    case FoundStore::Kind::MaildirFolders:
        return OpenMaildirFolderStore(found.inbox, found.sent);
    case FoundStore::Kind::MboxFiles:
        return OpenMboxStore(found.inbox, found.sent);
    }
    return nullptr;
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
