// SPDX-License-Identifier: GPL-3.0-or-later
// Balsa's setting file ~/.balsa/config, read as far as it names the local mailboxes and the user's
// addresses: the groups [mailbox-Inbox] and [mailbox-Sentbox] (Balsa's first start writes them with
// [mailbox-Outbox], [mailbox-Draftbox] and [mailbox-Trash]) and every other [mailbox-*] group, each with
// its Path=, Type= (LibBalsaMailboxMbox, LibBalsaMailboxMaildir, LibBalsaMailboxMh;
// LibBalsaMailboxImap is a folder on a server, LibBalsaMailboxPOP3 a server to fetch from) and Name=;
// [Globals] MailDir=, the local mail folder whose every mailbox Balsa shows; each [identity-*] group's Address=.
// The parser is a pure function on the text, so it can be fuzzed.
#pragma once

#include "mailstore/DiscoveryContext.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

struct BalsaMailbox {
    std::string path;  // Path=, its key-file escapes undone
    std::string type;  // Type=
    std::string group; // the group's name after "mailbox-": Inbox, Sentbox, Trash, 1, ...
    std::string name;  // Name=
    friend bool operator==(const BalsaMailbox&, const BalsaMailbox&) = default;
};

struct BalsaConfig {
    std::optional<BalsaMailbox> inbox;
    std::optional<BalsaMailbox> sentbox;
    std::vector<BalsaMailbox> mailboxes;        // every [mailbox-*] group, in the order of the file
    std::optional<std::string> localMailDir;    // [Globals] MailDir=
    std::vector<std::string> identityAddresses; // each [identity-*] group's Address=, in order
    friend bool operator==(const BalsaConfig&, const BalsaConfig&) = default;
};

BalsaConfig ParseBalsaConfig(std::string_view text);

// Whether a mailbox of this type is a folder on this machine (mbox, Maildir or MH).
bool IsLocalBalsaMailbox(const BalsaMailbox& mailbox);

// Whether a count of every folder leaves the mailbox out: Balsa's Draftbox, Outbox and Trash, and a
// mailbox whose name IsLeftOutFolderName names.
bool IsLeftOutBalsaMailbox(const BalsaMailbox& mailbox);

// Balsa's Inbox and Sentbox under `home` (~/.balsa/config) when either is there (Kind::FolderPair,
// origin "balsa"), or nothing; its other local mailboxes, those in its local mail folder and its
// identities' addresses for a count of every folder.
std::optional<FoundStore> FindBalsaStore(const std::filesystem::path& home);

} // namespace mailstore
