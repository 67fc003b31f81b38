// SPDX-License-Identifier: GPL-3.0-or-later
// Everything the JSON and HTML reports show of one run, gathered from the tally tables and the
// extended tally before the worker empties them, and held in a slot until the caller takes it.
#pragma once

#include "core/ConversationTally.h"
#include "core/InsightTally.h"
#include "core/RunRecords.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ReportPeriod {
    std::u16string label; // as the chart shows it, without quotes ("2013-8")
    FileTime start = 0;   // local, the period's first instant
    std::int32_t sent = 0;
    std::int32_t received = 0;
};

struct ReportData {
    AnalysisType type = 0;
    FileTime start = 0; // local, inclusive; both 0: the whole period
    FileTime end = 0;
    std::vector<ReportPeriod> periods;   // every period of the range, in time order, as the chart has them
    std::vector<InsightEntry> senders;   // received mail by sender address, ranked
    std::vector<InsightEntry> receivers; // sent mail by receiver text (the chart's Top Receiver), ranked
    InsightTally insights;
    ConversationSummary conversations; // ranked lists uncut
    std::string store;                 // UTF-8: which store the run read, as the caller names it; empty: not known
    std::vector<std::string> stores;   // UTF-8: of a run over several stores, each in the order read
};

// Builds the report data of the run from g_tallies and g_insights (which it empties). Ranked lists
// hold every entry; the writers cut them. Worker thread, inside g_csAnalyse.
std::unique_ptr<ReportData> BuildReportData(FileTime start, FileTime end, AnalysisType type);

// Names the stores a run reads as the reports name them (as quillet-report --find-store does): the
// named ones (--store or the setting file), else the first the discovery finds; `store` is them joined
// by " + ". Any thread.
void NameReportStores(ReportData& data);

// The one holder of the last run's report data, like the chart script's slot.
class ReportDataSlot {
public:
    void Store(std::unique_ptr<ReportData> data);
    std::unique_ptr<ReportData> Take();

private:
    std::mutex m_lock;
    std::unique_ptr<ReportData> m_data;
};

extern ReportDataSlot g_reportDataSlot;
