// SPDX-License-Identifier: GPL-3.0-or-later
// The stores a user may choose from, as the desktop program's store chooser lists them: the one the
// setting file names and every store the discovery order finds (each mail client's, not only the one
// used last), each with its kind, place, Inbox and Sent folder, when it was last used and, where it
// cannot be used, why; and a folder the user picked, checked before it is saved.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/StoreDiscovery.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mailstore {

struct StoreCandidate {
    std::string kind;            // as the user knows it: "Maildir", "MH", "mbox", "Evolution account ..."
    std::string where;           // the store in the --store syntax where it has one
    std::string origin;          // how it was found: the discovery rule, or the setting file's path
    std::filesystem::path inbox; // empty: no Inbox found
    std::filesystem::path sent;  // empty: no Sent folder found
    std::optional<std::filesystem::file_time_type> lastUsed;
    std::optional<StoreLocation> location; // what the setting file holds when this one is chosen; none:
                                           // it cannot be named there (found by the discovery only)
    std::string problem;                   // it cannot be used: why; empty when it opened
    bool chosen = false;                   // a store a run would read now (several: each of them)
    // Whether the store lists every folder of mail (Store::ListFolders), as its opened store said;
    // nothing where it was not opened (an IMAP account is not connected to here).
    std::optional<bool> listsFolders;
    // The same of the store `location` opens where that is another one than the store found (mutt's two
    // mbox files named as mbox:INBOX,SENT, without the folders mutt's settings name), and the store
    // that lists them as --store names it (StoreInfo::everyFolderStore); nothing: as listsFolders.
    std::optional<bool> namedListsFolders;
    std::string everyFolderStore;
};

// The location that names what the discovery found, for the setting file; nothing where the
// --store syntax has no form for it (mutt's folders of two formats, Dovecot's dbox).
std::optional<StoreLocation> LocationOfFoundStore(const FoundStore& found);

// Every store the setting file and the discovery order name, in that order (each location of the
// setting, then a store found by two rules once), each opened to see that it can be used and whether it
// lists its folders; an IMAP account is not connected to (its problem stays empty). The stores a run
// would read are marked chosen. Any thread; may take a while
// (each store is opened), so not the window's.
std::vector<StoreCandidate> ListStoreCandidates(const Environment& environment);

// A folder the user picked: a Maildir, an MH mail root or a folder of mbox files, in that order of
// trying, opened as the run would open it. The candidate's problem says why it is none of them.
StoreCandidate CheckStoreFolder(const std::filesystem::path& folder);

} // namespace mailstore
