// SPDX-License-Identifier: GPL-3.0-or-later
// Mail folders kept as mbox files, and a store made of an inbox file and an optional Sent file.
// Opening a folder's contents scans the file once for message boundaries and keeps them; the walk then
// reads each header block once, never a body. A file rewritten during the walk (replaced, deleted,
// shorter than when it was scanned, or a boundary no longer starting with "From ") makes the messages
// read after the change fail to open rather than be read as garbage; mail appended during the walk
// leaves the rows counted at the start as they were. A Sent file's monthly archives are part of its
// folder.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace mailstore {

// The folder of an mbox file; null when it is missing, not a regular file or unreadable. `store` names
// the summary cache its rows are kept in (empty: none).
std::unique_ptr<Folder> OpenMboxFolder(const std::filesystem::path& file, const std::filesystem::path& store = {});

// True when `file` is a regular file that is empty or starts with an mbox "From " line.
bool IsMboxFile(const std::filesystem::path& file);

// The monthly archives alpine and pine make of a Sent file at the start of a month (renaming
// sent-mail to sent-mail-dec-2026, or sent-mail-2026-12 with their prune-uses-yyyy-mm feature): the mbox
// files beside `sent` named after it with such a month, oldest month first.
std::vector<std::filesystem::path> FindSentArchives(const std::filesystem::path& sent);

// The Sent folder of an mbox file: its archives' messages, month by month, then the file's own (each
// file cached in its own section of `store`'s summary cache). Null when `sent` cannot be opened.
std::unique_ptr<Folder> OpenMboxSentFolder(const std::filesystem::path& sent, const std::filesystem::path& store = {});

// A store whose Inbox is `inbox` and whose Sent folder is `sent` (may be empty: no Sent folder), found
// in `location` (a folder of mbox files; empty: the store is the inbox file).
// Null when the inbox cannot be opened. Each Open* opens its file afresh.
std::unique_ptr<Store> OpenMboxStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                     const std::filesystem::path& location = {});

} // namespace mailstore
