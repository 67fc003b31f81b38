// SPDX-License-Identifier: GPL-3.0-or-later
// What the run tests share: a private log folder per test, a recording main-window sink, a gate that
// holds the worker at a chosen row while the test thread acts, and readers for the log and the outputs.
#pragma once

#include "Util/Log.h"
#include "base/CalendarTime.h"
#include "core/AnalysisRun.h"
#include "core/ChartScript.h"
#include "core/MAPIEx.h"
#include "core/RunRecords.h"
#include "core/TallyTables.h"
#include "tests/support/Files.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace runtest {

using testsupport::Posted;

inline Posted Progress(std::uintptr_t rows, std::intptr_t row) {
    return {WM_ANALYSE_PROGRESS, rows, row};
}
inline Posted Folder(MailDirection direction) {
    return {WM_ANALYSE_FOLDER, static_cast<std::uintptr_t>(direction), 0};
}
inline Posted Done(AnalysisType type) {
    return {WM_ANALYSE_DONE, static_cast<std::uintptr_t>(type), 0};
}

// Records every message in posting order. At WM_ANALYSE_DONE it also takes the run's chart script out
// of the slot, on the worker's thread, before a later run could replace it.
class RecordingSink : public testsupport::RecordingSink {
public:
    RecordingSink() : testsupport::RecordingSink(ChartScripts::Take) {}
};

// A one-shot latch with a time limit, so that a broken run fails the test instead of hanging it.
class Gate {
public:
    void Open() {
        {
            const std::lock_guard lock(m_mutex);
            m_bOpen = true;
        }
        m_opened.notify_all();
    }
    bool Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        return m_opened.wait_for(lock, limit, [&] { return m_bOpen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_bOpen = false;
};

struct LogEntry {
    std::string module;
    unsigned line = 0;
    std::string text;
};

// The "[module:line]  text" entries of the log file, in file order.
inline std::vector<LogEntry> ReadLogEntries() {
    std::vector<LogEntry> entries;
    std::ifstream file(LogFilePath(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto open = line.find("] :[");
        if (open == std::string::npos) {
            continue;
        }
        const auto colon = line.find(':', open + 4);
        const auto close = line.find("]  ", open + 4);
        if (colon == std::string::npos || close == std::string::npos || colon > close) {
            continue;
        }
        LogEntry entry;
        entry.module = line.substr(open + 4, colon - open - 4);
        entry.line = static_cast<unsigned>(std::stoul(line.substr(colon + 1, close - colon - 1)));
        entry.text = line.substr(close + 3);
        entries.push_back(entry);
    }
    return entries;
}

inline std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const LogEntry& entry : ReadLogEntries()) {
        texts.push_back(entry.text);
    }
    return texts;
}

inline std::string ReadFileBytes(const std::filesystem::path& path) {
    return testsupport::ReadFile(path);
}

inline FileTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    const SystemTime fields = MakeSystemTime(year, month, day, hour, minute, second);
    FileTime instant = 0;
    EXPECT_TRUE(FieldsToInstant(fields, instant));
    return instant;
}

// The UTC delivery time that the walk turns into this local time (the walk takes the offset of each
// message's own date): the offset of a first guess, taken again at the instant it gives, settles it
// outside the hour that a clock change skips or repeats.
inline FileTime UtcFor(FileTime local) {
    const auto offsetAt = [](FileTime utc) {
        return static_cast<std::int64_t>(UtcToLocal(utc)) - static_cast<std::int64_t>(utc);
    };
    const auto guess = static_cast<FileTime>(static_cast<std::int64_t>(local) - offsetAt(local));
    return static_cast<FileTime>(static_cast<std::int64_t>(local) - offsetAt(guess));
}

// Each test gets its own log folder (tests of one executable may run in parallel), a recording sink
// and empty shared state; whatever a test replaced is restored afterwards.
class RunFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", (m_dir / "data").c_str(), 1);
        InitLog();
        g_hMainWnd = &m_sink;
        g_bStopAnalyse = 0;
        g_bExport = 0;
        g_chartScriptSlot.Store(nullptr);
    }
    void TearDown() override {
        SetStoreOpener(nullptr);
        SetWorkerStarter(nullptr);
        g_hMainWnd = nullptr;
        g_bStopAnalyse = 0;
        g_bExport = 0;
        {
            const std::lock_guard lock(g_csExportPath);
            g_szExportPath.clear();
        }
    }

    // Starts one run and waits until its worker has ended.
    void RunToEnd(FileTime start, FileTime end, AnalysisType type) {
        const auto handle = StartAnalysis(start, end, type);
        ASSERT_NE(handle, nullptr);
        ASSERT_TRUE(handle->WaitFor(std::chrono::seconds(60)));
    }

    void SetExportPath(const std::filesystem::path& path) {
        const std::lock_guard lock(g_csExportPath);
        g_szExportPath = path;
    }

    testsupport::TempDir m_temp{"run"};
    const std::filesystem::path m_dir = m_temp.path();
    RecordingSink m_sink;
};

} // namespace runtest
