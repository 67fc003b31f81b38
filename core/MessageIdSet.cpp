// SPDX-License-Identifier: GPL-3.0-or-later
// The set of counted Message-ID hashes: linear probing over a power-of-two table.
#include "core/MessageIdSet.h"

#include <utility>

namespace {

// The hashes are already well mixed; the low bits pick the slot.
std::size_t SlotOf(std::uint64_t hash, std::size_t mask) {
    return static_cast<std::size_t>(hash) & mask;
}

} // namespace

bool MessageIdSet::Insert(std::uint64_t hash) {
    if (hash == 0) {
        return true;
    }
    // Growing before the probe keeps a free slot, so the loop below ends, and gives an empty table
    // its first slots before the mask is taken. With 1024 slots the 512th hash still fits (1024 >
    // 1024 fails); the next call doubles the table, even for a duplicate.
    if ((m_count + 1) * 2 > m_slots.size()) {
        Grow();
    }
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = SlotOf(hash, mask);; slot = (slot + 1) & mask) {
        if (m_slots[slot] == hash) {
            return false;
        }
        if (m_slots[slot] == 0) {
            m_slots[slot] = hash;
            ++m_count;
            return true;
        }
    }
}

void MessageIdSet::Reserve(std::size_t count) {
    // From an empty table, 3000 hashes need 6000 slots, so this doubles from 1024 up to 8192.
    while (count * 2 > m_slots.size()) {
        Grow();
    }
}

void MessageIdSet::Clear() {
    // Swapping with a temporary frees the memory, which clear() would keep.
    std::vector<std::uint64_t>().swap(m_slots);
    m_count = 0;
}

void MessageIdSet::Grow() {
    std::vector<std::uint64_t> old = std::move(m_slots);
    m_slots.assign(old.empty() ? 1024 : old.size() * 2, 0);
    const std::size_t mask = m_slots.size() - 1;
    for (const std::uint64_t hash : old) {
        if (hash == 0) {
            continue;
        }
        // The wider mask can move a hash, so each is placed anew; the old entries are distinct, so
        // only a free slot is sought and m_count stays.
        std::size_t slot = SlotOf(hash, mask);
        while (m_slots[slot] != 0) {
            slot = (slot + 1) & mask;
        }
        m_slots[slot] = hash;
    }
}
