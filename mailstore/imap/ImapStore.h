// SPDX-License-Identifier: GPL-3.0-or-later
// A mail store on an IMAP server: the account's INBOX and its Sent mailbox (the one with the \Sent
// special-use attribute, else the first of the Sent names), read without changing anything on the
// server. Opening a folder EXAMINEs it; its contents are one UID FETCH of the header fields the
// analysis reads, parsed as it streams, so memory does not grow with the folder. Why something
// failed is noted as a StoreProblem.
#pragma once

#include "mailstore/MailSource.h"
#include "mailstore/StoreProblem.h"

#include <memory>

namespace mailstore {

// Connects and reads the server's capabilities, then finds the password (unless the server logged the
// user in already) and logs in; null (with a StoreProblem noted) when that fails.
std::unique_ptr<Store> OpenImapStore(const ImapAccount& account);

// Connects, protects the connection and reads the server's greeting and capabilities, with no
// credential sought; false with the problem in the server's words where it gave any. Nothing is
// noted. Any thread but the window's (it waits for the server, up to the account's timeout).
bool ProbeImapServer(const ImapAccount& account, StoreProblem& problem);

// ProbeImapServer, then a login with this password; false with the problem (a refused login, with the
// server's words). Nothing is noted or kept. Any thread but the window's.
bool CheckImapLogin(const ImapAccount& account, const std::string& password, StoreProblem& problem);

} // namespace mailstore
