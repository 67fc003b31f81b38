// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's account settings: the key files in ~/.config/evolution/sources/, one per source (a
// mail account, its identity with the submission part naming the Sent folder, a transport), and the
// "folder://STORE/PATH" names it gives folders. Pure functions on the file text, so they can be fuzzed.
#pragma once

#include "mailstore/clients/KeyFile.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailstore {

// What one .source file says, as far as finding mail goes.
struct EvolutionSource {
    std::string uid; // the file name without ".source"
    std::string displayName;
    std::string parent;
    bool enabled = true;
    bool mailAccount = false;    // has [Mail Account]
    std::string backend;         // [Mail Account] BackendName: imapx, pop, maildir, mbox, none, ...
    std::string identityUid;     // [Mail Account] IdentityUid
    bool mailIdentity = false;   // has [Mail Identity]
    std::string sentFolder;      // [Mail Submission] SentFolder (a folder:// name)
    bool useSentFolder = true;   // [Mail Submission] UseSentFolder
    std::string address;         // [Mail Identity] Address
    std::string aliases;         // [Mail Identity] Aliases: an address list
    std::string draftsFolder;    // [Mail Composition] DraftsFolder (a folder:// name)
    std::string templatesFolder; // [Mail Composition] TemplatesFolder (a folder:// name)
    // The backend's own Trash and Junk folders ([Imapx Backend] and the like: RealTrashPath,
    // RealJunkPath), a full name in the account's store, where UseRealTrashPath/UseRealJunkPath is on.
    std::string realTrashPath;
    std::string realJunkPath;
};

EvolutionSource ParseEvolutionSource(std::string_view uid, std::string_view text);

// The addresses an identity sends as: its Address, then those of its Aliases, each once, in their
// order (UTF-8).
std::vector<std::string> EvolutionIdentityAddresses(const EvolutionSource& identity);

// "folder://STORE/PATH" split into the store's source uid and the folder's full name (percent escapes
// decoded); nothing for anything else.
struct EvolutionFolderName {
    std::string store;
    std::string folder;
};
std::optional<EvolutionFolderName> ParseEvolutionFolderUri(std::string_view uri);

} // namespace mailstore
