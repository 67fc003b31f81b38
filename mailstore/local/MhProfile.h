// SPDX-License-Identifier: GPL-3.0-or-later
// nmh's profile (~/.mh_profile): "Name: value" lines, a line starting with a blank continuing the one
// before. Path: names the mail root (relative to the home folder unless absolute), Inbox: the Inbox
// folder beneath it ("inbox" when absent); Draft-Folder: and the folder an rmmproc of `refile` moves
// removed messages into are no mail of the user's to count; Local-Mailbox: and Alternate-Mailboxes:
// are the user's addresses. A pure function on bytes, so it can be fuzzed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

struct MhProfile {
    std::string path;  // empty: no Path: component
    std::string inbox; // empty: none (nmh's default is "inbox")
    // Folders a count of every folder leaves out, as the profile names them ("drafts", "+trash", an
    // absolute path): Draft-Folder:, and the destination of `rmmproc: refile ... +FOLDER`.
    std::vector<std::string> leftOut;
    // The user's addresses: Local-Mailbox:'s (between "<" and ">" when it has a name) and those of
    // Alternate-Mailboxes: but its patterns ("*@example.org"), which name no one address.
    std::vector<std::string> addresses;
};

MhProfile ParseMhProfile(std::string_view bytes);

} // namespace mailstore
