// SPDX-License-Identifier: GPL-3.0-or-later
// A worker thread that cannot be started, for real: a child process whose limit on processes is 0
// (RLIMIT_NPROC; as root the child first becomes nobody, since the limit does not bind for root)
// starts a run. The run must end with WM_ANALYSE_DONE alone and leave nothing held; once threads can
// be started again the next run counts as usual. The child is this program started afresh, so that
// it is single-threaded whatever the test runner has started.
#include "tests/fault/FaultSupport.h"

#include "core/AnalysisRun.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace fault {
namespace {

constexpr const char* kChildVariable = "QUILLET_FAULT_WORKER_CHILD";

// What each exit status of the child means.
const char* const kChildFailures[] = {
    "",
    "could not become nobody",
    "could not lower the process limit",
    "a thread could still be started under the limit",
    "StartAnalysis returned no handle, or one that has not ended",
    "the messages were not exactly one WM_ANALYSE_DONE",
    "g_csAnalyse was left held",
    "could not raise the process limit again",
    "the next run did not end",
    "the next run's messages were wrong",
    "the next run's counts were wrong",
};

bool CanStartThread() {
    try {
        std::thread([] {}).join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The child's part; its result is its exit status.
int RunChild(const std::filesystem::path& dir) {
    if (::geteuid() == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            return 1;
        }
    }
    // One thread while threads can still be started: a sanitizer's runtime starts its own helper
    // thread with the program's first one.
    CanStartThread();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0) {
        return 2;
    }
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        return 2;
    }
    if (CanStartThread()) {
        return 3;
    }

    RecordingSink sink;
    g_hMainWnd = &sink;
    UseMaildir(dir / "Maildir");
    const auto failed = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
    if (!failed || !failed->HasEnded()) {
        return 4;
    }
    const std::vector<Posted> messages = sink.Messages();
    if (messages.size() != 1 || messages[0].message != WM_ANALYSE_DONE ||
        messages[0].wParam != static_cast<std::uintptr_t>(ANALYSE_BY_YEAR)) {
        return 5;
    }
    if (!g_csAnalyse.try_lock()) {
        return 6;
    }
    g_csAnalyse.unlock();

    limit.rlim_cur = hard;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        return 7;
    }
    const std::filesystem::path csv = dir / "out" / "export.csv";
    {
        const std::lock_guard lock(g_csExportPath);
        g_szExportPath = csv;
    }
    g_bExport = 1;
    const auto next = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
    if (!next || !next->WaitFor(std::chrono::minutes(1))) {
        return 8;
    }
    const std::vector<Posted> all = sink.Messages();
    if (!CheckRunMessages({all.begin() + 1, all.end()}, ANALYSE_BY_YEAR).empty()) {
        return 9;
    }
    const Counts counts = ReadCsvCounts(csv);
    const auto year = counts.find("Time:'2023'");
    if (year == counts.end() || year->second != std::make_pair(2, 3)) {
        return 10;
    }
    g_hMainWnd = nullptr;
    return 0;
}

using WorkerFault = FaultTest;

TEST_F(WorkerFault, ARunWhoseWorkerCannotBeStartedEndsWithDoneAndTheNextRunCounts) {
    // The child may run as nobody: it must be able to read the store and write the export.
    MakeMaildirStore(m_dir.path() / "Maildir", 2, 3);
    std::filesystem::create_directories(m_dir.path() / "out");
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((m_dir.path() / "out").c_str(), 0777), 0);

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.push_back(std::string(kChildVariable) + "=" + m_dir.path().string());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string arg0 = self;
    char* argv[] = {arg0.data(), nullptr};

    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    const int code = WEXITSTATUS(status);
    ASSERT_LT(code, static_cast<int>(std::size(kChildFailures))) << "exit status " << code;
    EXPECT_EQ(code, 0) << kChildFailures[code];
}

} // namespace
} // namespace fault

int main(int argc, char** argv) {
    if (const char* dir = std::getenv(fault::kChildVariable)) {
        return fault::RunChild(dir);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
