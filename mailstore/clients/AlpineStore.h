// SPDX-License-Identifier: GPL-3.0-or-later
// The store alpine's ~/.pinerc names: its inbox-path (else the MAIL spool) is the Inbox, its
// default-fcc in the first folder collection (else ~/mail/sent-mail) the Sent folder with its monthly
// archives, each read by its own format.
#pragma once

#include "mailstore/DiscoveryContext.h"

#include <optional>
#include <string>
#include <vector>

namespace mailstore {

// The store of ~/.pinerc when its Inbox or Sent folder is there (Kind::FolderPair, origin: the file),
// or nothing.
std::optional<FoundStore> FindAlpineStore(const DiscoveryContext& context);

// What was read: the file with the folders it leads to, or that there is none.
void AlpinePlaces(const DiscoveryContext& context, std::vector<std::string>& places);

} // namespace mailstore
