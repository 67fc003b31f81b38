// Finding the user's default mail store the way their mail system names it: the MAILDIR variable,
// ~/Maildir, the mail clients' stores (Thunderbird, KMail) with the most recently used one first,
// then the MAIL variable.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mailstore {

// Where the environment comes from, so tests can give a fake HOME and variables.
struct Environment {
    std::function<std::optional<std::string>(const char*)> get;
};

// The process environment (getenv).
Environment SystemEnvironment();

// What the discovery found: the folders to open and how they are stored.
struct FoundStore {
    enum class Kind {
        MaildirRoot,    // a whole Maildir: Inbox and a Sent folder found inside it
        MaildirFolders, // two maildir folders named directly (Thunderbird's maildir store)
        MboxFiles,      // an Inbox mbox file and a Sent mbox file
    };
    Kind kind = Kind::MaildirRoot;
    std::filesystem::path inbox; // MaildirRoot: the root; else the Inbox folder or file
    std::filesystem::path sent;  // empty: no Sent folder
    std::string origin;          // which rule found it ("MAILDIR", "~/Maildir", "thunderbird", "kmail", "MAIL")
    // Thunderbird: a folder without local messages is read from its summary (.msf).
    bool summaries = false;
};

// The first store of the discovery order, or nothing: MAILDIR, ~/Maildir, then the mail clients'
// stores (FindClientStores), the most recently used one first, then MAIL.
std::optional<FoundStore> FindDefaultStore(const Environment& environment);

// The stores mail clients keep under a home folder, in a fixed order: Thunderbird's default profile
// (classic, snap and flatpak locations), KMail's local folders ($XDG_DATA_HOME/local-mail).
std::vector<FoundStore> FindClientStores(const Environment& environment, const std::filesystem::path& home);

// When a store was last used, by its files: the newest modification time of its Inbox and Sent
// folders (an mbox file, a maildir folder with its cur/ and new/, a Thunderbird folder's summary).
// Nothing when none of them can be seen.
std::optional<std::filesystem::file_time_type> LastUsed(const FoundStore& found);

// Of several stores, the most recently used one (the first of those used last); nothing when empty.
std::optional<FoundStore> MostRecentlyUsed(const std::vector<FoundStore>& stores);

// The places FindDefaultStore looks at, in its order, one line each as the user would look them up
// ("MAILDIR (not set)", "~/Maildir (/home/ann/Maildir)", ...). A new store kind adds its line here.
std::vector<std::string> DescribeDefaultSearch(const Environment& environment);

// The default account's Inbox and Sent of a Thunderbird profile folder, or nothing.
std::optional<FoundStore> FindThunderbirdStore(const std::filesystem::path& profileDir);

// Opens what the discovery found; null when it cannot be opened.
std::unique_ptr<Store> OpenFoundStore(const FoundStore& found);

// Opens an explicitly named store; null when it cannot be opened.
std::unique_ptr<Store> OpenStoreAt(const StoreLocation& location);

// FindDefaultStore then OpenFoundStore.
std::unique_ptr<Store> OpenDefaultStore(const Environment& environment);

} // namespace mailstore
