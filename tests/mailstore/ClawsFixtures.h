// SPDX-License-Identifier: GPL-3.0-or-later
// Claws Mail's and Sylpheed's files as the programs write them: the folder lists are those Claws Mail
// 4.1.1 and Sylpheed 3.8 wrote on their first start here (Debian 12), byte for byte, as are a user's
// folder item and a sent message; the account files keep the lines of those first starts that say
// where mail goes, with the account's own Inbox and Sent folder settings filled in as each test needs.
#pragma once

#include <string>
#include <string_view>

namespace mailtest {

inline constexpr std::string_view kClawsFolderList = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<folderlist config_version="4">
    <folder type="mh" path="Mail" sort="0" collapsed="0" name="Mailbox">
        <folderitem last_seen="0" order="0" watched="0" ignore="0" locked="0" forwarded="0" replied="0" total="0" marked="0" unreadmarked="0" unread="0" new="0" mtime="1797931586" sort_type="descending" sort_key="date" hidereadthreads="0" hidedelmsgs="0" hidereadmsgs="0" threaded="1" thread_collapsed="0" collapsed="0" path="sent" name="sent" type="outbox" />
        <folderitem last_seen="0" order="0" watched="0" ignore="0" locked="0" forwarded="0" replied="0" total="0" marked="0" unreadmarked="0" unread="0" new="0" mtime="1797931586" sort_type="descending" sort_key="date" hidereadthreads="0" hidedelmsgs="0" hidereadmsgs="0" threaded="1" thread_collapsed="0" collapsed="0" path="queue" name="queue" type="queue" />
        <folderitem last_seen="0" order="0" watched="0" ignore="0" locked="0" forwarded="0" replied="0" total="0" marked="0" unreadmarked="0" unread="0" new="0" mtime="1797931586" sort_type="descending" sort_key="date" hidereadthreads="0" hidedelmsgs="0" hidereadmsgs="0" threaded="1" thread_collapsed="0" collapsed="0" path="trash" name="trash" type="trash" />
        <folderitem last_seen="0" order="0" watched="0" ignore="0" locked="0" forwarded="0" replied="0" total="1" marked="0" unreadmarked="0" unread="1" new="1" mtime="1797931586" sort_type="descending" sort_key="date" hidereadthreads="0" hidedelmsgs="0" hidereadmsgs="0" threaded="1" thread_collapsed="0" collapsed="0" path="inbox" name="inbox" type="inbox" />
        <folderitem last_seen="0" order="0" watched="0" ignore="0" locked="0" forwarded="0" replied="0" total="0" marked="0" unreadmarked="0" unread="0" new="0" mtime="1797931586" sort_type="descending" sort_key="date" hidereadthreads="0" hidedelmsgs="0" hidereadmsgs="0" threaded="1" thread_collapsed="0" collapsed="0" path="draft" name="draft" type="draft" />
    </folder>
</folderlist>
)xml";

inline constexpr std::string_view kSylpheedFolderList = R"xml(<?xml version="1.0" encoding="UTF-8"?>

<folderlist>
    <folder type="mh" name="Mailbox" path="Mail">
        <folderitem type="junk" name="junk" path="junk" threaded="1" mtime="0" new="0" unread="0" total="0" />
        <folderitem type="outbox" name="sent" path="sent" threaded="1" mtime="0" new="0" unread="0" total="0" />
        <folderitem type="queue" name="queue" path="queue" threaded="1" mtime="0" new="0" unread="0" total="0" />
        <folderitem type="trash" name="trash" path="trash" threaded="1" mtime="0" new="0" unread="0" total="0" />
        <folderitem type="inbox" name="inbox" path="inbox" threaded="1" mtime="0" new="0" unread="0" total="0" />
        <folderitem type="draft" name="draft" path="draft" threaded="1" mtime="0" new="0" unread="0" total="0" />
    </folder>
</folderlist>
)xml";

// A folder the user made, as Claws Mail 4.1.1 lists it.
inline constexpr std::string_view kClawsUserFolderItem =
    R"xml(        <folderitem last_seen="0" order="0" watched="0" ignore="0" locked="0" forwarded="0" replied="0" total="2" marked="0" unreadmarked="0" unread="1" new="1" mtime="1797932641" sort_type="descending" sort_key="date" hidereadthreads="0" hidedelmsgs="0" hidereadmsgs="0" threaded="1" thread_collapsed="0" collapsed="0" path="Outgoing" name="Outgoing" type="normal" />
)xml";

// A sent message as Claws Mail 4.1.1 keeps it in the Sent folder: its queue's own header lines (up to
// X-Claws-End-Special-Headers) come before the message's.
inline constexpr std::string_view kClawsSentCopy = R"mail(AF:
NF:0
PS:10
SRH:1
SFN:
DSR:
MID:
CFG:
PT:0
S:tester@example.org
RQ:
SSV:127.0.0.1
NSV:
SSH:
R:<friend@example.net>
MAID:1
X-Claws-Privacy-System:
X-Claws-Sign:0
SCF:#mh/Mailbox/Outgoing
X-Claws-Auto-Wrapping:1
X-Claws-Auto-Indent:1
X-Claws-End-Special-Headers: 1
Date: Tue, 22 Dec 2026 09:43:53 +0000
From: Test User <tester@example.org>
To: friend@example.net
Subject: hello from claws
Message-ID: <20261222094353.7f418162@vm>
X-Mailer: Claws Mail 4.1.1 (GTK 3.24.38; x86_64-pc-linux-gnu)
MIME-Version: 1.0
Content-Type: text/plain; charset=US-ASCII
Content-Transfer-Encoding: 7bit

Body text.

)mail";

// One [Account: N] section of Claws Mail's accountrc.
inline std::string ClawsAccountText(int number, bool isDefault, std::string_view setSentFolder = "0",
                                    std::string_view sentFolder = "", std::string_view inbox = "#mh/Mailbox/inbox") {
    return "[Account: " + std::to_string(number) +
           "]\naccount_name=tester@127.0.0.1\nis_default=" + (isDefault ? "1" : "0") +
           "\nname=Test User\naddress=tester@example.org\norganization=\nprotocol=0\nreceive_server=127.0.0.1\n"
           "inbox=" +
           std::string(inbox) +
           "\nlocal_inbox=#mh/Mailbox/inbox\nimap_directory=\nset_sent_folder=" + std::string(setSentFolder) +
           "\nsent_folder=" + std::string(sentFolder) + "\nset_queue_folder=0\nqueue_folder=\n\n";
}

// Sylpheed's accountrc after its first start: its Inbox is named by a bare folder path.
inline constexpr std::string_view kSylpheedAccounts =
    "[Account: 1]\naccount_name=tester@example.org\nis_default=1\nname=Test User\naddress=tester@example.org\n"
    "organization=\nprotocol=0\nreceive_server=127.0.0.1\nsmtp_server=127.0.0.1\nuser_id=tester\ninbox=inbox\n"
    "set_sent_folder=0\nsent_folder=\nset_draft_folder=0\ndraft_folder=\n\n";

} // namespace mailtest
