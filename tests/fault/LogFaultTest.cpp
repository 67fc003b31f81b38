// SPDX-License-Identifier: GPL-3.0-or-later
// The diagnostics log where it cannot be written. Entries are dropped without a word (nothing on the
// terminal, no file anywhere else), every log call returns, and a run counts and ends as it would with
// a log. A folder whose write permission comes back takes the next entry again.
#include "tests/fault/FaultSupport.h"

#include "Util/Log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fault {
namespace {

// Prepares one way for the log to be unwritable under `data` (the XDG data folder); returns what
// XDG_DATA_HOME is to be.
struct Obstacle {
    const char* name;
    std::filesystem::path (*make)(const std::filesystem::path& data);
};

const std::vector<Obstacle> kObstacles = {
    // These bind for root too: no permission bit is involved.
    {"a file where the fenwold folder goes",
     [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data);
         WriteFile(data / "fenwold", "not a folder");
         return data;
     }},
    {"a file where the data folder goes",
     [](const std::filesystem::path& data) {
         WriteFile(data, "not a folder");
         return data;
     }},
    {"a folder where the log file goes",
     [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data / "fenwold" / "Tovane" / "Quillet_Log.txt");
         return data;
     }},
    // These need the permission bits to bind (PermissionBitsBind).
    {"a read-only log folder",
     [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data / "fenwold" / "Tovane");
         ::chmod((data / "fenwold" / "Tovane").c_str(), 0500);
         return data;
     }},
    {"a read-only log file",
     [](const std::filesystem::path& data) {
         std::filesystem::create_directories(data / "fenwold" / "Tovane");
         WriteFile(data / "fenwold" / "Tovane" / "Quillet_Log.txt", "");
         ::chmod((data / "fenwold" / "Tovane" / "Quillet_Log.txt").c_str(), 0400);
         return data;
     }},
};

// The files below the folder that hold a log entry of either kind.
std::vector<std::filesystem::path> FilesWithEntries(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.find("] :[") != std::string::npos || bytes.find("] Quorvane:") != std::string::npos) {
            files.push_back(it->path());
        }
    }
    return files;
}

using LogFault = FaultTest;

TEST_F(LogFault, AnUnwritableLogDropsEntriesSilentlyAndTheRunGoesOn) {
    const PermissionBitsBind bind;
    ASSERT_TRUE(bind.ok());
    MakeMaildirStore(m_dir.path() / "Maildir", 2, 3);
    UseMaildir(m_dir.path() / "Maildir");
    int index = 0;
    for (const Obstacle& obstacle : kObstacles) {
        SCOPED_TRACE(obstacle.name);
        const std::filesystem::path data = m_dir.path() / ("data" + std::to_string(index++));
        ::setenv("XDG_DATA_HOME", obstacle.make(data).c_str(), 1);
        InitLog();

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        LogAt("tests/fault/LogFaultTest", 1, u"an entry that cannot be written");
        WriteLogLineA("an 8-bit entry that cannot be written");
        const std::size_t before = m_sink.Messages().size();
        const Counts counts = RunAndCount();
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        EXPECT_EQ(counts.at("Time:'2023'"), std::make_pair(2, 3));
        const std::vector<Posted> all = m_sink.Messages();
        EXPECT_EQ(CheckRunMessages({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, ANALYSE_BY_YEAR),
                  "");
        EXPECT_EQ(FilesWithEntries(data), std::vector<std::filesystem::path>{}) << "an entry went somewhere";
    }
}

TEST_F(LogFault, AFolderThatBecomesWritableAgainTakesTheNextEntry) {
    const std::filesystem::path data = m_dir.path() / "data";
    const std::filesystem::path folder = data / "fenwold" / "Tovane";
    std::filesystem::create_directories(folder);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    InitLog();
    {
        const PermissionBitsBind bind;
        ASSERT_TRUE(bind.ok());
        ::chmod(folder.c_str(), 0500);
        LogAt("tests/fault/LogFaultTest", 1, u"dropped");
        ::chmod(folder.c_str(), 0700);
        LogAt("tests/fault/LogFaultTest", 2, u"kept");
    }
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"kept"});
}

TEST_F(LogFault, ALogFileThatVanishesIsStartedAfresh) {
    LogAt("tests/fault/LogFaultTest", 1, u"first");
    std::filesystem::remove(LogFilePath());
    LogAt("tests/fault/LogFaultTest", 2, u"second");
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"second"});
}

} // namespace
} // namespace fault
