// SPDX-License-Identifier: GPL-3.0-or-later
// A store of an Inbox and a Sent folder named one by one, as a mail client's configuration names them
// (mutt's spoolfile and record): each is a maildir folder, an MH folder or an mbox file, whichever it is
// on disk, and the two need not be alike (an mbox spool and a Maildir record are common).
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mailstore {

enum class FolderFormat { Maildir, Mh, Mbox };

// The format of the folder at `path`: a maildir folder (cur/ or new/), an MH folder, an mbox file
// (empty or starting with a "From " line). A directory without any entry but dot files is an empty MH
// folder (it has no messages in any format); another directory, a missing path or another file (an
// MMDF file) is nothing.
std::optional<FolderFormat> FindFolderFormat(const std::filesystem::path& path);

// "Maildir", "MH" or "mbox".
const char* FolderFormatName(FolderFormat format);

// The folder at `path` opened by its format; null when it has none.
std::unique_ptr<Folder> OpenFolderByFormat(const std::filesystem::path& path, const std::filesystem::path& store);

// Every folder of mail as a client's settings name it besides its Inbox and Sent folder: the folders
// beneath each of `trees` (mutt's $folder, alpine's folder collection), those named one by one, never
// one of `leftOut` (its postponed messages, its trash) or beneath it, and the user's own addresses.
struct FolderPairListing {
    bool listed = false; // the client's settings were read for them: false, the store lists no folders
    std::vector<std::filesystem::path> trees;
    std::vector<std::filesystem::path> folders;
    std::vector<std::filesystem::path> leftOut;
    std::vector<std::string> ownAddresses;
    friend bool operator==(const FolderPairListing&, const FolderPairListing&) = default;
};

// The folders of the listing but `skip` (the Inbox, the Sent folder and its archives), each of them a
// maildir folder (with its Maildir++ ".A.B" folders and plain subfolders), an MH folder (with its
// subfolders) or an mbox file, up to eight levels beneath a tree, named by their path from the tree
// with "/"; those IsLeftOutFolderName names, at any level, left out with all beneath them. False when a
// tree that is there cannot be read.
bool ListPairFolders(const FolderPairListing& listing, const std::vector<std::filesystem::path>& skip,
                     std::vector<FolderEntry>& others);

// A store of the two folders (either may be empty or missing: then it has none) found in `location`,
// shown as `kind` ("mutt folders"). Null when neither folder can be read. With a listing whose `listed`
// is set it lists every folder of it (Store::ListFolders), each opened by its format.
std::unique_ptr<Store> OpenFolderPairStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                           const std::filesystem::path& location, std::string kind,
                                           const FolderPairListing& listing = {});

} // namespace mailstore
