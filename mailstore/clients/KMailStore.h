// SPDX-License-Identifier: GPL-3.0-or-later
// KMail's local folders (~/.local/share/local-mail): a Maildir per folder (inbox, sent-mail, drafts,
// trash, outbox, templates and the user's own), the subfolders of NAME in .NAME.directory beside it,
// and the user's identities in ~/.config/emailidentities ([Identity #N] "Email Address" and "Email
// Aliases"). Which folders KMail gives a special role (its special collections and the identities'
// Drafts, Templates and Sent folders) is kept in Akonadi's database as collection numbers, which is not
// read: the left-out folders are found by their names.
#pragma once

#include "mailstore/MailSource.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// Every maildir folder beneath `root` with the path KMail shows (levels joined with "/"), subfolders
// from .NAME.directory, those of a left-out name (IsLeftOutFolderName) and all beneath them not added.
std::vector<FolderEntry> ListKMailFolders(const std::filesystem::path& root);

// The addresses of every identity of an emailidentities file, each once, in file order (UTF-8).
std::vector<std::string> ParseKMailIdentities(std::string_view text);

// The Maildir store of KMail's local folders at `root` listing every folder as ListKMailFolders does,
// with the addresses of `identities` (an emailidentities file; empty or missing: none); null when
// `root` is no Maildir.
std::unique_ptr<Store> OpenKMailStore(const std::filesystem::path& root, const std::filesystem::path& identities);

} // namespace mailstore
