// SPDX-License-Identifier: GPL-3.0-or-later
// Balsa's setting file ~/.balsa/config, read as far as it names the local mailboxes: the groups
// [mailbox-Inbox] and [mailbox-Sentbox] (Balsa's first start writes them with [mailbox-Outbox],
// [mailbox-Draftbox] and [mailbox-Trash]), each with its Path= and Type= (LibBalsaMailboxMbox,
// LibBalsaMailboxMaildir, LibBalsaMailboxMh; LibBalsaMailboxImap is a folder on a server). The parser
// is a pure function on the text, so it can be fuzzed.
#pragma once

#include "mailstore/DiscoveryContext.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

struct BalsaMailbox {
    std::string path; // Path=, its key-file escapes undone
    std::string type; // Type=
};

struct BalsaConfig {
    std::optional<BalsaMailbox> inbox;
    std::optional<BalsaMailbox> sentbox;
};

BalsaConfig ParseBalsaConfig(std::string_view text);

// Whether a mailbox of this type is a folder on this machine (mbox, Maildir or MH).
bool IsLocalBalsaMailbox(const BalsaMailbox& mailbox);

// Balsa's Inbox and Sentbox under `home` (~/.balsa/config) when either is there (Kind::FolderPair,
// origin "balsa"), or nothing.
std::optional<FoundStore> FindBalsaStore(const std::filesystem::path& home);

} // namespace mailstore
