// SPDX-License-Identifier: GPL-3.0-or-later
// The store mutt's or neomutt's configuration names: its spoolfile is the Inbox, its record the Sent
// folder, each read by its own format (Maildir, MH or mbox), mutt's defaults filling in what the file
// leaves alone ($MAIL or $MAILDIR for the spool, ~/sent for the record, ~/Mail for `+`). Each program
// reads only the first of its configuration files that exists, in its own order (neomutt's list holds
// mutt's files too, in another order); neomutt's choice comes first when it is a file mutt never reads
// (named neomuttrc or under a neomutt folder), since who wrote one uses neomutt, else mutt's.
#pragma once

#include "mailstore/DiscoveryContext.h"
#include "mailstore/clients/MuttConfig.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mailstore {

struct MuttConfigFile {
    const char* program; // who reads it: "neomutt's", "mutt's", "neomutt's and mutt's"
    std::filesystem::path path;
    MuttReader reader; // how it is read where the two differ
};

// The configuration files read, in order: neomutt's (the first that exists of $XDG_CONFIG_HOME/neomutt/
// neomuttrc and muttrc, $XDG_CONFIG_HOME/mutt/neomuttrc and muttrc, ~/.neomutt/neomuttrc and muttrc,
// ~/.mutt/neomuttrc and muttrc, ~/.neomuttrc, ~/.muttrc) when only neomutt reads it, mutt's (the first
// of ~/.muttrc, ~/.mutt/muttrc, $XDG_CONFIG_HOME/mutt/muttrc), then neomutt's when mutt reads it too.
std::vector<MuttConfigFile> FindMuttConfigFiles(const DiscoveryContext& context);

// The folders a configuration names, mutt's defaults applied; an empty path where the value is not a
// local path (an IMAP URL, a relative path, a value not read). `named` is false when the file names none
// of folder, spoolfile and record itself: it then leads to no store.
struct MuttFolders {
    bool named = false;
    std::string folder;
    std::string inbox;
    std::string sent;
};
MuttFolders ResolveMuttFolders(const MuttConfig& config, const DiscoveryContext& context);

// The store of the first configuration file whose Inbox or Sent folder is there (Kind::FolderPair,
// origin: the file), or nothing.
std::optional<FoundStore> FindMuttStore(const DiscoveryContext& context);

// What was read: each configuration file with the folders it names and what they are on disk, or the
// files looked for.
void MuttPlaces(const DiscoveryContext& context, std::vector<std::string>& places);

} // namespace mailstore
