// SPDX-License-Identifier: GPL-3.0-or-later
// The rules of the conversation figures that a generated store does not pin down on its own: which of
// two messages with one id is the original, replies without a time, ties, the lower median, and what
// the period and the bulk mark leave out.
#include "core/ConversationTally.h"

#include <gtest/gtest.h>

namespace {

constexpr FileTime kSecond = 10'000'000;
constexpr FileTime kBase = 133'000'000'000'000'000; // 2022

ConversationMail Received(std::uint64_t id, FileTime at, const char16_t* sender, std::uint64_t repliesTo = 0) {
    return ConversationMail{id, repliesTo, at, false, true, false, sender, u"", {}};
}

ConversationMail Sent(std::uint64_t id, FileTime at, std::uint64_t repliesTo) {
    return ConversationMail{id, repliesTo, at, true, true, false, {}, {}, {}};
}

TEST(ConversationTally, RepliesDelaysAndTheirContacts) {
    ConversationTally tally;
    tally.Add(Received(1, kBase, u"Ann@X"));
    tally.Add(Received(1, kBase + 50 * kSecond, u"dup@x")); // the same id again: the first one met counts
    tally.Add(Received(2, kBase, u"bob@x"));
    tally.Add(Received(3, kBase + 100 * kSecond, u"bob@x"));
    tally.Add(Received(4, kBase, u"cy@x"));
    tally.Add(Sent(10, kBase + 10 * kSecond, 1));     // 10 s to ann
    tally.Add(Sent(11, kBase + 7200 * kSecond, 2));   // 2 h to bob
    tally.Add(Sent(12, kBase + 50 * kSecond, 3));     // before its original: left out
    tally.Add(Sent(13, 0, 4));                        // no time: left out
    tally.Add(Sent(14, kBase + 90000 * kSecond, 99)); // answers nothing in the store
    ConversationMail outside = Sent(15, kBase + 20 * kSecond, 2);
    outside.inPeriod = false; // a reply outside the period is not counted, its original still answered
    tally.Add(outside);
    const ConversationSummary s = tally.Summarise(10);
    EXPECT_EQ(s.yourReplies.count, 2);
    EXPECT_EQ(s.yourReplies.medianSeconds, 10); // index (2 - 1) / 2 of {10, 7200}
    EXPECT_EQ(s.yourReplies.withinHour, 0.5);
    EXPECT_EQ(s.yourReplies.withinDay, 1.0);
    EXPECT_EQ(s.yourReplies.byDelay, (std::array<std::int64_t, 4>{1, 1, 0, 0}));
    ASSERT_EQ(s.yourReplies.contacts.size(), 2u);
    EXPECT_EQ(s.yourReplies.contacts[0].key, u"ann@x"); // one reply each: first met first
    EXPECT_EQ(s.yourReplies.contacts[1].key, u"bob@x");
    EXPECT_EQ(s.yourReplies.contacts[1].medianSeconds, 7200);
    EXPECT_EQ(s.theirReplies.count, 0);
    EXPECT_FALSE(s.theirReplies.medianSeconds.has_value());
    EXPECT_FALSE(s.theirReplies.withinWeek.has_value());
    // Answered: 1, 2, 3 and 4 (a reply without a time, or dated before, still answers); dup@x's copy of 1 too.
    EXPECT_EQ(s.unanswered, 0);
}

TEST(ConversationTally, UnansweredLeavesOutBulkAndCountsMailWithoutAnId) {
    ConversationTally tally;
    tally.Add(Received(1, kBase, u"a@x"));
    tally.Add(Received(0, kBase, u"b@x")); // no Message-ID: nothing can answer it
    tally.Add(Received(0, kBase, u"b@x"));
    ConversationMail list = Received(2, kBase, u"list@x");
    list.bulk = true;
    list.listId = "dev.example";
    tally.Add(list);
    ConversationMail old = Received(3, kBase, u"c@x");
    old.inPeriod = false;
    tally.Add(old);
    const ConversationSummary s = tally.Summarise(10);
    EXPECT_EQ(s.unanswered, 3);
    ASSERT_EQ(s.unansweredSenders.size(), 2u);
    EXPECT_EQ(s.unansweredSenders[0].key, u"b@x");
    EXPECT_EQ(s.unansweredSenders[0].count, 2);
    EXPECT_EQ(s.bulk, 1);
    ASSERT_EQ(s.lists.size(), 1u);
    EXPECT_EQ(s.lists[0].id, u"dev.example");
}

} // namespace
