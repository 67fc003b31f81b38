// SPDX-License-Identifier: GPL-3.0-or-later
// The tally tables: the in-memory counts of one run, per period and per contact, in first-met order.
// Only the analysis worker touches them, while it holds g_csAnalyse.
#pragma once

#include "core/RunRecords.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct PeriodTally {
    std::int32_t sent = 0;
    std::int32_t received = 0;
    SystemTime time; // the bucket key; only the key fields of the list are set (yearSent: all eight)
};

struct ContactTally {
    std::u16string name;
    std::u16string address; // the key
    std::int32_t count = 0;
};

// The key fields of a period type packed into one number (year, month, day, hour from the top down,
// fields outside the type left 0), so that equal periods give equal numbers and the numbers order
// the periods in time. 0 for a type outside the four.
std::uint64_t PackPeriodKey(AnalysisType type, const SystemTime& fields);

// One period list: records in the order their periods were first met, with an index by packed key.
class PeriodList {
public:
    explicit PeriodList(AnalysisType type) : m_type(type) {}

    // The record of the period that holds the fields, or null.
    PeriodTally* Find(const SystemTime& fields);
    const PeriodTally* Find(const SystemTime& fields) const;
    // Appends a zero-filled record keyed by the fields (all eight fields when keepAllFields, else the
    // key fields only); the period must not be in the list yet.
    PeriodTally& Append(const SystemTime& fields, bool keepAllFields);
    void Clear();

    AnalysisType Type() const { return m_type; }
    std::size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }
    const PeriodTally& operator[](std::size_t index) const { return m_records[index]; }
    std::vector<PeriodTally>::const_iterator begin() const { return m_records.begin(); }
    std::vector<PeriodTally>::const_iterator end() const { return m_records.end(); }

private:
    AnalysisType m_type;
    std::vector<PeriodTally> m_records;
    std::unordered_map<std::uint64_t, std::uint32_t> m_index;
};

// One contact list: records in first-met order, indexed by their whole address, case-sensitive.
class ContactList {
public:
    ContactList() = default;
    // A run has one set of lists; copying one, with its texts, would only ever be a mistake.
    ContactList(const ContactList&) = delete;
    ContactList& operator=(const ContactList&) = delete;

    // The record whose address equals the key unit for unit, or null. Never allocates.
    ContactTally* Find(std::u16string_view address);
    // Appends a record; the address must not be in the list yet.
    ContactTally& Append(std::u16string_view address, std::u16string_view name);
    void Clear();
    void Swap(ContactList& other) noexcept {
        m_records.swap(other.m_records);
        m_slots.swap(other.m_slots);
    }

    std::size_t size() const { return m_records.size(); }
    bool empty() const { return m_records.empty(); }
    const ContactTally& operator[](std::size_t index) const { return m_records[index]; }
    std::deque<ContactTally>::const_iterator begin() const { return m_records.begin(); }
    std::deque<ContactTally>::const_iterator end() const { return m_records.end(); }

private:
    // An open-addressing index: 1 + a record's number (0: empty) and the low half of its address's
    // hash. Receiver texts grow with the sent mail (140,000 of them in 200,000 messages), and a
    // slot here costs 8 bytes where a node of a std::unordered_map costs about 56.
    struct Slot {
        std::uint32_t record = 0;
        std::uint32_t hash = 0;
    };
    static std::uint32_t HashOf(std::u16string_view address);
    void Grow();

    // A deque grows without moving its records, so they are never held twice over.
    std::deque<ContactTally> m_records;
    std::vector<Slot> m_slots; // a power of two in size, at most half full
};

// The whole period of a run over the whole period: from the first instant of the earliest tallied
// period of the two lists to the first instant of the latest one. Both stay 0 when nothing was tallied.
void WholeRangeOf(AnalysisType type, const PeriodList& sent, const PeriodList& received, FileTime& start,
                  FileTime& end);

// The ten lists of one run. Each keeps first-met order for the readers, who walk it from the front,
// plus a hash index by key so that counting one message costs O(1) on average.
struct TallyTables {
    PeriodList yearSent{ANALYSE_BY_YEAR};
    PeriodList yearReceived{ANALYSE_BY_YEAR};
    PeriodList monthSent{ANALYSE_BY_MONTH};
    PeriodList monthReceived{ANALYSE_BY_MONTH};
    PeriodList daySent{ANALYSE_BY_DAY};
    PeriodList dayReceived{ANALYSE_BY_DAY};
    PeriodList hourSent{ANALYSE_BY_HOUR};
    PeriodList hourReceived{ANALYSE_BY_HOUR};
    ContactList senders;
    ContactList receivers;

    // The sent and the received period list of a type; an empty list for a type outside the four.
    const PeriodList& SentList(AnalysisType type) const;
    const PeriodList& ReceivedList(AnalysisType type) const;
};

extern TallyTables g_tallies;

// Counts one message into the period list of the type and its direction, and into its contact list.
// Returns 0 when a period list was updated, 1 otherwise. Worker thread, inside g_csAnalyse.
int TallyMail(AnalysisType type, const MailRecord& mail);
// Counts one message into senders (received mail, by sender address) or receivers (sent mail, by
// receiver text). Only TallyMail calls it.
void TallyContact(const MailRecord& mail);
// Empties all ten lists and releases their memory.
void ResetTallies();
