// SPDX-License-Identifier: GPL-3.0-or-later
// What a discovery rule and the store setting look at: the environment (so tests can give a fake HOME
// and variables), the home folder, the small settings files of other programs, and the store a rule
// gives when it finds one. Below the discovery, so a store kind's own rules need not see the order.
#pragma once

#include "mailstore/local/FolderPair.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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

// HOME, else the home folder of the account the process runs as; nothing when neither is known.
std::optional<std::filesystem::path> HomeDirectory(const Environment& environment);

// What the discovery found: the folders to open and how they are stored.
struct FoundStore {
    enum class Kind {
        MaildirRoot,    // a whole Maildir: Inbox and a Sent folder found inside it
        MaildirFolders, // two maildir folders named directly (Thunderbird's maildir store)
        MboxFiles,      // an Inbox mbox file and a Sent mbox file
        MboxTree,       // a folder of mbox files (root): its Inbox and Sent files
        Evolution,      // an Evolution account: `inbox` is the folders.db holding its Inbox
        Geary,          // a Geary account: `inbox` is its geary.db
        MhFolders,      // an Inbox and a Sent MH folder (root: the MH mail root)
        DovecotDbox,    // Dovecot's sdbox or mdbox store (root): recognised, not read
        FolderPair,     // an Inbox and a Sent folder named one by one (mutt's spoolfile and record), each a
                        // maildir folder, an MH folder or an mbox file (root: where they were named)
    };
    Kind kind = Kind::MaildirRoot;
    std::filesystem::path inbox; // MaildirRoot: the root; else the Inbox folder or file
    std::filesystem::path sent;  // empty: no Sent folder
    std::string origin;          // the rule that found it, as DiscoveryOrder names it, or the client ("kmail")
    // Thunderbird: a folder without local messages is read from its summary (.msf).
    bool summaries = false;
    std::filesystem::path root = {}; // MboxTree: the folder the files were found in
    // FolderPair: every folder of mail the client's settings name, and the user's addresses they name.
    FolderPairListing listing = {};
    // MhFolders: the home folder whose settings (Claws Mail's, Sylpheed's, nmh's) tell every folder of
    // the mailbox and the user's addresses; empty: the user's own.
    std::filesystem::path home = {};
    // KMail's local folders (a MaildirRoot of origin "kmail"): its identities file (emailidentities).
    std::filesystem::path identities = {};
    friend bool operator==(const FoundStore&, const FoundStore&) = default;
};

// A settings file of another program, read whole; false when it is missing, unreadable or larger than
// `limit` (any such file is smaller).
bool ReadSmallFile(const std::filesystem::path& path, std::string& bytes, std::uintmax_t limit = 1024 * 1024);

// What a discovery rule may look at.
// A store that a variable, a setting or the discovery named but that cannot be used, and why, for the
// run to tell: what ("MAILDIR (~/NoSuch)", "maildir:~/Mail (~/Maildir)") and why ("no such folder").
struct SkippedStore {
    std::string what;
    std::string why;
    friend bool operator==(const SkippedStore&, const SkippedStore&) = default;
};

struct DiscoveryContext {
    const Environment& environment;
    std::optional<std::filesystem::path> home;
    // Where a rule notes a store it found named but could not use (null: nowhere).
    std::vector<SkippedStore>* skipped = nullptr;
};

} // namespace mailstore
