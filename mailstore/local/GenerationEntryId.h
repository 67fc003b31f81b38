// SPDX-License-Identifier: GPL-3.0-or-later
// Entry identifiers of the stores that hand out rows of a snapshot: the snapshot's generation and the
// row's index, as 12 raw bytes (short enough that the string needs no allocation). A row of an
// earlier snapshot is told apart by its generation.
#pragma once

#include "mailstore/MailSource.h"

#include <cstdint>
#include <cstring>

namespace mailstore {

inline EntryId MakeEntryId(std::uint32_t generation, std::uint64_t index) {
    char bytes[12];
    std::memcpy(bytes, &generation, 4);
    std::memcpy(bytes + 4, &index, 8);
    return EntryId(bytes, sizeof bytes);
}

// False when the identifier is not one of these.
inline bool ParseEntryId(const EntryId& entry, std::uint32_t& generation, std::uint64_t& index) {
    if (entry.size() != 12) {
        return false;
    }
    std::memcpy(&generation, entry.data(), 4);
    std::memcpy(&index, entry.data() + 4, 8);
    return true;
}

} // namespace mailstore
