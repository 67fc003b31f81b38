// SPDX-License-Identifier: GPL-3.0-or-later
// The mail-store side of an analysis run: opening the store, walking its Sent folder and Inbox, and
// reading the six properties of each message into a MailRecord.
#pragma once

#include "core/RunRecords.h"
#include "mailstore/MailSource.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Creates m_pMAPIMgr and opens the store. Returns 1 when the store is open, 0 otherwise (logged).
// Either way it leaves a RunStoreReport for the window. Worker thread, inside g_csAnalyse.
int InitMailStore();

// What a run found when it opened its store, so the user can be told which mail was read, which of
// its folders were missing, or where no store was found.
struct RunStoreReport {
    bool opened = false;
    mailstore::StoreInfo info;                // opened: the (first) store's account of itself
    std::vector<mailstore::StoreInfo> stores; // opened: every store's, in the order walked
    mailstore::FolderScope folders = mailstore::FolderScope::InboxAndSent; // opened: the folders the run reads
    std::vector<std::string> searched; // not opened: the places the store was looked for
    std::string problem;               // not opened: why, when the store told (a refused password, ...)
    bool settingProblem = false;       // not opened: the problem is in the store setting file
    std::vector<std::string> skipped;  // stores passed over before the one read: "WHAT: why" each
    std::string failedStore;           // not opened, of several stores: the one that did not open
    std::optional<mailstore::StoreLocation> failedLocation; // not opened: that store's place, when named
};

// The report of the latest InitMailStore, once: nullopt when there is none or it was taken. It is
// left before the run's first message, so the window can take it on any of them. Any thread.
std::optional<RunStoreReport> TakeRunStoreReport();

// Announces and walks the Sent folder, then the Inbox, of each store of m_pMAPIMgr in turn (none when
// it is null); a store whose walk stopped on a store problem ends the run there, and a walk that failed
// (WalkOutcome) ends the run's walking: no folder is walked after it. Returns 0.
// Worker thread, inside g_csAnalyse.
int AnalyseMailFolders(FileTime start, FileTime end, AnalysisType type);

// How the walks since the last ResetWalkOutcome ended: stopped by g_bStopAnalyse, or failed part-way
// (a folder or the store could not be read, memory ran out, the transfer was cut), with the first
// failure's reason in one line for the user (UTF-8). A message that is gone (a mail client moved or
// deleted it meanwhile) or a rewritten mbox file ends a walk early as before, and is no failure.
// Worker thread, inside g_csAnalyse.
struct WalkOutcome {
    bool stopped = false;
    std::string failure; // empty: none
};
void ResetWalkOutcome();
const WalkOutcome& CurrentWalkOutcome();
// Notes a failure of the run's walk (the first one stays) and holds the summary cache's writes, so
// that nothing the failed walk read is written to it.
void NoteWalkFailure(std::string reason);

// Walks one folder (it stays the caller's) from its first row to the row count taken at the start,
// tallying each message whose local delivery time lies in [start, end] (every message when both are
// 0). Returns 0 when the walk reached the end, 1 when it ended early (logged).
int TraversalMail(mailstore::Folder* folder, FileTime start, FileTime end, AnalysisType type, MailDirection direction);

// Fills a fresh record from the message's six properties, taking them out of the message (a message
// is read once). Returns 0 when filled, 1 when the properties could not be read (the record is left as
// it was).
int ReadMailRecord(mailstore::Message* message, MailRecord& record);

struct InsightMail;

// ReadMailRecord, and also what the extended tally needs beyond the record: the delivery time in UTC
// and the recipient mailboxes. Returns 0 when filled, 1 when the properties could not be read.
int ReadInsightRecord(mailstore::Message* message, MailRecord& record, InsightMail& extra);

// Messages opened and messages handed to TallyMail by every walk since the process started; a caller
// takes the difference around a run. Any thread; exact once the worker of that run has ended.
struct WalkTotals {
    std::uint64_t opened = 0;
    std::uint64_t counted = 0;
};
WalkTotals GetWalkTotals();
