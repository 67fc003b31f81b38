// SPDX-License-Identifier: GPL-3.0-or-later
// Building the chart data script from the tally tables, and the slot that holds it until served.
#include "core/ChartScript.h"

#include "base/Utf.h"
#include "core/PeriodLabels.h"
#include "core/TallyTables.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <vector>

ChartScriptSlot g_chartScriptSlot;

namespace {

// The script is never longer than this many units (terminator included); a walk that would pass it
// ends at the last period that fits, so the script stays whole.
constexpr std::size_t kChartScriptCapacity = 10'485'760;
constexpr std::size_t kContactsShown = 10;
constexpr std::size_t kContactLabelUnits = 20;
constexpr std::u16string_view kClose = u"];\r\n";

void AppendCount(std::u16string& text, std::int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    for (const char* digit = digits; digit != result.ptr; ++digit) {
        text.push_back(static_cast<char16_t>(*digit));
    }
    text.push_back(u',');
}

// The ten records with the highest counts, highest first; equal counts keep first-met order, so the
// chart of a run is the same on every build.
void AppendContacts(const ContactList& contacts, std::u16string& labels, std::u16string& counts) {
    std::vector<const ContactTally*> top;
    top.reserve(kContactsShown + 1);
    for (const ContactTally& contact : contacts) {
        // `top` stays sorted; a record enters only when it beats the tenth, and a later record never
        // passes an earlier one of the same count.
        if (top.size() == kContactsShown && contact.count <= top.back()->count) {
            continue;
        }
        const auto place = std::upper_bound(top.begin(), top.end(), contact.count,
                                            [](std::int32_t count, const ContactTally* t) { return count > t->count; });
        top.insert(place, &contact);
        if (top.size() > kContactsShown) {
            top.pop_back();
        }
    }
    for (const ContactTally* contact : top) {
        labels += u'"';
        labels += MakeContactLabel(contact->address);
        labels += u"\",";
        AppendCount(counts, contact->count);
    }
}

std::unique_ptr<std::u16string> BuildScriptText(FileTime start, FileTime end, AnalysisType type) {
    const PeriodList& sent = g_tallies.SentList(type);
    const PeriodList& received = g_tallies.ReceivedList(type);

    std::u16string senderLabels = u"var SenderLabel = [";
    std::u16string senderCounts = u"var DataSender = [";
    std::u16string receiverLabels = u"var ReceiverLabel = [";
    std::u16string receiverCounts = u"var DataReceiver = [";
    AppendContacts(g_tallies.senders, senderLabels, senderCounts);
    AppendContacts(g_tallies.receivers, receiverLabels, receiverCounts);
    for (std::u16string* statement : {&senderLabels, &senderCounts, &receiverLabels, &receiverCounts}) {
        *statement += kClose;
    }

    std::u16string labels = u"var GeneralLabel = [";
    std::u16string sentCounts = u"var DataSent = [";
    std::u16string receivedCounts = u"var DataReceived = [";
    const std::size_t fixed = senderLabels.size() + senderCounts.size() + receiverLabels.size() +
                              receiverCounts.size() + labels.size() + sentCounts.size() + receivedCounts.size() +
                              3 * kClose.size() + 1;

    const bool knownType =
        type == ANALYSE_BY_YEAR || type == ANALYSE_BY_MONTH || type == ANALYSE_BY_DAY || type == ANALYSE_BY_HOUR;
    if (knownType) {
        if (start == 0 && end == 0) {
            WholeRangeOf(type, sent, received, start, end);
        }
        std::size_t used = fixed;
        FileTime cursor = start;
        while (cursor <= end) {
            SystemTime fields;
            if (!InstantToFields(cursor, fields)) {
                break;
            }
            const std::u16string label = FormatPeriodLabel(type, fields);
            // One period costs its label, two counts of at most 11 units, and three commas.
            if (used + label.size() + 25 > kChartScriptCapacity) {
                break;
            }
            const std::size_t before = labels.size() + sentCounts.size() + receivedCounts.size();
            labels += label;
            labels += u',';
            const PeriodTally* sentTally = sent.Find(fields);
            AppendCount(sentCounts, sentTally ? sentTally->sent : 0);
            const PeriodTally* receivedTally = received.Find(fields);
            AppendCount(receivedCounts, receivedTally ? receivedTally->received : 0);
            used += labels.size() + sentCounts.size() + receivedCounts.size() - before;

            const FileTime next = AdvancePeriod(cursor, type);
            if (next <= cursor) {
                break;
            }
            cursor = next;
        }
    }

    auto script = std::make_unique<std::u16string>();
    script->reserve(fixed + labels.size() + sentCounts.size() + receivedCounts.size());
    *script += labels;
    *script += kClose;
    *script += sentCounts;
    *script += kClose;
    *script += receivedCounts;
    *script += kClose;
    *script += senderLabels;
    *script += senderCounts;
    *script += receiverLabels;
    *script += receiverCounts;
    return script;
}

} // namespace

int BuildChartScript(FileTime start, FileTime end, AnalysisType type) {
    if (type == 0) {
        return 1;
    }
    g_chartScriptSlot.Store(nullptr);
    try {
        g_chartScriptSlot.Store(BuildScriptText(start, end, type));
    } catch (const std::bad_alloc&) {
        // Out of memory: the slot stays empty and the run ends as usual.
        return 1;
    }
    return 0;
}

std::u16string MakeContactLabel(std::u16string_view address) {
    std::u16string_view text = address;
    const std::size_t at = text.find(u'@');
    if (at != std::u16string_view::npos && at != 0) {
        text = text.substr(0, at);
    }
    if (text.size() > kContactLabelUnits) {
        std::size_t length = kContactLabelUnits;
        // Never keep half of a surrogate pair: it could only be shown as a replacement character.
        if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
            --length;
        }
        text = text.substr(0, length);
    }
    std::u16string label;
    label.reserve(text.size() + 8);
    for (const char16_t unit : text) {
        switch (unit) {
        case u'"':
        case u'\'':
            break;
        case u'\\':
            label += u"\\\\";
            break;
        case u'\r':
            label += u"\\r";
            break;
        case u'\n':
            label += u"\\n";
            break;
        case u'\u2028':
            label += u"\\u2028";
            break;
        case u'\u2029':
            label += u"\\u2029";
            break;
        default:
            label += unit;
            break;
        }
    }
    return label;
}

void ChartScriptSlot::Store(std::unique_ptr<std::u16string> script) {
    {
        std::lock_guard lock(m_lock);
        m_script.swap(script);
    }
    // The text that was replaced is released here, outside the lock.
}

std::unique_ptr<std::u16string> ChartScriptSlot::Take() {
    std::lock_guard lock(m_lock);
    return std::move(m_script);
}
