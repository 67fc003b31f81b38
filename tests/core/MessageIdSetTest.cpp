// SPDX-License-Identifier: GPL-3.0-or-later
// The set of counted Message-ID hashes: each hash once, 0 never kept, through growth and clearing.
#include "core/MessageIdSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_set>

TEST(MessageIdSet, KeepsEachHashOnceThroughGrowthAndNeverZero) {
    MessageIdSet set;
    EXPECT_TRUE(set.Insert(0));
    EXPECT_TRUE(set.Insert(0)) << "a message without a Message-ID is always counted";
    EXPECT_EQ(set.size(), 0u);

    // Against the standard set, with colliding low bits (the slot's) among them.
    std::mt19937_64 random(7);
    std::unordered_set<std::uint64_t> reference;
    for (int i = 0; i < 200000; ++i) {
        std::uint64_t hash = random() | 1;
        if (i % 3 == 0) {
            hash = (hash & ~std::uint64_t{0xFFFFF}) | 0x5;
        }
        if (i % 5 == 0 && !reference.empty()) {
            hash = *reference.begin();
        }
        EXPECT_EQ(set.Insert(hash), reference.insert(hash).second) << i;
    }
    EXPECT_EQ(set.size(), reference.size());
    for (const std::uint64_t hash : reference) {
        ASSERT_FALSE(set.Insert(hash));
    }
    // At most half full, in a power of two of eight-byte slots.
    EXPECT_LE(set.Bytes(), 4 * sizeof(std::uint64_t) * set.size());
    set.Clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_TRUE(set.Insert(*reference.begin()));

    // Room made ahead for a folder's messages: the table is not grown while they go in, and what was
    // in it stays.
    set.Reserve(100000);
    const std::size_t reserved = set.Bytes();
    EXPECT_GE(reserved, 2 * sizeof(std::uint64_t) * 100000);
    EXPECT_LE(reserved, 4 * sizeof(std::uint64_t) * 100000);
    EXPECT_FALSE(set.Insert(*reference.begin()));
    std::size_t inserted = 1;
    for (const std::uint64_t hash : reference) {
        inserted += set.Insert(hash) ? 1 : 0;
        if (inserted == 100000) {
            break;
        }
    }
    EXPECT_EQ(set.Bytes(), reserved);
}
