// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the diagnostics log: entry formats, the 8-bit rule, the size check, concurrent writers and
// an unwritable folder. Each test logs into a folder of its own, since ctest runs them in parallel.
#include "Util/Log.h"

#include "base/CalendarTime.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
    return testsupport::ReadFile(path);
}

class FixedClock : public Clock {
public:
    SystemTime now{2014, 1, 0, 5, 9, 3, 7, 250};
    SystemTime LocalNow() const override { return now; }
};

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", m_home.c_str(), 1);
        SetLogClock(&m_clock);
        InitLog();
        ResetLogOpenCount();
        m_logFile = m_home / "fenwold" / "Tovane" / "Quillet_Log.txt";
    }
    void TearDown() override { SetLogClock(nullptr); }

    FixedClock m_clock;
    testsupport::TempDir m_temp{"log"};
    const fs::path m_home = m_temp.path();
    fs::path m_logFile;
};

TEST_F(LogTest, FolderIsUnderDataHomeEndsWithSlashAndIsPrivate) {
    fs::path folder;
    EXPECT_EQ(GetLogFolder(folder), 0);
    EXPECT_EQ(folder.string(), (m_home / "fenwold" / "Tovane").string() + "/");
    EXPECT_EQ(LogFilePath(), m_logFile);
    struct stat info {};
    ASSERT_EQ(::stat((m_home / "fenwold").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((m_home / "fenwold" / "Tovane").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LogTest, WithoutDataHomeTheFolderIsUnderHomeLocalShare) {
    const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", m_home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    fs::path folder;
    GetLogFolder(folder);
    EXPECT_EQ(folder.string(), (m_home / ".local/share/fenwold/Tovane").string() + "/");
    // A relative XDG_DATA_HOME is not valid under the XDG rules and is ignored.
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    GetLogFolder(folder);
    EXPECT_EQ(folder.string(), (m_home / ".local/share/fenwold/Tovane").string() + "/");
    EXPECT_TRUE(fs::is_directory(m_home / ".local/share/fenwold/Tovane"));
    ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(LogTest, LogAtEntryHasMonthFirstStampModuleLineAndTwoBlanks) {
    LogAt("core/OutLookHelper", 123, u"TraversalMail done");
    EXPECT_EQ(ReadAll(m_logFile), "[01-05-2014 09:03:07] :[core/OutLookHelper:123]  TraversalMail done\r\n");
}

TEST_F(LogTest, MacroNamesTheCallingModuleRelativeToTheSourceRoot) {
    const std::uint32_t line = __LINE__ + 1;
    LOG_AT(u"x");
    EXPECT_EQ(ReadAll(m_logFile), "[01-05-2014 09:03:07] :[tests/log/LogTest:" + std::to_string(line) + "]  x\r\n");
}

TEST_F(LogTest, EightBitEntryCarriesTheTag) {
    m_clock.now = SystemTime{2023, 12, 0, 31, 23, 59, 58, 999};
    WriteLogLineA("Refused: GET /etc/passwd");
    WriteLogLineA(nullptr);
    WriteLogLineW(nullptr);
    EXPECT_EQ(ReadAll(m_logFile), "[12-31-2023 23:59:58] Quorvane:Refused: GET /etc/passwd\r\n");
}

TEST_F(LogTest, UnitsAboveLatin1BecomeQuestionMarks) {
    // U+4E2D, U+00E9 (kept as the byte 0xE9) and a surrogate pair (one "?" per unit).
    LogAt("m", 1, u"a\u4E2Db\u00E9c\U0001F600d");
    EXPECT_EQ(ReadAll(m_logFile), "[01-05-2014 09:03:07] :[m:1]  a?b\xE9"
                                  "c??d\r\n");
}

TEST_F(LogTest, LongMessageIsWrittenWhole) {
    const std::u16string message(3'000'000, u'z');
    LogAt("m", 7, message);
    const std::string text = ReadAll(m_logFile);
    EXPECT_EQ(text.size(), 21 + 2 + 7 + message.size() + 2);
    EXPECT_EQ(text.substr(text.size() - 4), "zz\r\n");
}

TEST_F(LogTest, EntriesAreAppendedToAnExistingFile) {
    { std::ofstream(m_logFile, std::ios::binary) << "earlier run\r\n"; }
    WriteLogLineA("one");
    LogAt("m", 2, u"two");
    EXPECT_EQ(ReadAll(m_logFile), "earlier run\r\n"
                                  "[01-05-2014 09:03:07] Quorvane:one\r\n"
                                  "[01-05-2014 09:03:07] :[m:2]  two\r\n");
}

TEST_F(LogTest, UnwritableFolderDropsEntriesSilently) {
    // A regular file where the data folder should be: no folder can be made beneath it, even as root.
    const fs::path blocker = m_home / "not-a-folder";
    std::ofstream(blocker) << "x";
    ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    InitLog();
    LogAt("m", 1, u"lost");
    WriteLogLineA("lost too");
    EXPECT_FALSE(fs::exists(blocker / "fenwold"));
    // Once the folder can be made again, later entries arrive.
    ::setenv("XDG_DATA_HOME", m_home.c_str(), 1);
    InitLog();
    LogAt("m", 2, u"kept");
    EXPECT_EQ(ReadAll(m_logFile), "[01-05-2014 09:03:07] :[m:2]  kept\r\n");
}

TEST_F(LogTest, TwoThreadsLoggingAtOnceWriteWholeLines) {
    constexpr int kEntries = 200;
    const std::u16string a(5000, u'A');
    const std::u16string b(5000, u'B');
    std::thread first([&] {
        for (int i = 0; i < kEntries; ++i) {
            LogAt("first", 1, a);
        }
    });
    std::thread second([&] {
        for (int i = 0; i < kEntries; ++i) {
            WriteLogLineA(std::string(5000, 'B').c_str());
            LogAt("second", 2, b);
        }
    });
    first.join();
    second.join();
    const std::string prefix = "[01-05-2014 09:03:07]";
    const std::string lineA = prefix + " :[first:1]  " + std::string(5000, 'A');
    const std::string lineB = prefix + " :[second:2]  " + std::string(5000, 'B');
    const std::string lineQ = prefix + " Quorvane:" + std::string(5000, 'B');
    int countA = 0;
    int countB = 0;
    int countQ = 0;
    for (const std::string& line : SplitLines(ReadAll(m_logFile))) {
        countA += line == lineA;
        countB += line == lineB;
        countQ += line == lineQ;
        ASSERT_TRUE(line == lineA || line == lineB || line == lineQ) << line.substr(0, 60);
    }
    EXPECT_EQ(countA, kEntries);
    EXPECT_EQ(countB, kEntries);
    EXPECT_EQ(countQ, kEntries);
}

struct SizeCase {
    std::uintmax_t bytes;
    bool emptied;
};

class LogSizeCheckTest : public LogTest, public ::testing::WithParamInterface<SizeCase> {};

// The file has the given size when the thousandth opening of the run checks it.
TEST_P(LogSizeCheckTest, ThousandthOpeningEmptiesOnlyAFileAbove5120KiB) {
    const SizeCase size = GetParam();
    {
        std::ofstream out(m_logFile, std::ios::binary);
        out << "first line of an earlier run\r\n";
        out << std::string(6 * 1024 * 1024, 'x');
    }
    const std::string entry = "[01-05-2014 09:03:07] :[m:9]  entry\r\n";
    for (int i = 0; i < 999; ++i) {
        LogAt("m", 9, u"entry");
    }
    EXPECT_EQ(fs::file_size(m_logFile), 30 + 6 * 1024 * 1024 + 999 * entry.size()) << "emptied too early";
    fs::resize_file(m_logFile, size.bytes);

    WriteLogLineA("thousandth"); // both kinds of entry count as openings
    const std::string thousandth = "[01-05-2014 09:03:07] Quorvane:thousandth\r\n";
    if (size.emptied) {
        EXPECT_EQ(ReadAll(m_logFile), thousandth);
    } else {
        EXPECT_EQ(fs::file_size(m_logFile), size.bytes + thousandth.size());
        EXPECT_EQ(ReadAll(m_logFile).substr(0, 30), "first line of an earlier run\r\n");
    }

    // The count starts again: the next check is a thousand openings later.
    fs::resize_file(m_logFile, 6 * 1024 * 1024);
    for (int i = 0; i < 999; ++i) {
        LogAt("m", 9, u"entry");
    }
    EXPECT_EQ(fs::file_size(m_logFile), 6 * 1024 * 1024 + 999 * entry.size());
    LogAt("m", 9, u"entry");
    EXPECT_EQ(ReadAll(m_logFile), entry);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LogSizeCheckTest,
                         ::testing::Values(SizeCase{6 * 1024 * 1024, true}, SizeCase{5'242'880, false},
                                           SizeCase{5'243'903, false}, SizeCase{5'243'904, true}),
                         [](const auto& info) { return std::to_string(info.param.bytes); });

} // namespace
