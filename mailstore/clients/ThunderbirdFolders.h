// SPDX-License-Identifier: GPL-3.0-or-later
// The folder tree of a Thunderbird account for a count of every folder: each folder of mail under the
// account's server folder (mbox files or maildir folders, subfolders in "NAME.sbd" directories, an
// IMAP folder without offline copies by its summary alone), those Thunderbird marks as Trash, Drafts,
// Outbox, Templates or Junk left out with all beneath them, and virtual folders (saved searches, which
// hold no messages of their own) never read. The marks are Thunderbird's folder flags as its folder
// cache keeps them (folderCache.json; a profile last opened by an older Thunderbird has the Mork
// panacea.dat instead), else as the folder's summary keeps them in its folder-info row; a folder whose
// flags neither tells is judged by its name. The parsers are pure functions on the file text, so they
// can be fuzzed.
#pragma once

#include "mailstore/MailSource.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// Thunderbird's folder flags (nsMsgFolderFlags) that a count of every folder looks at.
namespace tbflag {
constexpr std::uint32_t kVirtual = 0x20;
constexpr std::uint32_t kTrash = 0x100;
constexpr std::uint32_t kSent = 0x200;
constexpr std::uint32_t kDrafts = 0x400;
constexpr std::uint32_t kQueue = 0x800; // the Outbox ("Unsent Messages")
constexpr std::uint32_t kInbox = 0x1000;
constexpr std::uint32_t kArchive = 0x4000;
constexpr std::uint32_t kTemplates = 0x400000;
constexpr std::uint32_t kImapNoselect = 0x1000000; // an IMAP folder that holds only folders
constexpr std::uint32_t kJunk = 0x40000000;
} // namespace tbflag

// The flags of a folder left out with every folder beneath it.
constexpr std::uint32_t kLeftOutFolderFlags =
    tbflag::kVirtual | tbflag::kTrash | tbflag::kDrafts | tbflag::kQueue | tbflag::kTemplates | tbflag::kJunk;

// folderCache.json: the flags of each folder by the path of its summary as Thunderbird wrote it.
// Entries without a whole-number "flags" are passed over; nothing when the text is not a JSON object.
std::optional<std::map<std::string, std::uint32_t, std::less<>>> ParseFolderCacheJson(std::string_view text);

// panacea.dat, the folder cache in Mork that folderCache.json replaced: the flags (hexadecimal) of each
// row of its folder table by the row's "key", the path of the folder's summary. Rows without a key or
// without flags in hexadecimal are passed over; nothing when the text is not Mork.
std::optional<std::map<std::string, std::uint32_t, std::less<>>> ParsePanaceaDat(std::string_view text);

// The folder URIs of virtualFolders.dat (its "uri=" lines), as written.
std::vector<std::string> ParseVirtualFolderUris(std::string_view text);

// Where a Thunderbird account's folders are and how its flags are found.
struct ThunderbirdFolderTree {
    std::filesystem::path serverDir;  // the account's server folder
    bool maildir = false;             // maildir folders, not mbox files
    std::filesystem::path profileDir; // holds the folder cache; may be empty
    // The account's virtual folders (virtualFolders.dat's URIs of this server, as paths in its folder).
    std::vector<std::filesystem::path> virtualFolders;
    // The folders read whatever their flags (the account's Inbox and Sent folder): their summaries,
    // which may be the largest of all, are not read for their flags.
    std::vector<std::filesystem::path> readAnyway;
};

// Every folder of mail of the tree but those left out, in the tree's order (a folder before its
// subfolders), named with "/" between the levels. False when the server folder cannot be read.
bool ListThunderbirdFolders(const ThunderbirdFolderTree& tree, std::vector<FolderEntry>& folders);

// The store of an account's Inbox and Sent folder (OpenThunderbirdFolderStore) that also lists every
// folder of `tree` (each read as that store reads its two, its summary cache theirs) and gives
// `identities` as the user's own addresses. Null when the Inbox cannot be opened.
std::unique_ptr<Store> OpenThunderbirdAccountStore(const std::filesystem::path& inbox,
                                                   const std::filesystem::path& sent, bool maildir,
                                                   ThunderbirdFolderTree tree, std::vector<std::string> identities);

} // namespace mailstore
