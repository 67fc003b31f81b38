// Writing the JSON report.
#include "core/JsonReport.h"

#include "mailstore/headers/TextCodec.h"

#include <charconv>
#include <cstdio>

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
    AppendNumber(json, kJsonReportVersion);
    json += ",\n  \"store\": ";
    AppendJsonString(json, std::string_view(data.store));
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
        AppendTimeOrNull(json, LocalIsoOf(period.start));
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
    json += insights.years.empty() ? "]\n}\n" : "\n  ]\n}\n";
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    out.flush();
    return out ? 0 : 1;
}
