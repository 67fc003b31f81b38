// Finding the user's default mail store the way their mail system names it: the MAILDIR variable,
// ~/Maildir, the default Thunderbird profile's default account, then the MAIL variable.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    std::string origin;          // which rule found it ("MAILDIR", "~/Maildir", "thunderbird", "MAIL")
};

// The first store of the discovery order, or nothing.
std::optional<FoundStore> FindDefaultStore(const Environment& environment);

// The default account's Inbox and Sent of a Thunderbird profile folder, or nothing.
std::optional<FoundStore> FindThunderbirdStore(const std::filesystem::path& profileDir);

// Opens what the discovery found; null when it cannot be opened.
std::unique_ptr<Store> OpenFoundStore(const FoundStore& found);

// Opens an explicitly named store; null when it cannot be opened.
std::unique_ptr<Store> OpenStoreAt(const StoreLocation& location);

// FindDefaultStore then OpenFoundStore.
std::unique_ptr<Store> OpenDefaultStore(const Environment& environment);

} // namespace mailstore
