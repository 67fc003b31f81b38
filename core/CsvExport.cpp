// SPDX-License-Identifier: GPL-3.0-or-later
// Writing a run's tallies as CSV lines: UTF-8 without a byte-order mark, CR LF, no header.
#include "core/CsvExport.h"

#include "base/Utf.h"
#include "core/PeriodLabels.h"
#include "core/TallyTables.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace {

std::atomic<int> g_nLastExportErrno{0};

// Lines are gathered into a buffer and written in pieces of about this size.
constexpr std::size_t kFlushBytes = 64 * 1024;

// A control character other than TAB (C0, DEL, C1) has no place in a name and some readers break a
// row at it, so it is written as U+FFFD.
bool IsControl(char16_t unit) {
    return (unit < 0x20 && unit != u'\t') || (unit >= 0x7F && unit <= 0x9F);
}

// The text as UTF-8, its control characters replaced and, in a quoted field, its quotes doubled.
void AppendText(std::string& line, std::u16string_view text, bool quoted) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsControl(unit)) {
            AppendUtf16AsUtf8(text.substr(from, i - from), line);
            line += "\xEF\xBF\xBD";
            from = i + 1;
        } else if (quoted && unit == u'"') {
            AppendUtf16AsUtf8(text.substr(from, i + 1 - from), line);
            line += '"';
            from = i + 1;
        }
    }
    AppendUtf16AsUtf8(text.substr(from), line);
}

// A field that a reader could split is quoted as a whole, prefix included: one holding a comma or a
// double quote, as RFC 4180 asks (a line break is a control character, so none is left), and one
// holding a semicolon or a TAB, which spreadsheets in many locales take as the separator (a contact
// "x;=1+1" would otherwise give a cell "=1+1" that they evaluate). Quoting a field that needed none
// changes nothing for a reader that splits at commas.
void AppendField(std::string& line, std::string_view prefix, std::u16string_view text) {
    const bool quoted = text.find_first_of(u",\";\t") != std::u16string_view::npos;
    if (quoted) {
        line += '"';
    }
    line += prefix;
    AppendText(line, text, quoted);
    if (quoted) {
        line += '"';
    }
}

void AppendCount(std::string& line, std::int32_t value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    line.append(digits, result.ptr);
}

void AppendPeriodLine(std::string& buffer, AnalysisType type, const PeriodTally& tally) {
    AppendField(buffer, "Time:", FormatPeriodLabel(type, tally.time));
    buffer += ",Sent:";
    AppendCount(buffer, tally.sent);
    buffer += ",Received:";
    AppendCount(buffer, tally.received);
    buffer += ",\r\n";
}

void AppendContactLine(std::string& buffer, std::string_view prefix, const ContactTally& contact) {
    AppendField(buffer, prefix, contact.address);
    buffer += ',';
    AppendCount(buffer, contact.count);
    buffer += ",\r\n";
}

void FlushIfFull(std::string& buffer, std::ostream& out) {
    if (buffer.size() >= kFlushBytes) {
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffer.clear();
    }
}

} // namespace

int WriteCsvExport(AnalysisType type, std::ostream& out) {
    std::string buffer;
    buffer.reserve(kFlushBytes + 1024);
    for (const PeriodList* list : {&g_tallies.SentList(type), &g_tallies.ReceivedList(type)}) {
        for (const PeriodTally& tally : *list) {
            AppendPeriodLine(buffer, type, tally);
            FlushIfFull(buffer, out);
        }
    }
    for (const ContactTally& sender : g_tallies.senders) {
        AppendContactLine(buffer, "Sender:", sender);
        FlushIfFull(buffer, out);
    }
    for (const ContactTally& receiver : g_tallies.receivers) {
        AppendContactLine(buffer, "Receiver:", receiver);
        FlushIfFull(buffer, out);
    }
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.flush();
    return out ? 0 : 1;
}

int LastExportErrno() {
    return g_nLastExportErrno.load();
}

int WriteCsvExport(AnalysisType type) {
    std::ofstream file;
    errno = 0;
    {
        // Held while the path is opened, so a path changed meanwhile is seen whole or not at all.
        std::lock_guard lock(g_csExportPath);
        file.open(g_szExportPath, std::ios::out | std::ios::binary | std::ios::trunc);
    }
    if (!file.is_open()) {
        g_nLastExportErrno.store(errno != 0 ? errno : EACCES);
        return 1;
    }
    const int written = WriteCsvExport(type, file);
    file.close();
    // A failed write (a full disk) is a failed export, not a written file.
    if (written != 0 || file.fail()) {
        g_nLastExportErrno.store(errno != 0 ? errno : EIO);
        return 1;
    }
    g_nLastExportErrno.store(0);
    return 0;
}
