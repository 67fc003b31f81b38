// SPDX-License-Identifier: GPL-3.0-or-later
// The CSV export: the exact bytes of the four blocks, quoting of fields that would split, UTF-8 text
// without a byte-order mark, control characters replaced, the file as a real CSV reader splits it at
// ",", ";" and TAB, and the file side (replaced content, failed opens and failed writes).
#include "CoreTestSupport.h"

#include "core/CsvExport.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace {

using testsupport::ReadFile;

std::string Export(AnalysisType type) {
    std::ostringstream out;
    EXPECT_EQ(WriteCsvExport(type, out), 0);
    return out.str();
}

// A private folder for the files a test writes, removed afterwards; the export path is cleared too.
class CsvFileTest : public TallyFixture {
protected:
    void SetUp() override { TallyFixture::SetUp(); }
    void TearDown() override {
        SetExportPath({});
        TallyFixture::TearDown();
    }
    static void SetExportPath(const std::filesystem::path& path) {
        std::lock_guard lock(g_csExportPath);
        g_szExportPath = path;
    }
    testsupport::TempDir m_temp{"csv"};
    const std::filesystem::path m_folder = m_temp.path();
};

using CsvExportTest = TallyFixture;

void TallyTheAugustExample() {
    for (int hour : {8, 11, 19}) {
        TallyMail(ANALYSE_BY_DAY, SentMail(At(2013, 8, 26, hour), u"office"));
    }
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(At(2013, 8, 25, 9), u"billing", u"Billing"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(At(2013, 8, 25, 16), u"billing", u"Billing"));
}

constexpr const char* kAugustLines = "Time:'8-26',Sent:3,Received:0,\r\n"
                                     "Time:'8-25',Sent:0,Received:2,\r\n"
                                     "Sender:billing,2,\r\n"
                                     "Receiver:office,3,\r\n";

TEST_F(CsvExportTest, TheFourLinesOfTheAugustExample) {
    TallyTheAugustExample();
    EXPECT_EQ(Export(ANALYSE_BY_DAY), kAugustLines);
}

TEST_F(CsvExportTest, BlocksComeInListOrderWithEveryContact) {
    // Received mail first and dates out of order: the sent block still leads, each in first-met order.
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(At(2014, 1, 1, 0, 30), u"s0"));
    TallyMail(ANALYSE_BY_DAY, SentMail(At(2014, 1, 1, 1), u"r"));
    TallyMail(ANALYSE_BY_DAY, SentMail(At(2013, 12, 31, 23), u"r"));
    TallyMail(ANALYSE_BY_DAY, ReceivedMail(At(2013, 12, 31, 22), u"s1"));
    for (int i = 2; i < 12; ++i) {
        TallyMail(ANALYSE_BY_DAY, ReceivedMail(At(2014, 1, 1, 3), U16("s" + std::to_string(i))));
    }
    std::string expected = "Time:'1-1',Sent:1,Received:0,\r\n"
                           "Time:'12-31',Sent:1,Received:0,\r\n"
                           "Time:'1-1',Sent:0,Received:11,\r\n"
                           "Time:'12-31',Sent:0,Received:1,\r\n";
    for (int i = 0; i < 12; ++i) {
        expected += "Sender:s" + std::to_string(i) + ",1,\r\n";
    }
    expected += "Receiver:r,2,\r\n";
    EXPECT_EQ(Export(ANALYSE_BY_DAY), expected);
}

struct TypeCase {
    AnalysisType type;
    std::string lines;
};

void PrintTo(const TypeCase& type, std::ostream* out) {
    *out << "type " << type.type;
}

class PeriodLines : public TallyFixture, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(PeriodLines, LabelTheTalliesOfTheType) {
    TallyMail(GetParam().type, SentMail(At(2013, 8, 31, 14, 5), u"r"));
    TallyMail(GetParam().type, ReceivedMail(At(2013, 8, 31, 14, 55), u"s"));
    EXPECT_EQ(Export(GetParam().type), GetParam().lines + "Sender:s,1,\r\nReceiver:r,1,\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    CsvExport, PeriodLines,
    ::testing::Values(TypeCase{ANALYSE_BY_YEAR, "Time:'2013',Sent:1,Received:0,\r\nTime:'2013',Sent:0,Received:1,\r\n"},
                      TypeCase{ANALYSE_BY_MONTH,
                               "Time:'2013-8',Sent:1,Received:0,\r\nTime:'2013-8',Sent:0,Received:1,\r\n"},
                      TypeCase{ANALYSE_BY_DAY, "Time:'8-31',Sent:1,Received:0,\r\nTime:'8-31',Sent:0,Received:1,\r\n"},
                      TypeCase{ANALYSE_BY_HOUR, "Time:'14',Sent:1,Received:0,\r\nTime:'14',Sent:0,Received:1,\r\n"},
                      // Not a period type: the contacts alone.
                      TypeCase{3, ""}));

struct TextCase {
    const char* name;
    std::u16string address;
    std::string sender; // the whole sender line
};

void PrintTo(const TextCase& text, std::ostream* out) {
    *out << text.name;
}

class ContactText : public TallyFixture, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ContactText, IsWrittenAsOneField) {
    TallyMail(ANALYSE_BY_YEAR, ReceivedMail(At(2013, 8, 25), GetParam().address));
    TallyMail(ANALYSE_BY_YEAR, SentMail(At(2013, 8, 25), GetParam().address));
    std::string receiver = GetParam().sender;
    if (receiver.front() == '"') {
        receiver.replace(1, 6, "Receiver");
    } else {
        receiver.replace(0, 6, "Receiver");
    }
    EXPECT_EQ(Export(ANALYSE_BY_YEAR),
              "Time:'2013',Sent:1,Received:0,\r\nTime:'2013',Sent:0,Received:1,\r\n" + GetParam().sender + receiver);
}

INSTANTIATE_TEST_SUITE_P(
    CsvExport, ContactText,
    ::testing::Values(
        // Whole, not cut at the "@" or after 20 units; apostrophes stay.
        TextCase{"Plain", u"o'brien.patrick.longer.than.twenty@example.com",
                 "Sender:o'brien.patrick.longer.than.twenty@example.com,1,\r\n"},
        TextCase{"Empty", u"", "Sender:,1,\r\n"},
        // A comma, a double quote, a semicolon or a TAB quotes the whole field, prefix included, quotes
        // doubled: spreadsheets split at ";" or TAB in many locales, and a cell split off there could
        // start with "=".
        TextCase{"Comma", u"Smith, John; Doe, Jane", "\"Sender:Smith, John; Doe, Jane\",1,\r\n"},
        TextCase{"Quote", u"\"Bob\" <bob@example.com>", "\"Sender:\"\"Bob\"\" <bob@example.com>\",1,\r\n"},
        TextCase{"Semicolon", u"semi;=1+1", "\"Sender:semi;=1+1\",1,\r\n"},
        TextCase{"Tab", u"tab\t=1+1", "\"Sender:tab\t=1+1\",1,\r\n"},
        TextCase{"SemicolonAndQuote", u"a;\"=2\"", "\"Sender:a;\"\"=2\"\"\",1,\r\n"},
        // Control characters but TAB (C0, DEL, C1, line breaks among them) become U+FFFD, so no line
        // breaks inside a field; they alone quote nothing.
        TextCase{"LineBreaks", u"a\rb\nc\r\n",
                 "Sender:a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD"
                 "c\xEF\xBF\xBD\xEF\xBF\xBD,1,\r\n"},
        TextCase{"Controls", std::u16string(u"n\0e\x1B[2J\x7F\u0085\u009F\u00A0", 11),
                 "Sender:n\xEF\xBF\xBD"
                 "e\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC2\xA0,1,\r\n"},
        TextCase{"ControlInQuotedField", u"a,\x01\"", "\"Sender:a,\xEF\xBF\xBD\"\"\",1,\r\n"},
        TextCase{"ControlBeforePair", u"\x01\U0001F600", "Sender:\xEF\xBF\xBD\xF0\x9F\x98\x80,1,\r\n"},
        // UTF-8 without a byte-order mark: every name kept, whatever its script; a surrogate without its
        // partner becomes U+FFFD.
        // U+0080 to U+009F are the C1 controls, replaced as the others are.
        TextCase{"Latin1", u"Jos\u00E9 \u00FF\u0080\u00A0\u00A1",
                 "Sender:Jos\xC3\xA9 \xC3\xBF\xEF\xBF\xBD\xC2\xA0\xC2\xA1,1,\r\n"},
        TextCase{"Cyrillic", u"\u0416uk@x", "Sender:\xD0\x96uk@x,1,\r\n"},
        TextCase{"Greek", u"\u0393\u03B9\u03CE\u03C1\u03B3\u03BF\u03C2",
                 "Sender:\xCE\x93\xCE\xB9\xCF\x8E\xCF\x81\xCE\xB3\xCE\xBF\xCF\x82,1,\r\n"},
        TextCase{"AboveLatin1", u"\u0100\u4E2D\uFFFD", "Sender:\xC4\x80\xE4\xB8\xAD\xEF\xBF\xBD,1,\r\n"},
        TextCase{"Pair", u"a\U0001F600b",
                 "Sender:a\xF0\x9F\x98\x80"
                 "b,1,\r\n"},
        TextCase{"LoneSurrogate",
                 u"a\xD800"
                 "b",
                 "Sender:a\xEF\xBF\xBD"
                 "b,1,\r\n"},
        TextCase{"QuotedAndWide", u"\u4E2D,\"\u00E9\"", "\"Sender:\xE4\xB8\xAD,\"\"\xC3\xA9\"\"\",1,\r\n"}));

TEST_F(CsvExportTest, NothingTalliedIsNothingWritten) {
    EXPECT_EQ(Export(ANALYSE_BY_YEAR), "");
    EXPECT_EQ(Export(0), "");
}

TEST_F(CsvFileTest, WritesTheFileAndReplacesItsContent) {
    const std::filesystem::path path = m_folder / "export.csv";
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(5000, 'x');
    }
    TallyTheAugustExample();
    SetExportPath(path);
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 0);
    EXPECT_EQ(ReadFile(path), kAugustLines);

    ResetTallies();
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 0);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0U);
}

TEST_F(CsvFileTest, ANonAsciiPathIsOpenedAsItIs) {
    const std::filesystem::path path = m_folder / u8"\u00C4rger \u4E2D.csv";
    TallyTheAugustExample();
    SetExportPath(path);
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 0);
    EXPECT_EQ(ReadFile(path), kAugustLines);
}

TEST_F(CsvFileTest, AFileThatCannotBeOpenedOrWrittenReturnsOne) {
    TallyTheAugustExample();
    const std::filesystem::path missing = m_folder / "no such folder" / "export.csv";
    SetExportPath(missing);
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 1);
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

    SetExportPath(m_folder); // a folder, not a file
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 1);

    SetExportPath({});
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 1);

    // The open succeeds but no byte can be written: a full disk is a failed export.
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    SetExportPath("/dev/full");
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 1);

    // A failed export leaves the tallies for the chart script of the same run.
    EXPECT_EQ(g_tallies.daySent.size(), 1U);
    EXPECT_EQ(g_tallies.senders.size(), 1U);
}

// The cells a real CSV reader (Python's csv module, as loose as a spreadsheet about text after a
// closing quote) finds in the file when it splits at `separator`: one row a line, cells joined by
// U+001F, which the export never writes.
std::vector<std::string> CellsAsRead(const std::filesystem::path& file, char separator) {
    const std::string script = "import csv,sys\n"
                               "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                               "    for row in csv.reader(f, delimiter=sys.argv[2]):\n"
                               "        print('\\x1f'.join(row))\n";
    const std::filesystem::path scriptFile = file.parent_path() / "cells.py";
    testsupport::WriteFile(scriptFile, script);
    const std::string command =
        "/usr/bin/python3 '" + scriptFile.string() + "' '" + file.string() + "' '" + std::string(1, separator) + "'";
    std::vector<std::string> rows;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return rows;
    }
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        rows.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return rows;
}

std::vector<std::string> SplitCells(const std::string& row) {
    std::vector<std::string> cells;
    for (std::size_t start = 0;;) {
        const std::size_t end = row.find('\x1f', start);
        cells.push_back(row.substr(start, end - start));
        if (end == std::string::npos) {
            return cells;
        }
        start = end + 1;
    }
}

TEST_F(CsvFileTest, AContactIsOneCellWhereverAReaderSplitsAndNoCellIsAFormula) {
    // Names that, written unquoted, put "=1+1" at the start of a cell of a reader splitting at ",", ";"
    // or TAB, or at the start of a line.
    const std::u16string names[] = {u"semi;=1+1",     u"tab\t=1+1", u"comma,=1+1", u"q\"uote;=1+1",
                                    u"all;\t,\"=1+1", u"cr\r=1+1",  u"lf\n=1+1",   u"crlf\r\n;=1+1"};
    for (const std::u16string& name : names) {
        TallyMail(ANALYSE_BY_YEAR, ReceivedMail(At(2013, 8, 25), name));
    }
    const std::filesystem::path path = m_folder / "hostile.csv";
    SetExportPath(path);
    ASSERT_EQ(WriteCsvExport(ANALYSE_BY_YEAR), 0);

    for (const char separator : {',', ';', '\t'}) {
        SCOPED_TRACE(separator == '\t' ? std::string("TAB") : std::string(1, separator));
        const std::vector<std::string> rows = CellsAsRead(path, separator);
        ASSERT_EQ(rows.size(), 1 + std::size(names)); // the year line, then one line per sender
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const std::vector<std::string> cells = SplitCells(rows[i + 1]);
            std::string shown = "Sender:";
            for (const char16_t unit : names[i]) {
                shown += unit == u'\r' || unit == u'\n' ? std::string("\xEF\xBF\xBD") : std::string(1, char(unit));
            }
            // The whole name in the first cell; at a comma the line's three fields.
            EXPECT_EQ(cells[0].substr(0, shown.size()), shown) << rows[i + 1];
            if (separator == ',') {
                EXPECT_EQ(cells, (std::vector<std::string>{shown, "1", ""}));
            }
            for (const std::string& cell : cells) {
                EXPECT_TRUE(cell.empty() || std::string_view("=+-@").find(cell[0]) == std::string_view::npos)
                    << "a formula cell: " << cell;
            }
        }
    }
}

TEST_F(CsvFileTest, ALargeExportIsWrittenWhole) {
    // Enough lines to pass the writer's buffer several times over.
    const FileTime time = At(2013, 8, 25, 10);
    std::string expected = "Time:'8-25',Sent:0,Received:20000,\r\n";
    for (int i = 0; i < 20000; ++i) {
        const std::string address = "sender" + std::to_string(i) + "@example.com";
        TallyMail(ANALYSE_BY_DAY, ReceivedMail(time, U16(address)));
        expected += "Sender:" + address + ",1,\r\n";
    }
    const std::filesystem::path path = m_folder / "large.csv";
    SetExportPath(path);
    EXPECT_EQ(WriteCsvExport(ANALYSE_BY_DAY), 0);
    EXPECT_EQ(ReadFile(path), expected);
}

} // namespace
