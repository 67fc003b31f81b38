// SPDX-License-Identifier: GPL-3.0-or-later
// Gathering one run's report data from its tallies.
#include "core/ReportData.h"

#include "core/ConversationTally.h"

#include "core/PeriodLabels.h"
#include "core/TallyTables.h"
#include "mailstore/StoreDiscovery.h"

#include <algorithm>
#include <numeric>

ReportDataSlot g_reportDataSlot;

namespace {

// A range walked by the hour over centuries would not be read by anyone; the report stops here.
constexpr std::size_t kMaxReportPeriods = 1'000'000;

std::u16string Unquoted(std::u16string label) {
    if (label.size() >= 2 && label.front() == u'\'' && label.back() == u'\'') {
        return label.substr(1, label.size() - 2);
    }
    return label;
}

// A contact list ranked by count, highest first, ties in first-met order.
std::vector<InsightEntry> Ranked(const ContactList& contacts) {
    std::vector<InsightEntry> ranked;
    ranked.reserve(contacts.size());
    for (const ContactTally& contact : contacts) {
        ranked.push_back(
            InsightEntry{contact.address, contact.name.empty() ? contact.address : contact.name, contact.count});
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const InsightEntry& a, const InsightEntry& b) { return a.count > b.count; });
    return ranked;
}

} // namespace

std::unique_ptr<ReportData> BuildReportData(FileTime start, FileTime end, AnalysisType type) {
    auto data = std::make_unique<ReportData>();
    data->type = type;
    data->start = start;
    data->end = end;
    const PeriodList& sent = g_tallies.SentList(type);
    const PeriodList& received = g_tallies.ReceivedList(type);
    if (start == 0 && end == 0) {
        WholeRangeOf(type, sent, received, start, end);
    }
    const bool knownType =
        type == ANALYSE_BY_YEAR || type == ANALYSE_BY_MONTH || type == ANALYSE_BY_DAY || type == ANALYSE_BY_HOUR;
    for (FileTime cursor = start; knownType && cursor <= end && data->periods.size() < kMaxReportPeriods;) {
        SystemTime fields;
        if (!InstantToFields(cursor, fields)) {
            break;
        }
        ReportPeriod period;
        period.label = Unquoted(FormatPeriodLabel(type, fields));
        period.start = cursor;
        if (const PeriodTally* tally = sent.Find(fields)) {
            period.sent = tally->sent;
        }
        if (const PeriodTally* tally = received.Find(fields)) {
            period.received = tally->received;
        }
        data->periods.push_back(std::move(period));
        const FileTime next = AdvancePeriod(cursor, type);
        if (next <= cursor) {
            break;
        }
        cursor = next;
    }
    data->senders = Ranked(g_tallies.senders);
    data->receivers = Ranked(g_tallies.receivers);
    data->insights = std::move(g_insights);
    g_insights.Clear();
    data->conversations = g_conversations.Summarise(SIZE_MAX);
    g_conversations.Clear();
    return data;
}

void ReportDataSlot::Store(std::unique_ptr<ReportData> data) {
    {
        std::lock_guard lock(m_lock);
        m_data.swap(data);
    }
    // What was replaced is released here, outside the lock.
}

std::unique_ptr<ReportData> ReportDataSlot::Take() {
    std::lock_guard lock(m_lock);
    return std::move(m_data);
}

void NameReportStores(ReportData& data) {
    data.stores.clear();
    data.store.clear();
    for (const mailstore::StoreChoice& choice : mailstore::ChooseStores(mailstore::SystemEnvironment())) {
        if (choice.location) {
            data.stores.push_back(mailstore::DescribeStoreLocation(*choice.location));
        } else if (choice.found) {
            data.stores.push_back(mailstore::DescribeFoundStore(*choice.found));
        }
    }
    for (const std::string& name : data.stores) {
        data.store += (data.store.empty() ? "" : " + ") + name;
    }
}
