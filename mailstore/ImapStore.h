// A mail store on an IMAP server: the account's INBOX and its Sent mailbox (the one with the \Sent
// special-use attribute, else the first of the Sent names), read without changing anything on the
// server. Opening a folder EXAMINEs it; its contents are one UID FETCH of the header fields the
// analysis reads, parsed as it streams, so memory does not grow with the folder. Why something
// failed is noted as a StoreProblem.
#pragma once

#include "mailstore/MailSource.h"

#include <memory>

namespace mailstore {

// Finds the password, connects and logs in; null (with a StoreProblem noted) when that fails.
std::unique_ptr<Store> OpenImapStore(const ImapAccount& account);

} // namespace mailstore
