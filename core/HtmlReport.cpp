// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the HTML report. Text from mail reaches the page in two ways only: escaped as HTML text in
// the tables, and as JSON string literals (with "<", ">" and "&" escaped) in the one inline script,
// whose chart library draws labels on a canvas. The page's content security policy forbids every
// request, so it works offline and leaks nothing when opened.
#include "core/HtmlReport.h"

#include "core/ChartLibrary.h"
#include "core/JsonReport.h"
#include "mailstore/headers/TextCodec.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>

namespace {

constexpr std::size_t kChartLabelUnits = 20;

// Chart colours of the chart page.
constexpr const char* kSentColour = "#F7464A";
constexpr const char* kReceivedColour = "#4D5360";
constexpr const char* kSenderColour = "#4D5360";
constexpr const char* kReceiverColour = "#7D4F6D";

constexpr const char* kStyle = R"css(
body { font: 15px/1.45 Helvetica, Arial, sans-serif; color: #222; background: #f8f8f8; margin: 24px auto; max-width: 1000px; padding: 0 16px; }
h1 { font-size: 26px; margin: 0 0 4px; }
h2 { font-size: 19px; margin: 28px 0 8px; border-bottom: 2px solid #66B82F; padding-bottom: 2px; }
h3 { font-size: 15px; margin: 12px 0 6px; }
.meta { color: #555; margin: 0 0 12px; }
.facts { display: flex; flex-wrap: wrap; gap: 10px; margin: 12px 0; }
.fact { background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: 8px 14px; min-width: 130px; }
.fact b { display: block; font-size: 20px; }
.chart { background: #fff; border: 1px solid #ddd; border-radius: 4px; padding: 10px; margin: 0 0 14px; break-inside: avoid; }
.chart canvas { max-width: 100%; height: auto !important; }
h2, h3 { break-after: avoid; }
.chart.empty canvas { display: none; }
.chart.empty::after { content: "No mail in this period"; color: #777; }
.chart.replies.empty::after { content: "No replies in this period"; }
.legend span { display: inline-block; width: 14px; height: 14px; margin: 0 4px -2px 12px; }
.columns { display: flex; flex-wrap: wrap; gap: 18px; }
.columns > div { flex: 1 1 300px; break-inside: avoid; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border: 1px solid #ddd; padding: 3px 6px; text-align: left; font-size: 13px; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
td.addr { color: #555; word-break: break-all; }
table.heat td { width: 3.6%; height: 20px; padding: 0; text-align: center; font-size: 10px; }
table.heat th { font-size: 11px; padding: 1px 3px; }
.none { color: #777; }
@media print { body { background: #fff; margin: 0; max-width: none; } .chart, table { break-inside: avoid; } }
)css";

constexpr const char* kDrawScript = R"js(
(function () {
    function bar(id, labels, sets) {
        var canvas = document.getElementById(id);
        if (!labels.length) {
            canvas.parentNode.className += " empty";
            return;
        }
        // Templates as functions: the library would otherwise compile its template strings at run
        // time, which the page's policy forbids.
        new Chart(canvas.getContext("2d")).Bar({labels: labels, datasets: sets}, {
            animation: false,
            scaleLabel: function (v) { return String(v.value); },
            tooltipTemplate: function (v) { return (v.label ? v.label + ": " : "") + v.value; },
            multiTooltipTemplate: function (v) { return String(v.value); },
            legendTemplate: function () { return ""; }
        });
    }
    var r = QuilletReport;
    bar("general", r.general.labels, [
        {fillColor: r.colours.sent, strokeColor: "rgba(220,220,220,1)", data: r.general.sent},
        {fillColor: r.colours.received, strokeColor: "rgba(151,187,205,1)", data: r.general.received}]);
    bar("senders", r.senders.labels, [
        {fillColor: r.colours.sender, strokeColor: "rgba(220,220,220,1)", data: r.senders.counts}]);
    bar("receivers", r.receivers.labels, [
        {fillColor: r.colours.receiver, strokeColor: "rgba(220,220,220,1)", data: r.receivers.counts}]);
    var delays = ["within an hour", "within a day", "within a week", "later"];
    bar("yourDelays", r.yourDelays.some(function (n) { return n > 0; }) ? delays : [], [
        {fillColor: r.colours.sent, strokeColor: "rgba(220,220,220,1)", data: r.yourDelays}]);
    bar("theirDelays", r.theirDelays.some(function (n) { return n > 0; }) ? delays : [], [
        {fillColor: r.colours.received, strokeColor: "rgba(151,187,205,1)", data: r.theirDelays}]);
    bar("years", r.years.labels, [
        {fillColor: r.colours.sent, strokeColor: "rgba(220,220,220,1)", data: r.years.sent},
        {fillColor: r.colours.received, strokeColor: "rgba(151,187,205,1)", data: r.years.received}]);
    document.body.setAttribute("data-drawn", "yes");
})();
)js";

void AppendNumber(std::string& out, std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

std::string Utf8Of(std::u16string_view text) {
    return mailstore::Utf16ToUtf8(text);
}

void AppendHtml(std::string& out, std::u16string_view text) {
    AppendHtmlText(out, Utf8Of(text));
}

// The chart page's contact label: the part before "@", at most 20 units, without splitting a pair.
std::u16string ChartLabel(std::u16string_view text) {
    const std::size_t at = text.find(u'@');
    if (at != std::u16string_view::npos && at != 0) {
        text = text.substr(0, at);
    }
    if (text.size() > kChartLabelUnits) {
        std::size_t length = kChartLabelUnits;
        if (text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) {
            --length;
        }
        text = text.substr(0, length);
    }
    return std::u16string(text);
}

std::string DateOfDay(std::uint32_t day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
    return text;
}

// "YYYY-MM-DD HH:MM" of a FormatLocalIso text; `none` when it is empty.
std::string ShownTime(const std::string& iso, const char* none) {
    if (iso.size() < 16) {
        return none;
    }
    std::string text = iso.substr(0, 16);
    text[10] = ' ';
    return text;
}

void AppendFact(std::string& out, const char* title, const std::string& value) {
    out += "<div class=\"fact\">";
    out += title;
    out += "<b>";
    AppendHtmlText(out, value);
    out += "</b></div>\n";
}

// A ranked table of people: name, address, count.
void AppendPeopleTable(std::string& out, const char* title, const std::vector<InsightEntry>& entries, std::size_t top) {
    out += "<div><h3>";
    out += title;
    out += "</h3>\n";
    if (entries.empty() || top == 0) {
        out += "<p class=\"none\">None in this period.</p></div>\n";
        return;
    }
    out += "<table><tr><th>Name</th><th>Address</th><th class=\"n\">Mails</th></tr>\n";
    for (std::size_t i = 0; i < entries.size() && i < top; ++i) {
        const InsightEntry& entry = entries[i];
        out += "<tr><td>";
        if (entry.label != entry.key) {
            AppendHtml(out, entry.label);
        }
        out += "</td><td class=\"addr\">";
        AppendHtml(out, entry.key);
        out += "</td><td class=\"n\">";
        AppendNumber(out, entry.count);
        out += "</td></tr>\n";
    }
    out += "</table></div>\n";
}

// A ranked table of keys (domains, receiver texts) with their counts.
void AppendKeyTable(std::string& out, const char* title, const char* keyTitle, const std::vector<InsightEntry>& entries,
                    std::size_t top) {
    out += "<div><h3>";
    out += title;
    out += "</h3>\n";
    if (entries.empty() || top == 0) {
        out += "<p class=\"none\">None in this period.</p></div>\n";
        return;
    }
    out += "<table><tr><th>";
    out += keyTitle;
    out += "</th><th class=\"n\">Mails</th></tr>\n";
    for (std::size_t i = 0; i < entries.size() && i < top; ++i) {
        out += "<tr><td class=\"addr\">";
        AppendHtml(out, entries[i].key);
        out += "</td><td class=\"n\">";
        AppendNumber(out, entries[i].count);
        out += "</td></tr>\n";
    }
    out += "</table></div>\n";
}

// The heatmap of one direction, Monday first, shaded by the share of the busiest hour.
void AppendHeatmap(std::string& out, const char* title, const WeekHourMatrix& matrix, const char* rgb) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::int64_t most = 0;
    for (const auto& day : matrix) {
        for (const std::int64_t count : day) {
            most = std::max(most, count);
        }
    }
    out += "<div><h3>";
    out += title;
    out += "</h3>\n<table class=\"heat\"><tr><th></th>";
    for (int hour = 0; hour < 24; ++hour) {
        out += "<th>";
        AppendNumber(out, hour);
        out += "</th>";
    }
    out += "</tr>\n";
    for (int row = 0; row < 7; ++row) {
        const int day = (row + 1) % 7;
        out += "<tr><th>";
        out += kDays[day];
        out += "</th>";
        for (int hour = 0; hour < 24; ++hour) {
            const std::int64_t count = matrix[static_cast<std::size_t>(day)][static_cast<std::size_t>(hour)];
            out += "<td title=\"";
            out += kDays[day];
            out += ' ';
            AppendNumber(out, hour);
            out += ":00: ";
            AppendNumber(out, count);
            out += '"';
            if (count > 0 && most > 0) {
                char style[96];
                const double share = 0.12 + 0.88 * static_cast<double>(count) / static_cast<double>(most);
                std::snprintf(style, sizeof style, " style=\"background:rgba(%s,%.2f);color:%s\"", rgb, share,
                              share > 0.55 ? "#fff" : "#222");
                out += style;
                out += '>';
                AppendNumber(out, count);
            } else {
                out += '>';
            }
            out += "</td>";
        }
        out += "</tr>\n";
    }
    out += "</table></div>\n";
}

void AppendLabelArray(std::string& out, const std::vector<InsightEntry>& entries, std::size_t shown) {
    out += '[';
    for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
        if (i != 0) {
            out += ',';
        }
        AppendJsonString(out, ChartLabel(entries[i].key));
    }
    out += ']';
}

void AppendCountArray(std::string& out, const std::vector<InsightEntry>& entries, std::size_t shown) {
    out += '[';
    for (std::size_t i = 0; i < entries.size() && i < shown; ++i) {
        if (i != 0) {
            out += ',';
        }
        AppendNumber(out, entries[i].count);
    }
    out += ']';
}

// The data the inline script draws, as one object literal.
void AppendChartData(std::string& out, const ReportData& data) {
    // The chart page's Top Sender and Top Receiver show ten bars whatever the tables show.
    constexpr std::size_t kBars = 10;
    out += "var QuilletReport = {\n\"colours\": {\"sent\": \"";
    out += kSentColour;
    out += "\", \"received\": \"";
    out += kReceivedColour;
    out += "\", \"sender\": \"";
    out += kSenderColour;
    out += "\", \"receiver\": \"";
    out += kReceiverColour;
    out += "\"},\n\"general\": {\"labels\": [";
    for (std::size_t i = 0; i < data.periods.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        AppendJsonString(out, data.periods[i].label);
    }
    out += "], \"sent\": [";
    for (std::size_t i = 0; i < data.periods.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        AppendNumber(out, data.periods[i].sent);
    }
    out += "], \"received\": [";
    for (std::size_t i = 0; i < data.periods.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        AppendNumber(out, data.periods[i].received);
    }
    out += "]},\n\"senders\": {\"labels\": ";
    AppendLabelArray(out, data.senders, kBars);
    out += ", \"counts\": ";
    AppendCountArray(out, data.senders, kBars);
    out += "},\n\"receivers\": {\"labels\": ";
    AppendLabelArray(out, data.receivers, kBars);
    out += ", \"counts\": ";
    AppendCountArray(out, data.receivers, kBars);
    out += "},\n\"years\": {\"labels\": [";
    std::string sent;
    std::string received;
    bool first = true;
    for (const auto& [year, counts] : data.insights.years) {
        if (!first) {
            out += ',';
            sent += ',';
            received += ',';
        }
        first = false;
        out += '"';
        AppendNumber(out, year);
        out += '"';
        AppendNumber(sent, counts.sent);
        AppendNumber(received, counts.received);
    }
    out += "], \"sent\": [" + sent + "], \"received\": [" + received + "]},\n";
    const auto delays = [&](const char* name, const ReplyStats& replies) {
        out += '"';
        out += name;
        out += "\": [";
        for (std::size_t i = 0; i < replies.byDelay.size(); ++i) {
            if (i != 0) {
                out += ',';
            }
            AppendNumber(out, replies.byDelay[i]);
        }
        out += ']';
    };
    delays("yourDelays", data.conversations.yourReplies);
    out += ",\n";
    delays("theirDelays", data.conversations.theirReplies);
    out += "\n};\n";
}

// A delay in words: "45 s", "12 min", "3 h 20 min", "2 d 5 h".
std::string DelayText(std::int64_t seconds) {
    if (seconds < 60) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + " min";
    }
    if (seconds < 86400) {
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
    }
    return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
}

std::string RepliesFact(const ReplyStats& replies) {
    std::string text = std::to_string(replies.count);
    if (replies.medianSeconds) {
        text += ", median " + DelayText(*replies.medianSeconds);
    }
    return text;
}

// A ranked table of reply contacts: name, address, replies, median delay.
void AppendReplyTable(std::string& out, const char* title, const std::vector<ReplyContact>& contacts, std::size_t top) {
    out += "<div><h3>";
    out += title;
    out += "</h3>\n";
    if (contacts.empty() || top == 0) {
        out += "<p class=\"none\">None in this period.</p></div>\n";
        return;
    }
    out += "<table><tr><th>Name</th><th>Address</th><th class=\"n\">Replies</th><th class=\"n\">Median</th></tr>\n";
    for (std::size_t i = 0; i < contacts.size() && i < top; ++i) {
        const ReplyContact& contact = contacts[i];
        out += "<tr><td>";
        if (contact.label != contact.key) {
            AppendHtml(out, contact.label);
        }
        out += "</td><td class=\"addr\">";
        AppendHtml(out, contact.key);
        out += "</td><td class=\"n\">";
        AppendNumber(out, contact.count);
        out += "</td><td class=\"n\">";
        AppendHtmlText(out, DelayText(contact.medianSeconds));
        out += "</td></tr>\n";
    }
    out += "</table></div>\n";
}

void AppendChart(std::string& out, const char* id, const char* title, const char* legend, const char* kind = nullptr) {
    out += kind != nullptr ? std::string("<div class=\"chart ") + kind + "\"><h3>"
                           : std::string("<div class=\"chart\"><h3>");
    out += title;
    out += "</h3>";
    if (legend != nullptr) {
        out += legend;
    }
    out += "<canvas id=\"";
    out += id;
    out += "\" width=\"940\" height=\"300\"></canvas></div>\n";
}

} // namespace

void AppendHtmlText(std::string& out, std::string_view utf8) {
    for (const char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

int WriteHtmlReport(const ReportData& data, std::size_t top, std::ostream& out) {
    const InsightTally& insights = data.insights;
    std::string html;
    html.reserve(200 * 1024);
    html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
            "style-src 'unsafe-inline'\">\n";
    html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Quillet mail report";
    if (!data.store.empty()) {
        html += " – ";
        AppendHtmlText(html, data.store);
    }
    html += "</title>\n<style>";
    html += kStyle;
    html += "</style>\n</head>\n<body>\n<h1>Mail report</h1>\n<p class=\"meta\">";
    if (!data.store.empty()) {
        html += "Store: ";
        AppendHtmlText(html, data.store);
        html += " · ";
    }
    if (data.start == 0 && data.end == 0) {
        html += "the whole period";
    } else {
        html += "from ";
        AppendHtmlText(html, ShownTime(LocalIsoOf(data.start), ""));
        html += " to ";
        AppendHtmlText(html, ShownTime(LocalIsoOf(data.end), ""));
    }
    html += ", counted by ";
    html += AnalysisTypeName(data.type);
    html += "</p>\n<div class=\"facts\">\n";
    AppendFact(html, "Sent", std::to_string(insights.sent));
    AppendFact(html, "Received", std::to_string(insights.received));
    AppendFact(html, "First mail", ShownTime(UtcAsLocalIsoOf(insights.firstMailUtc), "–"));
    AppendFact(html, "Last mail", ShownTime(UtcAsLocalIsoOf(insights.lastMailUtc), "–"));
    if (const auto [day, count] = BusiestDay(insights); count > 0) {
        AppendFact(html, "Busiest day", DateOfDay(day) + " (" + std::to_string(count) + ")");
    } else {
        AppendFact(html, "Busiest day", "–");
    }
    html += "</div>\n<h2>Charts</h2>\n";
    const std::string legend = std::string("<p class=\"legend\"><span style=\"background:") + kSentColour +
                               "\"></span>Sent<span style=\"background:" + kReceivedColour + "\"></span>Received</p>";
    AppendChart(html, "general", "General", legend.c_str());
    AppendChart(html, "senders", "Top Sender", nullptr);
    AppendChart(html, "receivers", "Top Receiver", nullptr);
    AppendChart(html, "years", "Per year", legend.c_str());
    html += "<h2>When you mail</h2>\n<div class=\"columns\">\n";
    AppendHeatmap(html, "Sent, by weekday and hour", insights.sentByWeekHour, "247,70,74");
    AppendHeatmap(html, "Received, by weekday and hour", insights.receivedByWeekHour, "77,83,96");
    html += "</div>\n<h2>People</h2>\n<div class=\"columns\">\n";
    AppendPeopleTable(html, "Who writes to you", data.senders, top);
    AppendPeopleTable(html, "Who you write to", insights.recipients.Top(top), top);
    html += "</div>\n<h2>Organisations</h2>\n<div class=\"columns\">\n";
    AppendKeyTable(html, "Mail from", "Domain", insights.senderDomains.Top(top), top);
    AppendKeyTable(html, "Mail to", "Domain", insights.recipientDomains.Top(top), top);
    html += "</div>\n<h2>Your addresses</h2>\n<div class=\"columns\">\n";
    AppendPeopleTable(html, "Sent from", insights.identities.Top(top), top);
    const ConversationSummary& conversations = data.conversations;
    html += "</div>\n<h2>Conversations</h2>\n<div class=\"facts\">\n";
    AppendFact(html, "Your replies", RepliesFact(conversations.yourReplies));
    AppendFact(html, "Replies to you", RepliesFact(conversations.theirReplies));
    AppendFact(html, "Unanswered", std::to_string(conversations.unanswered));
    AppendFact(html, "Lists and bulk", std::to_string(conversations.bulk));
    html += "</div>\n";
    AppendChart(html, "yourDelays", "How fast you answer", nullptr, "replies");
    AppendChart(html, "theirDelays", "How fast you are answered", nullptr, "replies");
    html += "<div class=\"columns\">\n";
    AppendReplyTable(html, "Whom you answer", conversations.yourReplies.contacts, top);
    AppendReplyTable(html, "Who answers you", conversations.theirReplies.contacts, top);
    AppendPeopleTable(html, "Waiting for your answer", conversations.unansweredSenders, top);
    std::vector<InsightEntry> lists;
    for (const ListCount& list : conversations.lists) {
        lists.push_back(InsightEntry{list.id, list.id, list.count});
    }
    AppendKeyTable(html, "Lists", "List", lists, top);
    html += "</div>\n<script>\n";
    html += ChartLibraryText();
    html += "</script>\n<script>\n";
    AppendChartData(html, data);
    html += kDrawScript;
    html += "</script>\n</body>\n</html>\n";
    out.write(html.data(), static_cast<std::streamsize>(html.size()));
    out.flush();
    return out ? 0 : 1;
}

int ExportFormatOf(const std::filesystem::path& path) {
    std::string suffix = path.extension().string();
    for (char& c : suffix) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return suffix == ".html" || suffix == ".htm" ? EXPORT_HTML : EXPORT_CSV;
}

int WriteExportedHtmlReport(const ReportData& data) {
    constexpr std::size_t kDesktopTop = 10;
    std::ofstream file;
    {
        std::lock_guard lock(g_csExportPath);
        file.open(g_szExportPath, std::ios::out | std::ios::binary | std::ios::trunc);
    }
    if (!file.is_open()) {
        return 1;
    }
    const int written = WriteHtmlReport(data, kDesktopTop, file);
    file.close();
    return written == 0 && !file.fail() ? 0 : 1;
}

int WriteHtmlReport(const ReportData& data, std::size_t top, const std::filesystem::path& path) {
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        return 1;
    }
    const int written = WriteHtmlReport(data, top, file);
    file.close();
    return written == 0 && !file.fail() ? 0 : 1;
}
