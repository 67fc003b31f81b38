// SPDX-License-Identifier: GPL-3.0-or-later
// The shared parts of the fault-injection tests.
#include "tests/fault/FaultSupport.h"

#include "Util/Log.h"
#include "core/AnalysisRun.h"
#include "core/ChartScript.h"
#include "mailstore/MailSource.h"
#include "mailstore/cache/ReadAhead.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fault {

namespace {

constexpr const char* kMarchDate = "Wed, 01 Mar 2023 12:00:00 +0000";

std::string FieldAfter(const std::string& line, std::size_t at) {
    const std::size_t comma = line.find(',', at);
    return line.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
}

} // namespace

bool RowWatch::At(const Posted& posted, MailDirection direction, std::intptr_t row) {
    if (posted.message == WM_ANALYSE_FOLDER) {
        m_folder = static_cast<MailDirection>(posted.wParam);
    }
    return posted.message == WM_ANALYSE_PROGRESS && m_folder == direction && posted.lParam == row;
}

std::string MessageBytes(const std::string& from, const std::string& to, const std::string& date,
                         const std::string& body) {
    return "From: " + from + "\r\nTo: " + to + "\r\nDate: " + date + "\r\nSubject: test\r\n\r\n" + body;
}

std::vector<std::filesystem::path> MakeMaildirStore(const std::filesystem::path& root, int sent, int received) {
    testsupport::MakeMaildirWithSent(root);
    std::vector<std::filesystem::path> inbox;
    for (int i = 0; i < received; ++i) {
        const auto file = root / "new" / (std::to_string(1678000000 + i) + ".M1P1.host");
        WriteFile(file, MessageBytes("r" + std::to_string(i) + "@inbox.example", "me@example.org", kMarchDate));
        inbox.push_back(file);
    }
    for (int i = 0; i < sent; ++i) {
        const auto file = root / ".Sent" / "cur" / (std::to_string(1678000000 + i) + ".M1P1.host:2,S");
        WriteFile(file, MessageBytes("s" + std::to_string(i) + "@sent.example", "you@example.org", kMarchDate));
    }
    return inbox;
}

std::string MboxBytes(const std::string& prefix, const std::string& domain, int count, int first) {
    std::string bytes;
    for (int i = first; i < first + count; ++i) {
        const std::string address = prefix + std::to_string(i) + "@" + domain;
        bytes +=
            testsupport::MboxEntry(address, "Wed Mar  1 12:00:00 2023",
                                   MessageBytes(address, "me@example.org", kMarchDate, "body line\n>From the body\n"));
    }
    return bytes;
}

Counts ReadCsvCounts(const std::filesystem::path& file) {
    Counts counts;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("Time:", 0) == 0) {
            const std::string key = FieldAfter(line, 0);
            const std::size_t sent = line.find(",Sent:");
            const std::size_t received = line.find(",Received:");
            if (sent == std::string::npos || received == std::string::npos) {
                ADD_FAILURE() << "odd CSV line: " << line;
                continue;
            }
            counts[key].first += std::atoi(FieldAfter(line, sent + 6).c_str());
            counts[key].second += std::atoi(FieldAfter(line, received + 10).c_str());
        } else {
            const std::size_t comma = line.find(',');
            if (comma == std::string::npos) {
                ADD_FAILURE() << "odd CSV line: " << line;
                continue;
            }
            counts[line.substr(0, comma)].first += std::atoi(FieldAfter(line, comma + 1).c_str());
        }
    }
    return counts;
}

int SendersFrom(const Counts& counts, const std::string& domain) {
    int total = 0;
    for (const auto& [key, value] : counts) {
        if (key.rfind("Sender:", 0) == 0 && key.ends_with("@" + domain)) {
            total += value.first;
        }
    }
    return total;
}

std::optional<std::string> UnknownSender(const Counts& counts, const std::vector<std::string>& known) {
    for (const auto& [key, value] : counts) {
        if (key.rfind("Sender:", 0) != 0) {
            continue;
        }
        const std::string address = key.substr(7);
        bool found = false;
        for (const std::string& candidate : known) {
            found = found || candidate == address;
        }
        if (!found) {
            return address;
        }
    }
    return std::nullopt;
}

std::string CheckRunMessages(const std::vector<Posted>& messages, AnalysisType type) {
    if (messages.empty()) {
        return "no message at all";
    }
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        if (messages[i].message != WM_ANALYSE_FOLDER && messages[i].message != WM_ANALYSE_PROGRESS) {
            return "message " + std::to_string(i) + " is " + std::to_string(messages[i].message) + ", before the last";
        }
    }
    const Posted& last = messages.back();
    if (last.message != WM_ANALYSE_DONE || last.wParam != static_cast<std::uintptr_t>(type)) {
        return "the last message is " + std::to_string(last.message) + " (" + std::to_string(last.wParam) +
               "), not WM_ANALYSE_DONE";
    }
    return {};
}

std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    std::ifstream in(LogFilePath(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t open = line.find("] :[");
        const std::size_t close = open == std::string::npos ? open : line.find("]  ", open + 4);
        if (close == std::string::npos) {
            continue;
        }
        std::string text = line.substr(close + 3);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();
        }
        texts.push_back(text);
    }
    return texts;
}

PermissionBitsBind::PermissionBitsBind() {
    if (::geteuid() != 0) {
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        m_ok = false;
        return;
    }
    m_saved[0] = data[0].effective;
    m_saved[1] = data[1].effective;
    // The raw system call changes only this thread; threads it starts later inherit the change.
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    m_ok = ::syscall(SYS_capset, &header, data) == 0;
    m_restore = m_ok;
}

PermissionBitsBind::~PermissionBitsBind() {
    if (!m_restore) {
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
        data[0].effective = m_saved[0];
        data[1].effective = m_saved[1];
        ::syscall(SYS_capset, &header, data);
    }
}

void FaultTest::SetUp() {
    ::setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
    InitLog();
    g_hMainWnd = &m_sink;
    g_bStopAnalyse = 0;
    g_bExport = 0;
    g_chartScriptSlot.Store(nullptr);
}

void FaultTest::TearDown() {
    mailstore::SetStoreLocation(std::nullopt);
    mailstore::SetReadAheadThreads(-1);
    g_hMainWnd = nullptr;
    g_bStopAnalyse = 0;
    g_bExport = 0;
    const std::lock_guard lock(g_csExportPath);
    g_szExportPath.clear();
}

void FaultTest::RunWhole(const std::optional<std::filesystem::path>& exportTo) {
    if (exportTo) {
        const std::lock_guard lock(g_csExportPath);
        g_szExportPath = *exportTo;
    }
    g_bExport = exportTo ? 1 : 0;
    const auto handle = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->WaitFor(std::chrono::minutes(1))) << "the worker did not end";
    g_bExport = 0;
}

Counts FaultTest::RunAndCount() {
    const std::filesystem::path file = m_dir.path() / "export.csv";
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    RunWhole(file);
    return ReadCsvCounts(file);
}

} // namespace fault
