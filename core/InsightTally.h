// SPDX-License-Identifier: GPL-3.0-or-later
// The extended tally of a run: who the user writes to (each recipient of To: and Cc:), which
// organisations (domains) mail comes from and goes to, which of their own addresses they send from,
// when in the week they mail (weekday by hour), the span of the mail and its busiest day, and the
// mail of each year. Counted in the same walk as the chart tallies, only when a report asks for it.
#pragma once

#include "base/CalendarTime.h"
#include "core/RunRecords.h"
#include "core/TallyTables.h"
#include "mailstore/MailSource.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One ranked entry: the key it is counted under (an address or a domain, lower case) and the label
// shown for it (the first display name met, else the key).
struct InsightEntry {
    std::u16string key;
    std::u16string label;
    std::int64_t count = 0;
};

// Entries counted by key, kept in first-met order.
class InsightCounter {
public:
    InsightCounter() = default;
    InsightCounter(InsightCounter&& other) noexcept { Swap(other); }
    InsightCounter& operator=(InsightCounter&& other) noexcept {
        Clear();
        Swap(other);
        return *this;
    }

    // Counts one under the key; the label is kept from the first call that gives a non-empty one.
    void Add(std::u16string_view key, std::u16string_view label);
    // The entries with the highest counts, highest first, ties in first-met order; at most `limit`.
    std::vector<InsightEntry> Top(std::size_t limit) const;
    std::size_t size() const { return m_entries.size(); }
    void Clear();
    void Swap(InsightCounter& other) noexcept { m_entries.Swap(other.m_entries); }

private:
    // The chart tallies' contact list: its index finds a key met before without allocating.
    ContactList m_entries;
};

struct YearCounts {
    std::int64_t sent = 0;
    std::int64_t received = 0;
};

// The weekday (0 = Sunday) by hour matrix of one direction.
using WeekHourMatrix = std::array<std::array<std::int64_t, 24>, 7>;

struct InsightTally {
    InsightCounter recipients;       // sent mail: each address of To: and Cc:, once per mail
    InsightCounter recipientDomains; // sent mail: each domain of those addresses, once per mail
    InsightCounter senderDomains;    // received mail: the sender's domain
    InsightCounter identities;       // sent mail: the From address
    WeekHourMatrix sentByWeekHour{};
    WeekHourMatrix receivedByWeekHour{};
    std::map<std::uint16_t, YearCounts> years;
    // Local day (year, month, day packed as yyyymmdd) to the mail of that day, both directions.
    std::unordered_map<std::uint32_t, std::int64_t> days;
    FileTime firstMailUtc = 0; // 0 while no mail with a delivery time was counted
    FileTime lastMailUtc = 0;
    std::int64_t sent = 0;
    std::int64_t received = 0;

    void Clear();
};

// The run's extended tally; filled only while g_bInsights is set. Worker thread, inside g_csAnalyse.
extern InsightTally g_insights;

// Set by the caller before a run that needs the extended tally (the JSON and HTML reports); the
// worker reads it when the run starts.
extern std::atomic<int> g_bInsights;

// Whether the run under way counts the extended tally: set by the worker when its run starts, from
// g_bInsights or an HTML export. Worker thread, inside g_csAnalyse.
extern bool g_bInsightRun;

// What one message adds to the extended tally beyond its MailRecord.
struct InsightMail {
    FileTime utcTime = 0; // 0: the message has no delivery time
    std::vector<mailstore::RecipientText> recipients;
    mailstore::ConversationFields conversation;
    bool hasConversation = false; // false where the store cannot tell (Evolution's summaries)
};

// Counts one message (already inside the run's period) into the tally.
void TallyInsight(InsightTally& tally, const MailRecord& mail, const InsightMail& extra);

// The local calendar fields of a UTC instant by the zone rules in force on that instant's own date,
// so that a summer mail sent at nine counts at nine all year round. False for an instant the system
// cannot convert.
bool UtcToLocalFields(FileTime utc, SystemTime& fields);

// The domain of an address (after its last "@"), lower case; empty when it has none.
std::u16string DomainOf(std::u16string_view address);

// ASCII letters lower case, everything else kept: addresses compare this way in practice.
std::u16string LowerAscii(std::u16string_view text);

// The busiest local day (yyyymmdd) and its mail; the earliest of equal days. {0, 0} when none.
std::pair<std::uint32_t, std::int64_t> BusiestDay(const InsightTally& tally);
