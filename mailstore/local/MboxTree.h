// SPDX-License-Identifier: GPL-3.0-or-later
// A folder of mbox files, as Dovecot's mbox storage and mutt keep them (~/mail, ~/Mail): the Inbox is
// the file inbox (or INBOX, Inbox) in the folder, else the MAIL spool; the Sent folder is the file whose
// name, decoded from IMAP's modified UTF-7 as Dovecot writes non-ASCII names, is a Sent name of the
// Maildir name list (Sent, sent-mail, Sent Messages, Отправленные, ...).
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/local/MboxStore.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace mailstore {

struct MboxTreeLayout {
    std::filesystem::path inbox;
    std::filesystem::path sent; // empty: none
};

// The Inbox and Sent files of a folder of mbox files; `spool` (the MAIL variable, may be empty) is the
// Inbox when the folder has none. Nothing when there is no Inbox.
std::optional<MboxTreeLayout> FindMboxTreeLayout(const std::filesystem::path& dir, const std::filesystem::path& spool);

// A store over a folder of mbox files; null when it has no Inbox. The layout is found once, here.
std::unique_ptr<Store> OpenMboxTreeStore(const std::filesystem::path& dir, const std::filesystem::path& spool);

} // namespace mailstore
