// SPDX-License-Identifier: GPL-3.0-or-later
// The CSV export where it cannot be written: a full disk (/dev/full) and paths whose folder is missing
// or is no folder. The writer must say so (1), and the run must go on to its chart script and its
// WM_ANALYSE_DONE exactly as after a good export.
#include "tests/fault/FaultSupport.h"

#include "core/ChartScript.h"
#include "core/CsvExport.h"
#include "core/TallyTables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fault {
namespace {

struct BadPath {
    const char* name;
    std::filesystem::path (*make)(const std::filesystem::path& scratch);
};

const std::vector<BadPath> kBadPaths = {
    {"full disk", [](const std::filesystem::path&) { return std::filesystem::path("/dev/full"); }},
    {"missing folder", [](const std::filesystem::path& dir) { return dir / "no-such-folder" / "export.csv"; }},
    {"file in place of the folder",
     [](const std::filesystem::path& dir) {
         WriteFile(dir / "plain-file", "x");
         return dir / "plain-file" / "export.csv";
     }},
    {"the path is a folder", [](const std::filesystem::path& dir) { return dir; }},
};

class CsvFault : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        if (!std::filesystem::exists("/dev/full")) {
            GTEST_SKIP() << "no /dev/full";
        }
    }

    // Fills the tally tables with `senders` received mails from distinct senders in 2023.
    static void FillTallies(int senders) {
        SystemTime fields;
        fields.wYear = 2023;
        fields.wMonth = 3;
        fields.wDay = 1;
        fields.wHour = 12;
        FileTime time = 0;
        ASSERT_TRUE(FieldsToInstant(fields, time));
        for (int i = 0; i < senders; ++i) {
            MailRecord mail;
            mail.direction = MAIL_RECEIVED;
            mail.time = time;
            const std::string address = "sender-with-a-longish-name-" + std::to_string(i) + "@example.org";
            mail.senderAddress.assign(address.begin(), address.end());
            mail.receiverName = u"Me";
            TallyMail(ANALYSE_BY_YEAR, mail);
        }
    }

    static int ExportTo(const std::filesystem::path& path) {
        {
            const std::lock_guard lock(g_csExportPath);
            g_szExportPath = path;
        }
        return WriteCsvExport(ANALYSE_BY_YEAR);
    }

    static std::string TakeScript() {
        const auto script = g_chartScriptSlot.Take();
        return script ? ChartScriptToUtf8(*script) : std::string();
    }
};

TEST_F(CsvFault, TheWriterReturnsOneForEveryPathItCannotWriteWhateverTheSize) {
    // One line is written only when the file is closed; 3,000 lines (about 150 KB) fill the writer's
    // buffer several times, so a write fails before the close.
    for (const int senders : {1, 3000}) {
        const std::lock_guard runLock(g_csAnalyse);
        FillTallies(senders);
        for (const BadPath& bad : kBadPaths) {
            EXPECT_EQ(ExportTo(bad.make(m_dir.path())), 1) << bad.name << ", " << senders << " senders";
        }
        const std::filesystem::path good = m_dir.path() / "good.csv";
        EXPECT_EQ(ExportTo(good), 0) << senders << " senders";
        EXPECT_EQ(ReadCsvCounts(good).size(), static_cast<std::size_t>(senders) + 1);
        ResetTallies();
    }
}

TEST_F(CsvFault, AnExportThatCannotBeWrittenStillBuildsTheSameChartAndEndsWithDone) {
    MakeMaildirStore(m_dir.path() / "Maildir", 2, 3);
    UseMaildir(m_dir.path() / "Maildir");

    const Counts good = RunAndCount();
    EXPECT_EQ(good.at("Time:'2023'"), std::make_pair(2, 3));
    const std::string expected = TakeScript();
    ASSERT_NE(expected.find("2023"), std::string::npos) << expected;

    for (const BadPath& bad : kBadPaths) {
        SCOPED_TRACE(bad.name);
        const std::size_t before = m_sink.Messages().size();
        RunWhole(bad.make(m_dir.path()));
        const std::vector<Posted> all = m_sink.Messages();
        EXPECT_EQ(CheckRunMessages({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, ANALYSE_BY_YEAR),
                  "");
        EXPECT_EQ(TakeScript(), expected);
    }
    // The failed exports left the tables empty for the next run, which counts as the first did.
    EXPECT_EQ(RunAndCount(), good);
}

} // namespace
} // namespace fault
