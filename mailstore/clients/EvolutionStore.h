// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's mail: the summary databases (folders.db) it keeps for every store, one table per folder
// with a row per message (mail_from, mail_to, dsent, dreceived), and its accounts from the key files
// of ~/.config/evolution/sources/. An IMAP account's cache is ~/.cache/evolution/mail/ACCOUNT/folders.db,
// the local folders' is ~/.local/share/evolution/mail/local/folders.db. The Sent folder is the one the
// account's identity names (its submission part's SentFolder), which may lie in another store.
#pragma once

#include "mailstore/MailSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mailstore {

// The newest folder summary version (the "folders" table's version column) this reader knows.
constexpr double kCamelSummaryVersion = 14.0;

// Where Evolution keeps its files: the XDG folders, else their defaults under HOME.
struct EvolutionPaths {
    std::filesystem::path sources; // .../evolution/sources
    std::filesystem::path cache;   // .../evolution/mail (per-account caches)
    std::filesystem::path local;   // .../evolution/mail/local
};

// Evolution's folders for a home folder and the XDG variables (empty: unset).
EvolutionPaths MakeEvolutionPaths(const std::filesystem::path& home, const std::string& xdgConfigHome,
                                  const std::string& xdgCacheHome, const std::string& xdgDataHome);

// One folder of one summary database.
struct EvolutionFolder {
    std::filesystem::path database;
    std::string name; // the folder's full name, which is also its table's name
};

// A mail account as far as the analysis needs it.
struct EvolutionAccount {
    std::string uid;
    std::string displayName;
    std::string backend;
    std::filesystem::path database;      // where its Inbox lies
    std::optional<EvolutionFolder> sent; // as its identity names it; nothing when none is named
    // The addresses of its identities ([Mail Identity] Address and Aliases), UTF-8.
    std::vector<std::string> addresses;
    // Folders of `database` a count of every folder leaves out by their role: the identities' Drafts and
    // Templates folders, the backend's real Trash and Junk folders, and the folders the server marks
    // Trash, Junk, Drafts or Outbox in the account's store summary (.ev-store-summary).
    std::vector<std::string> leftOut;
};

// The enabled mail accounts whose Inbox this reader can find (IMAP caches and the local folders, to
// which POP and local delivery accounts deliver), in file-name order. `passedOver` gets the
// accounts passed over and why, one per line.
std::vector<EvolutionAccount> ReadEvolutionAccounts(const EvolutionPaths& paths, std::string* passedOver = nullptr);

// Of Evolution's accounts, the one a run reads: one whose store can be opened (it has an Inbox that can
// be read), then one whose identity names its Sent folder, then one with mail in its Inbox, then the one
// whose database was written last. Nothing when no account's store can be opened.
std::optional<EvolutionAccount> ChooseEvolutionAccount(const std::vector<EvolutionAccount>& accounts);

// The folder names of a summary database ("folders" table); false with a reason.
bool ListEvolutionFolders(const std::filesystem::path& database, std::vector<std::string>& names, std::string& error);

// The folder of one table; null with a reason when the database cannot be read, the folder is not in
// it, or its summary version is newer than kCamelSummaryVersion. `withIds`: its rows give Evolution's
// hash of their Message-ID as conversation id (SummaryQuery::idColumn).
std::unique_ptr<Folder> OpenEvolutionFolder(const EvolutionFolder& folder, std::string& error, bool withIds = false);

// A store over an account: its Inbox (INBOX, else Inbox) and the Sent folder its identity names, else
// the folder of its database with the best Sent name. Null with a reason when there is no Inbox.
// ListFolders gives every folder of its database but those of `leftOut` and those a left-out name
// (IsLeftOutFolderName) names, with what lies beneath them; those are read with their ids, so that a
// message met in two folders counts once. OwnAddresses: the account's addresses.
std::unique_ptr<Store> OpenEvolutionStore(const EvolutionAccount& account, std::string& error);

// `location` as `--store evolution:` takes it: an account (uid or display name) of `paths`, or a folder
// holding a folders.db (or the file itself). Nothing with a reason when neither.
std::optional<EvolutionAccount> ResolveEvolutionLocation(const std::string& location, const EvolutionPaths& paths,
                                                         std::string& error);

} // namespace mailstore
