// SPDX-License-Identifier: GPL-3.0-or-later
// Claws Mail's and Sylpheed's settings as far as finding mail goes: folderlist.xml (the mailboxes, each
// an MH root with its folders and their roles), accountrc (per account, the Inbox and an optional
// Sent folder of its own, named by folder identifiers such as "#mh/Mailbox/sent", and the address) and
// the spam plugins' folder in clawsrc. Pure functions on the file text, so they can be fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// A <folderitem> of a mailbox: its path beneath the mailbox root and its role ("inbox", "outbox" for
// the Sent folder, "queue", "draft", "trash", "junk"; empty for a folder of the user's own).
struct ClawsFolderItem {
    std::string path;
    std::string type;
    friend bool operator==(const ClawsFolderItem&, const ClawsFolderItem&) = default;
};

// A <folder> of folderlist.xml: its kind ("mh", "imap", "news", ...), its name (the second part of the
// identifiers of its folders), its path (for an MH mailbox the root, relative to the home folder unless
// absolute) and every folder item beneath it, in file order.
struct ClawsMailbox {
    std::string type;
    std::string name;
    std::string path;
    std::vector<ClawsFolderItem> items;
    friend bool operator==(const ClawsMailbox&, const ClawsMailbox&) = default;
};

// The mailboxes of folderlist.xml; nothing, with a one-line reason, when it is no well-formed XML.
std::optional<std::vector<ClawsMailbox>> ParseClawsFolderList(std::string_view xml, std::string& error);

// One [Account: N] section of accountrc.
struct ClawsAccount {
    bool isDefault = false;     // is_default=1
    std::string inbox;          // inbox= (a folder identifier, or Sylpheed's bare "inbox")
    bool setSentFolder = false; // set_sent_folder=1: sent_folder= replaces the default Sent folder
    std::string sentFolder;
    std::string address; // address=: the account's own mail address
    // The folders of its own the account keeps drafts, mail waiting to be sent and removed mail in
    // (draft_folder=, queue_folder=, trash_folder= each where its set_..._folder=1), folder identifiers.
    std::vector<std::string> leftOutFolders;
    friend bool operator==(const ClawsAccount&, const ClawsAccount&) = default;
};

// The accounts of accountrc in file order; lines that are no "key=value" are passed over.
std::vector<ClawsAccount> ParseClawsAccounts(std::string_view bytes);

// Where the mail of the account that counts lies: each path is a mailbox path joined with a folder
// item's path ("Mail/inbox"), relative to the home folder unless absolute.
struct ClawsLayout {
    std::string root; // the path of the mailbox holding the Inbox
    std::string inbox;
    std::string sent; // empty: no Sent folder
    friend bool operator==(const ClawsLayout&, const ClawsLayout&) = default;
};

// The Inbox and Sent folder of the default account (the one marked default, else the first; with no
// account the mailboxes' own). The Inbox is the account's inbox= folder, the Sent folder its
// sent_folder= when set_sent_folder is on; either must be a folder of an MH mailbox of the list, else
// the first MH mailbox's folder of that role counts, as the clients fall back to it. Nothing when no MH
// mailbox has an Inbox.
std::optional<ClawsLayout> ResolveClawsLayout(const std::vector<ClawsMailbox>& mailboxes,
                                              const std::vector<ClawsAccount>& accounts);

// A folder of a mailbox that a count of every folder reads.
struct ClawsFolder {
    std::string name; // its path beneath the mailbox ("lists/dev"), as the client shows its hierarchy
    std::string path; // the mailbox path joined with it, relative to the home folder unless absolute
    friend bool operator==(const ClawsFolder&, const ClawsFolder&) = default;
};

// The folders of mail of an MH mailbox, in file order. A folder is left out by its role (type "queue",
// "draft", "trash", Sylpheed's "junk"; "inbox" and "outbox", the Sent folder, are read), by being one of
// `leftOutFolders` (folder identifiers), or, when it has no role ("normal" or none), by its name
// (IsLeftOutFolderName, and "queue"); a folder beneath one left out (its path below that folder's) is
// left out with it. `leftOutFolders` are the spam plugins' folders and the accounts' own drafts, queue
// and trash folders.
std::vector<ClawsFolder> ClawsMailFolders(const ClawsMailbox& mailbox, const std::vector<std::string>& leftOutFolders);

// The folders Claws Mail's spam plugins (Bogofilter, SpamAssassin, Bsfilter) file spam into, as clawsrc
// names them (save_folder= of each plugin's section; empty, the plugin takes the Trash folder).
std::vector<std::string> ParseClawsSpamFolders(std::string_view clawsrc);

} // namespace mailstore
