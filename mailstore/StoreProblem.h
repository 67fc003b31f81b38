// SPDX-License-Identifier: GPL-3.0-or-later
// Why a store could not be opened or a folder's transfer ended early, in words for the user: the
// network stores note it here, the programs show it after the run. The first problem since the last
// TakeStoreProblem is kept, since later ones usually follow from it.
#pragma once

#include <optional>
#include <string>

namespace mailstore {

struct StoreProblem {
    enum class Kind {
        WrongPassword,  // the server refused the login
        NoPassword,     // no credential source had one
        UnknownHost,    // the server's name does not resolve
        Unreachable,    // no connection could be made
        Untrusted,      // the server's certificate is not trusted or does not name it
        Refused,        // the server refused something else (a greeting BYE, LOGINDISABLED, a command)
        MailboxGone,    // a folder vanished
        ConnectionLost, // the server closed the connection during a transfer
        TimedOut,       // the server did not answer within the timeout
        Malformed,      // the server's answer was not IMAP, or too large
        Unusable,       // the store's own settings name something that cannot be followed
    };
    Kind kind = Kind::Refused;
    std::string message;         // one line; never holds a password
    bool duringTransfer = false; // the run had begun counting: what was counted stays
};

// Notes a problem unless one is noted already; any thread.
void NoteStoreProblem(StoreProblem problem);
// The problem noted since the last call, and forgets it; any thread.
std::optional<StoreProblem> TakeStoreProblem();
// The problem noted, kept for whoever takes it; any thread.
std::optional<StoreProblem> PeekStoreProblem();

} // namespace mailstore
