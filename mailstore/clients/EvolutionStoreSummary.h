// SPDX-License-Identifier: GPL-3.0-or-later
// The store summary Evolution keeps beside an IMAP account's folders.db (.ev-store-summary): a binary
// file with a record per folder, its full name and its folder flags, whose type bits say what the
// server's SPECIAL-USE marks made of the folder (Trash, Junk, Sent, Drafts, ...). A pure function on
// the file's bytes: whatever they are, the reader gives the records it could read whole or nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

// The folder types of the flags' type bits (bits 10 to 15).
enum class EvolutionFolderType : std::uint32_t {
    Normal = 0,
    Inbox = 1,
    Outbox = 2,
    Trash = 3,
    Junk = 4,
    Sent = 5,
    All = 10,
    Archive = 11,
    Drafts = 12,
};

constexpr EvolutionFolderType EvolutionFolderTypeOf(std::uint32_t flags) {
    return static_cast<EvolutionFolderType>((flags >> 10) & 0x3Fu);
}

// Each folder's flags by its full name; nothing when the bytes are no store summary of the version
// read here (2) or a record is cut short.
std::optional<std::map<std::string, std::uint32_t>> ParseEvolutionStoreSummary(std::string_view bytes);

} // namespace mailstore
