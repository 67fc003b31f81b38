// SPDX-License-Identifier: GPL-3.0-or-later
// Where the password of an IMAP account comes from, in this order: the Secret Service (GNOME
// Keyring, KWallet) through libsecret, looked up by server and user; a ~/.netrc entry; the account's
// password command; last a prompt the program installs (a terminal or a dialog). An account with an
// OAuth token command logs in with the token that command gives instead. A password or token is
// never logged, shown or written to a file by any of these.
#pragma once

#include "mailstore/MailSource.h"

#include <functional>
#include <optional>
#include <string>

namespace mailstore {

struct Credential {
    enum class Source { Keyring, Netrc, Command, Prompt, TokenCommand };
    Source source = Source::Keyring;
    std::string password; // TokenCommand: the OAuth access token
};

// Asks the user for the password of user@host; nothing when they gave none. Runs on the thread that
// opens the store.
using PasswordPrompt = std::function<std::optional<std::string>(const std::string& user, const std::string& host)>;
// Installs the prompt (null: none); call between runs.
void SetPasswordPrompt(PasswordPrompt prompt);

// The first password the sources give; nothing with a reason when none has one (or a source failed
// in a way the user must hear of, such as a password command that exits non-zero).
std::optional<Credential> FindImapPassword(const ImapAccount& account, std::string& error);

// The Secret Service's password for user@host ("imap" network passwords, the schema GNOME's and
// KDE's tools share); nothing when there is none or no Secret Service runs.
std::optional<std::string> LookupKeyringPassword(const std::string& host, const std::string& user);
// Stores it there, labelled for the user; false with a reason.
bool StoreKeyringPassword(const std::string& host, const std::string& user, const std::string& password,
                          std::string& error);

// The account's credential: the token of its token command when it has one, else FindImapPassword's.
std::optional<Credential> FindImapCredential(const ImapAccount& account, std::string& error);

// Runs the user's own command line with /bin/sh (as mbsync's PassCmd) and gives its first output
// line; no text from a server is ever part of it. Nothing with a reason when it fails; the reason
// names the command as `what` ("password command", "token command") and never holds its output.
std::optional<std::string> RunSecretCommand(const std::string& command, const std::string& what,
                                            std::chrono::milliseconds timeout, const std::atomic<int>* stop,
                                            std::string& error);
std::optional<std::string> RunPasswordCommand(const std::string& command, std::chrono::milliseconds timeout,
                                              const std::atomic<int>* stop, std::string& error);

// True when the keyring, ~/.netrc, the account's password command or its token command will give a
// credential without asking the user (no command is run here).
bool HasPasswordSource(const ImapAccount& account);

// Overwrites a password's bytes before the string lets them go.
void WipePassword(std::string& password);

} // namespace mailstore
