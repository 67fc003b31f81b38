// SPDX-License-Identifier: GPL-3.0-or-later
// alpine's (and pine's) setting file ~/.pinerc, read as far as it names the mail folders and the
// user's addresses: inbox-path, folder-collections, default-fcc, postponed-folder, form-letter-folder,
// customized-hdrs, user-id, user-domain and alt-addresses. The file is "name=value" lines, "#" comments, a list value
// continued on lines that start with a blank; nothing in it is ever run. A pure function on the text,
// so it can be fuzzed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

struct PineConfig {
    std::optional<std::string> inboxPath;        // inbox-path as written; nothing: not set (the spool)
    std::vector<std::string> folderCollections;  // each collection's folder, its nickname and "[]" left off
    std::optional<std::string> defaultFcc;       // default-fcc as written; nothing: not set (sent-mail)
    std::optional<std::string> postponedFolder;  // postponed-folder; nothing: not set (postponed-msgs)
    std::optional<std::string> formLetterFolder; // form-letter-folder; nothing: not set (none)
    std::vector<std::string> customizedHeaders;  // customized-hdrs, each "Name: value" as written
    std::optional<std::string> userId;           // user-id; nothing: not set (the login name)
    std::optional<std::string> userDomain;       // user-domain; nothing: not set (the host's)
    std::vector<std::string> altAddresses;       // alt-addresses: addresses, or regular expressions
    friend bool operator==(const PineConfig&, const PineConfig&) = default;
};

PineConfig ParsePinerc(std::string_view text);

// The local folders a .pinerc names, with alpine's defaults for what it leaves unset: the Inbox is
// inbox-path (relative to the home folder), else the spool `spool` ($MAIL; may be empty); the Sent file
// is default-fcc (relative to the first folder collection, by default ~/mail), else sent-mail there.
// An empty path where the value names a folder on a server ("{imap.example.org}INBOX") or no folder
// (default-fcc set to "" keeps no copy).
struct PineFolders {
    std::filesystem::path inbox;
    std::filesystem::path sent;
    std::filesystem::path collection;               // the first folder collection; empty: on a server
    std::vector<std::filesystem::path> collections; // every folder collection on this machine
    // The folders of postponed messages and of form letters, which are no mail of the user's; empty:
    // none on this machine.
    std::filesystem::path postponed;
    std::filesystem::path formLetters;
};
PineFolders ResolvePineFolders(const PineConfig& config, const std::filesystem::path& home,
                               const std::filesystem::path& spool);

// The values of the From field customized-hdrs gives (no value: none); the address alpine sends as is
// this, else user-id@user-domain.
std::optional<std::string> PineFromHeader(const PineConfig& config);

} // namespace mailstore
