// SPDX-License-Identifier: GPL-3.0-or-later
// How the user converses: which messages answer which (by Message-ID, In-Reply-To and References),
// how long replies take each way, which received mail waits for an answer, and how much of it is list
// or bulk mail. A reply's original may lie outside the period, so every message of the walk is kept,
// as 24 bytes: the hashes of its id and of the id it answers, its time, and its direction, period, bulk
// mark and sender packed into one word. Counted in the same walk as the extended tally.
#pragma once

#include "base/CalendarTime.h"
#include "core/InsightTally.h"
#include "core/TallyTables.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What one message adds, beyond its direction.
struct ConversationMail {
    std::uint64_t id = 0;        // hash of its Message-ID; 0: none
    std::uint64_t repliesTo = 0; // hash of the id it answers; 0: none
    FileTime utcTime = 0;        // 0: no delivery time
    bool sent = false;
    bool inPeriod = false;
    bool bulk = false;
    std::u16string_view senderAddress; // received mail: the sender, as the tallies key it
    std::u16string_view senderName;
    std::string_view listId; // received bulk mail: the list's id, lower case; empty: none
};

// One contact of a reply list: how many replies and their median delay.
struct ReplyContact {
    std::u16string key; // the address, lower case
    std::u16string label;
    std::int64_t count = 0;
    std::int64_t medianSeconds = 0;
};

// Replies of one direction within the period.
struct ReplyStats {
    std::int64_t count = 0;
    std::optional<std::int64_t> medianSeconds; // none without replies
    // Shares of the replies given within an hour, a day and a week (inclusive); none without replies.
    std::optional<double> withinHour;
    std::optional<double> withinDay;
    std::optional<double> withinWeek;
    // The replies by delay: within an hour, after an hour within a day, after a day within a week, later.
    std::array<std::int64_t, 4> byDelay{};
    std::vector<ReplyContact> contacts; // the most replies first, ties in first-met order
};

struct ListCount {
    std::u16string id;
    std::int64_t count = 0;
};

struct ConversationSummary {
    ReplyStats yourReplies;  // sent mail of the period answering received mail of the store
    ReplyStats theirReplies; // received mail of the period answering sent mail of the store
    std::int64_t unanswered = 0;
    std::vector<InsightEntry> unansweredSenders;
    std::int64_t bulk = 0;
    std::vector<ListCount> lists;
};

class ConversationTally {
public:
    void Add(const ConversationMail& mail);
    // The figures of everything added, each ranked list cut at `top`.
    ConversationSummary Summarise(std::size_t top) const;
    void Clear();
    // Room for `more` messages beyond those added.
    void Reserve(std::size_t more) { m_mails.reserve(m_mails.size() + more); }
    std::size_t size() const { return m_mails.size(); }

private:
    struct Mail {
        std::uint64_t id;
        std::uint64_t repliesTo;
        std::uint32_t unixSeconds; // 0: no time (or one before 1970 or after 2106)
        std::uint32_t packed;      // sender index + 1 (0: none) in the low 24 bits, flags above
    };
    static_assert(sizeof(Mail) == 24, "a message's conversation record stays at 24 bytes");
    static constexpr std::uint32_t kSent = 1u << 24;
    static constexpr std::uint32_t kInPeriod = 1u << 25;
    static constexpr std::uint32_t kBulk = 1u << 26;
    static constexpr std::uint32_t kSenderMask = (1u << 24) - 1;

    ReplyStats Replies(bool yours, std::size_t top) const;

    // The sender of a received mail by its place in m_senders (+1 in the packed word).
    std::uint32_t SenderIndex(std::u16string_view address, std::u16string_view name);

    std::vector<Mail> m_mails;
    // Received mail's senders by lower-case address, with the first display name met; a record's
    // count holds its place + 1.
    ContactList m_senders;
    std::u16string m_key;   // SenderIndex's scratch
    InsightCounter m_lists; // received bulk mail of the period, by list id
    std::int64_t m_bulk = 0;
};

// The run's conversations; filled only while the extended tally is (g_bInsightRun). Worker thread,
// inside g_csAnalyse.
extern ConversationTally g_conversations;
