// SPDX-License-Identifier: GPL-3.0-or-later
// Mail folders kept as Maildirs: Maildir++ (the Inbox is the root, folders are .Name beside cur/) and
// plain subfolders as mbsync and offlineimap write them (the Inbox is the root, or INBOX/ or Inbox/
// beneath it). A folder's rows are the files of its new/ and cur/ except those flagged trashed, in
// the order of their unique names, so every walk of the same folder takes the same order.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// True when `dir` holds a cur/ or a new/ folder.
bool IsMaildirFolder(const std::filesystem::path& dir);

// True when `name` (a folder name as a client shows it, UTF-8) names a Sent folder, ignoring case:
// Sent, Sent Items, Sent Mail, INBOX.Sent, [Gmail]/Sent Mail and the common localised names.
bool IsSentFolderName(std::string_view name);
// Its rank among Sent names (lower is likelier the Sent folder), or -1 when it is none.
int SentFolderRank(std::string_view name);

// True when a count of every folder leaves the folder of this name out, ignoring case and a hierarchy
// prefix (INBOX., [Gmail]/): Drafts, Trash (Deleted Items, Bin), Junk and Spam, Outbox and Templates,
// and their common localised names.
bool IsLeftOutFolderName(std::string_view name);

// A folder name as a client shows it: decoded from IMAP's modified UTF-7 when it is that, else as is.
std::string ShownFolderName(std::string_view onDisk);

// The folders of a Maildir that the analysis walks.
struct MaildirLayout {
    std::filesystem::path inbox;
    std::filesystem::path sent; // empty: none
};

// How a Maildir root is laid out; nothing when it is no Maildir (neither the root nor an INBOX/ or
// Inbox/ beneath it is a maildir folder). Sent is the folder, among the root's folders and those one
// level down, whose name (decoded from IMAP modified UTF-7) is a Sent name: the first in the order of
// the name list, a name without a hierarchy prefix before the same name beneath INBOX or [Gmail], then
// by folder name.
std::optional<MaildirLayout> FindMaildirLayout(const std::filesystem::path& root);

// The folder of one maildir folder; null when it is not one. `store` names the summary cache its rows
// are kept in (empty: none).
std::unique_ptr<Folder> OpenMaildirFolder(const std::filesystem::path& dir, const std::filesystem::path& store = {});

// A store over a Maildir root; null when it is no Maildir. The layout is found afresh at each open.
std::unique_ptr<Store> OpenMaildirStore(const std::filesystem::path& root);

// A store of two maildir folders named directly (sent may be empty); null when the inbox is none.
std::unique_ptr<Store> OpenMaildirFolderStore(const std::filesystem::path& inbox, const std::filesystem::path& sent);

// One row of a folder listing, for tests and the benchmark: the subfolder and file name.
struct MaildirEntry {
    bool inNew = false;
    std::string name;
};

// The rows of a maildir folder in walk order; false when a listing failed (for example for want of
// permission). A missing new/ or cur/ has no rows.
bool ListMaildirFolder(const std::filesystem::path& dir, std::vector<MaildirEntry>& rows);

} // namespace mailstore
