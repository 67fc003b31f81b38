// SPDX-License-Identifier: GPL-3.0-or-later
// The store of the local formats: an Inbox and a Sent folder, each opened afresh by an opener of its
// format, one summary cache named for both. The mbox and MH stores and the folder pairs of a mail
// client's configuration (FolderPair.h) are all this store, told apart by how they open their folders
// and what they say of themselves.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace mailstore {

// Opens the folder at `path`, its summary cache named by `cacheKey`; null when it cannot be opened.
using FolderOpener =
    std::function<std::unique_ptr<Folder>(const std::filesystem::path& path, const std::filesystem::path& cacheKey)>;

// A store showing itself as `info`. OpenInbox opens `inbox` with `openInbox`, OpenSentItems `sent` with
// `openSent` (null without a Sent folder: `sent` empty).
std::unique_ptr<Store> MakeTwoFolderStore(StoreInfo info, std::filesystem::path inbox, std::filesystem::path sent,
                                          std::filesystem::path cacheKey, FolderOpener openInbox,
                                          FolderOpener openSent);

} // namespace mailstore
