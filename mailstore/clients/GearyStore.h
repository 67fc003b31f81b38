// SPDX-License-Identifier: GPL-3.0-or-later
// Geary's account database (~/.local/share/geary/ACCOUNT/geary.db): its folder table names the
// folders and their IMAP attributes, the message-location table says which message lies in which
// folder, and the message table keeps each message's From, To, Date, header block and the server's
// arrival time (the IMAP internal date). A row is dated by its header block (topmost Received:, else
// Date:), the internal date only where the block gives neither. The Inbox is the top-level INBOX; the Sent folder is
// the one the server marks \Sent (RFC 6154), else the folder whose name is a Sent name.
#pragma once

#include "mailstore/MailSource.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailstore {

// The newest schema (PRAGMA user_version) this reader knows; a newer database is refused by name.
constexpr std::int64_t kGearySchemaVersion = 30;
// The oldest with every column read here (internaldate_time_t came with 12).
constexpr std::int64_t kGearyOldestSchemaVersion = 12;

struct GearyFolder {
    std::int64_t id = 0;
    std::string path; // names from the top joined with "/"
};

struct GearyLayout {
    std::optional<GearyFolder> inbox;
    std::optional<GearyFolder> sent;
    // Every folder whose parent chain is whole, by id, with the IMAP attributes Geary keeps.
    std::vector<std::pair<GearyFolder, std::string>> folders;
};

// What an account's geary.ini says of the user and the account's special folders: the addresses it
// sends as ([Account] sender_mailboxes; [AccountInformation] primary_email and alternate_emails of
// older Geary) and the Drafts, Trash and Junk folders ([Folders] drafts_folder, trash_folder,
// junk_folder, or the older names), each a folder path joined with "/".
struct GearySettings {
    std::vector<std::string> addresses;
    std::vector<std::string> leftOut;
};
GearySettings ParseGearySettings(std::string_view text);

// The geary.ini of the account whose database is `database`: in `configHome`/geary/ACCOUNT/, else
// beside the database (older Geary); empty when neither is there.
std::filesystem::path GearySettingsFile(const std::filesystem::path& database, const std::filesystem::path& configHome);

// The Inbox and Sent folder of a Geary database; false with a one-line reason when it cannot be read
// (not a database, corrupt, locked past the wait, a schema this reader does not know).
bool ReadGearyLayout(const std::filesystem::path& database, GearyLayout& layout, std::string& error);

// `location` is a geary.db file, an account folder holding one, or Geary's data folder (the account
// whose database was written last). The database file, or nothing.
std::optional<std::filesystem::path> FindGearyDatabase(const std::filesystem::path& location);

// A store over a Geary database; null with a reason when it cannot be read or has no Inbox. It lists
// every folder of the database but those the account's settings (`settingsFile`, a geary.ini; empty:
// none) or the server's marks (\Drafts, \Trash, \Junk, Gmail's \Spam) give a left-out role, and else
// those a left-out name names (IsLeftOutFolderName), with their subfolders; OwnAddresses are the
// settings' addresses.
std::unique_ptr<Store> OpenGearyStore(const std::filesystem::path& database, std::string& error,
                                      const std::filesystem::path& settingsFile = {});

} // namespace mailstore
