// SPDX-License-Identifier: GPL-3.0-or-later
// Every folder of mail for a store kind whose own store reads an Inbox and a Sent folder only: the
// store as it is, with its other folders listed beside them and opened by the kind's own opener, and
// the user's addresses the kind's settings name.
#pragma once

#include "mailstore/MailSource.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mailstore {

// Lists the folders of mail besides the Inbox and the Sent folder, subfolders included, without Drafts,
// Trash, Junk or Spam, Outbox and Templates and the folders beneath them (by the kind's own marks where
// it has them, else IsLeftOutFolderName); false when they cannot be listed.
using FolderLister = std::function<bool(std::vector<FolderEntry>& others)>;
// Opens one folder the lister gave; null when it cannot be opened.
using ListedFolderOpener = std::function<std::unique_ptr<Folder>(const FolderEntry& entry)>;

// `store`, its ListFolders giving its Sent folder (Info().sent) first, then its Inbox (Info().inbox),
// then the lister's folders by name, those that are the Inbox, the Sent folder or one of its archives
// left out as they are read already. Those two are opened by `store` itself, the others by `opener`.
// OwnAddresses gives the store's own and `ownAddresses`.
std::unique_ptr<Store> WithEveryFolder(std::unique_ptr<Store> store, FolderLister lister, ListedFolderOpener opener,
                                       std::vector<std::string> ownAddresses = {});

} // namespace mailstore
