// The CSV export: the exact bytes of the four blocks, quoting of fields that would split, UTF-8 text
// without a byte-order mark, and the file side (replaced content, failed opens and failed writes).
#include "CoreTestSupport.h"

#include "core/CsvExport.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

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
        // A comma, a double quote, CR or LF quotes the whole field, prefix included, quotes doubled.
        TextCase{"Comma", u"Smith, John; Doe, Jane", "\"Sender:Smith, John; Doe, Jane\",1,\r\n"},
        TextCase{"Quote", u"\"Bob\" <bob@example.com>", "\"Sender:\"\"Bob\"\" <bob@example.com>\",1,\r\n"},
        TextCase{"LineBreaks", u"a\rb\nc\r\n", "\"Sender:a\rb\nc\r\n\",1,\r\n"},
        // UTF-8 without a byte-order mark: every name kept, whatever its script; a surrogate without its
        // partner becomes U+FFFD.
        TextCase{"Latin1", u"Jos\u00E9 \u00FF\u0080\u00A0", "Sender:Jos\xC3\xA9 \xC3\xBF\xC2\x80\xC2\xA0,1,\r\n"},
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
