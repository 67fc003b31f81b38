// SPDX-License-Identifier: GPL-3.0-or-later
// The messages a run over every folder has counted, by the hash of their Message-ID, so that a copy
// met again in another folder (an archive, Gmail's All Mail) is counted once. Eight bytes a slot in
// one open-addressed table kept at most half full, so memory stays flat per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MessageIdSet {
public:
    // Adds the hash; false when it was there already. 0 (no Message-ID) is never kept: such a message
    // is always counted, so Insert(0) is true.
    bool Insert(std::uint64_t hash);
    std::size_t size() const { return m_count; }
    // Room for `count` hashes in all, so that a folder of that many messages does not grow the table
    // as it is walked (each doubling holds the old table and the new at once).
    void Reserve(std::size_t count);
    // The bytes the table holds.
    std::size_t Bytes() const { return m_slots.capacity() * sizeof(std::uint64_t); }
    void Clear();

private:
    void Grow();

    std::vector<std::uint64_t> m_slots; // 0: empty; a power of two in size
    std::size_t m_count = 0;
};
