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

// A store of the two folders (either may be empty or missing: then it has none) found in `location`,
// shown as `kind` ("mutt folders"). Null when neither folder can be read.
std::unique_ptr<Store> OpenFolderPairStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                           const std::filesystem::path& location, std::string kind);

} // namespace mailstore
