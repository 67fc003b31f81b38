// SPDX-License-Identifier: GPL-3.0-or-later
// MH folders, as nmh, mutt and neomutt (mbox_type=MH), Claws Mail and Sylpheed keep them: a directory
// whose messages are files named by their number. .mh_sequences, Claws' .claws_mark and .claws_cache,
// and every other file are not messages and are left alone. Rows are in number order; a message's
// delivery time follows the Maildir rules (Received:, then Date:), the file's modification time last.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/local/ListedStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// The message number a file name stands for: decimal digits without a leading zero, 1 to 4294967295;
// nothing for any other name.
std::optional<std::uint32_t> MhMessageNumber(std::string_view name);

// The message numbers among a folder's file names, ascending (pure; for tests and fuzzing).
std::vector<std::uint32_t> MhMessageNumbers(const std::vector<std::string_view>& names);

// True when `dir` is a directory that is no maildir folder and holds .mh_sequences or a message file.
bool IsMhFolder(const std::filesystem::path& dir);

// The folder of one MH directory; null when it is no directory. `store` names the summary cache its
// rows are kept in (empty: none).
std::unique_ptr<Folder> OpenMhFolder(const std::filesystem::path& dir, const std::filesystem::path& store = {});

struct MhLayout {
    std::filesystem::path inbox;
    std::filesystem::path sent; // empty: none
};

// The Inbox and Sent folder of an MH mail root: the Inbox is `inboxName` beneath it (nmh's and Claws'
// "inbox"), the Sent folder the subfolder with a Sent name of the Maildir name list ("sent" is Claws'
// default). Nothing when there is no such Inbox.
std::optional<MhLayout> FindMhLayout(const std::filesystem::path& root, std::string_view inboxName = "inbox");

// A store of two MH folders (sent may be empty); null when the inbox is no directory.
std::unique_ptr<Store> OpenMhStore(const std::filesystem::path& inbox, const std::filesystem::path& sent);

// Every MH folder beneath the mail root `root`, subfolders (subdirectories) included, named by their
// path beneath it ("archive/2024"), in name order. Hidden directories, symbolic links and maildir
// folders are none. A folder whose name is left out (IsLeftOutFolderName, and "queue": Claws Mail's
// and Sylpheed's mail waiting to be sent) or whose path is one of `leftOut`, and every folder beneath
// it, is not listed, nor are `inbox` and `sent`, which the store reads already. False when the root
// cannot be listed.
bool ListMhFolders(const std::filesystem::path& root, const std::vector<std::filesystem::path>& leftOut,
                   const std::filesystem::path& inbox, const std::filesystem::path& sent,
                   std::vector<FolderEntry>& folders);

// The store of two MH folders with every folder `lister` gives listed beside them, each opened as an
// MH folder whose rows are kept in the Inbox's summary cache, and `ownAddresses` as the user's.
std::unique_ptr<Store> OpenMhStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                   FolderLister lister, std::vector<std::string> ownAddresses);

} // namespace mailstore
