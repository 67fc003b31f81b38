// The tally tables: the in-memory counts of one run, per period and per contact, in first-met order.
// Only the analysis worker touches them, while it holds g_csAnalyse.
#pragma once

#include "core/RunRecords.h"

#include <cstdint>
#include <string>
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

// TallyTables: the ten lists (yearSent, yearReceived, monthSent, monthReceived, daySent, dayReceived,
// hourSent, hourReceived, senders, receivers). Each keeps first-met order for the readers, who walk it
// from the front, plus a hash index by key so that counting one message costs O(1) on average.
struct TallyTables;
extern TallyTables g_tallies;

// Counts one message into the period list of the type and its direction, and into its contact list.
// Returns 0 when a period list was updated, 1 otherwise.
int TallyMail(AnalysisType type, const MailRecord& mail);
void TallyContact(const MailRecord& mail);
// Empties all ten lists.
void ResetTallies();
