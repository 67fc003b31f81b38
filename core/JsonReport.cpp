// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the JSON report.
#include "core/JsonReport.h"

#include "mailstore/headers/TextCodec.h"

#include <charconv>
#include <cstdio>
#include <optional>

namespace {

void AppendNumber(std::string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

// A time as a JSON string, or null when there is none.
void AppendTimeOrNull(std::string& out, const std::string& iso) {
    if (iso.empty()) {
        out += "null";
        return;
    }
    out += '"';
    out += iso;
    out += '"';
}

// A ranked list of entries as objects with the key under `keyName` and, when `withName`, the label.
void AppendEntries(std::string& out, const std::vector<InsightEntry>& entries, std::size_t top, const char* keyName,
                   bool withName) {
    out += '[';
    for (std::size_t i = 0; i < entries.size() && i < top; ++i) {
        const InsightEntry& entry = entries[i];
        out += i == 0 ? "\n    {\"" : ",\n    {\"";
        out += keyName;
        out += "\": ";
        AppendJsonString(out, entry.key);
        if (withName) {
            out += ", \"name\": ";
            AppendJsonString(out, entry.label == entry.key ? std::u16string_view() : std::u16string_view(entry.label));
        }
        out += ", \"count\": ";
        AppendNumber(out, entry.count);
        out += '}';
    }
    out += entries.empty() || top == 0 ? "]" : "\n  ]";
}

void AppendMatrix(std::string& out, const WeekHourMatrix& matrix) {
    out += '[';
    for (std::size_t day = 0; day < matrix.size(); ++day) {
        out += day == 0 ? "\n      [" : ",\n      [";
        for (std::size_t hour = 0; hour < matrix[day].size(); ++hour) {
            if (hour != 0) {
                out += ',';
            }
            AppendNumber(out, matrix[day][hour]);
        }
        out += ']';
    }
    out += "\n    ]";
}

void AppendShareOrNull(std::string& out, const std::optional<double>& share) {
    if (!share) {
        out += "null";
        return;
    }
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, *share);
    out.append(digits, result.ptr);
}

void AppendReplies(std::string& out, const ReplyStats& replies, std::size_t top) {
    out += "{\"count\": ";
    AppendNumber(out, replies.count);
    out += ", \"medianSeconds\": ";
    if (replies.medianSeconds) {
        AppendNumber(out, *replies.medianSeconds);
    } else {
        out += "null";
    }
    out += ", \"withinHour\": ";
    AppendShareOrNull(out, replies.withinHour);
    out += ", \"withinDay\": ";
    AppendShareOrNull(out, replies.withinDay);
    out += ", \"withinWeek\": ";
    AppendShareOrNull(out, replies.withinWeek);
    out += ", \"contacts\": [";
    for (std::size_t i = 0; i < replies.contacts.size() && i < top; ++i) {
        const ReplyContact& contact = replies.contacts[i];
        out += i == 0 ? "\n      {\"address\": " : ",\n      {\"address\": ";
        AppendJsonString(out, contact.key);
        out += ", \"name\": ";
        AppendJsonString(out,
                         contact.label == contact.key ? std::u16string_view() : std::u16string_view(contact.label));
        out += ", \"count\": ";
        AppendNumber(out, contact.count);
        out += ", \"medianSeconds\": ";
        AppendNumber(out, contact.medianSeconds);
        out += '}';
    }
    out += replies.contacts.empty() || top == 0 ? "]}" : "\n    ]}";
}

void AppendConversations(std::string& out, const ConversationSummary& conversations, std::size_t top) {
    out += ",\n  \"conversations\": {\n    \"yourReplies\": ";
    AppendReplies(out, conversations.yourReplies, top);
    out += ",\n    \"theirReplies\": ";
    AppendReplies(out, conversations.theirReplies, top);
    out += ",\n    \"unanswered\": {\"count\": ";
    AppendNumber(out, conversations.unanswered);
    out += ", \"senders\": ";
    std::string senders;
    AppendEntries(senders, conversations.unansweredSenders, top, "address", true);
    // The ranked list is written at the top level's indentation; here it sits one level deeper.
    for (std::size_t at = senders.find('\n'); at != std::string::npos; at = senders.find('\n', at + 1)) {
        senders.insert(at + 1, "    ");
    }
    out += senders;
    out += "},\n    \"bulk\": {\"count\": ";
    AppendNumber(out, conversations.bulk);
    out += ", \"lists\": [";
    for (std::size_t i = 0; i < conversations.lists.size() && i < top; ++i) {
        out += i == 0 ? "\n      {\"id\": " : ",\n      {\"id\": ";
        AppendJsonString(out, conversations.lists[i].id);
        out += ", \"count\": ";
        AppendNumber(out, conversations.lists[i].count);
        out += '}';
    }
    out += conversations.lists.empty() || top == 0 ? "]}" : "\n    ]}";
    out += "\n  }";
}

} // namespace

const char* AnalysisTypeName(AnalysisType type) {
    switch (type) {
    case ANALYSE_BY_YEAR:
        return "year";
    case ANALYSE_BY_MONTH:
        return "month";
    case ANALYSE_BY_DAY:
        return "day";
    case ANALYSE_BY_HOUR:
        return "hour";
    default:
        return "none";
    }
}

std::string LocalIsoOf(FileTime local) {
    SystemTime fields;
    return local != 0 && InstantToFields(local, fields) ? FormatLocalIso(fields) : std::string();
}

std::string UtcAsLocalIsoOf(FileTime utc) {
    SystemTime fields;
    return utc != 0 && UtcToLocalFields(utc, fields) ? FormatLocalIso(fields) : std::string();
}

std::string FormatLocalIso(const SystemTime& fields) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", fields.wYear, fields.wMonth,
                                     fields.wDay, fields.wHour, fields.wMinute, fields.wSecond);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

void AppendJsonString(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // U+2028 and U+2029 end a line in older script engines.
        if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 || static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void AppendJsonString(std::string& out, std::u16string_view text) {
    AppendJsonString(out, mailstore::Utf16ToUtf8(text));
}

int WriteJsonReport(const ReportData& data, std::size_t top, std::ostream& out) {
    const InsightTally& insights = data.insights;
    std::string json;
    json += "{\n  \"format\": \"quillet-report\",\n  \"version\": ";
    if (data.stores.size() > 1) {
        AppendNumber(json, kJsonReportStoresVersion);
        json += ",\n  \"stores\": [";
        for (std::size_t i = 0; i < data.stores.size(); ++i) {
            json += i == 0 ? "" : ", ";
            AppendJsonString(json, std::string_view(data.stores[i]));
        }
        json += "]";
    } else {
        AppendNumber(json, kJsonReportVersion);
        json += ",\n  \"store\": ";
        AppendJsonString(json, std::string_view(data.store));
    }
    json += ",\n  \"period\": {\"type\": \"";
    json += AnalysisTypeName(data.type);
    json += "\", \"whole\": ";
    json += data.start == 0 && data.end == 0 ? "true" : "false";
    json += ", \"start\": ";
    AppendTimeOrNull(json, LocalIsoOf(data.start));
    json += ", \"end\": ";
    AppendTimeOrNull(json, LocalIsoOf(data.end));
    json += "},\n  \"totals\": {\"sent\": ";
    AppendNumber(json, insights.sent);
    json += ", \"received\": ";
    AppendNumber(json, insights.received);
    json += "},\n  \"firstMail\": ";
    AppendTimeOrNull(json, UtcAsLocalIsoOf(insights.firstMailUtc));
    json += ",\n  \"lastMail\": ";
    AppendTimeOrNull(json, UtcAsLocalIsoOf(insights.lastMailUtc));
    json += ",\n  \"busiestDay\": ";
    if (const auto [day, count] = BusiestDay(insights); count > 0) {
        char date[16];
        std::snprintf(date, sizeof date, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
        json += "{\"date\": \"";
        json += date;
        json += "\", \"count\": ";
        AppendNumber(json, count);
        json += '}';
    } else {
        json += "null";
    }
    json += ",\n  \"periods\": [";
    for (std::size_t i = 0; i < data.periods.size(); ++i) {
        const ReportPeriod& period = data.periods[i];
        json += i == 0 ? "\n    {\"label\": " : ",\n    {\"label\": ";
        AppendJsonString(json, period.label);
        json += ", \"start\": ";
        // Every period has a start, also the zero instant's of a whole-period run that counted nothing
        // (its one period is the year 1601): 0 is a time here, not "none".
        SystemTime fields;
        AppendTimeOrNull(json, InstantToFields(period.start, fields) ? FormatLocalIso(fields) : std::string());
        json += ", \"sent\": ";
        AppendNumber(json, period.sent);
        json += ", \"received\": ";
        AppendNumber(json, period.received);
        json += '}';
    }
    json += data.periods.empty() ? "]" : "\n  ]";
    json += ",\n  \"topSenders\": ";
    AppendEntries(json, data.senders, top, "address", true);
    json += ",\n  \"topReceivers\": ";
    AppendEntries(json, data.receivers, top, "text", false);
    json += ",\n  \"recipients\": ";
    AppendEntries(json, insights.recipients.Top(top), top, "address", true);
    json += ",\n  \"senderDomains\": ";
    AppendEntries(json, insights.senderDomains.Top(top), top, "domain", false);
    json += ",\n  \"recipientDomains\": ";
    AppendEntries(json, insights.recipientDomains.Top(top), top, "domain", false);
    json += ",\n  \"identities\": ";
    AppendEntries(json, insights.identities.Top(top), top, "address", true);
    json += ",\n  \"weekHours\": {\n    \"sent\": ";
    AppendMatrix(json, insights.sentByWeekHour);
    json += ",\n    \"received\": ";
    AppendMatrix(json, insights.receivedByWeekHour);
    json += "\n  },\n  \"years\": [";
    bool firstYear = true;
    for (const auto& [year, counts] : insights.years) {
        json += firstYear ? "\n    {\"year\": " : ",\n    {\"year\": ";
        firstYear = false;
        AppendNumber(json, year);
        json += ", \"sent\": ";
        AppendNumber(json, counts.sent);
        json += ", \"received\": ";
        AppendNumber(json, counts.received);
        json += '}';
    }
    json += insights.years.empty() ? "]" : "\n  ]";
    AppendConversations(json, data.conversations, top);
    json += "\n}\n";
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    out.flush();
    return out ? 0 : 1;
}
