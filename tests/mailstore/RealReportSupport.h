// SPDX-License-Identifier: GPL-3.0-or-later
// quillet-report as the tests against real mail programs run it: with nothing but the home folder the
// program wrote to, the store its discovery finds, its whole-period JSON report, and that report
// against count_folders.py's count (Python's mailbox module) of the folders a test names. Each writes
// its outputs into the test's `scratch` folder; its users define QUILLET_REPORT_PATH and
// COUNT_FOLDERS_SCRIPT.
#pragma once

#include "RealToolsSupport.h"

#include <ctime>
#include <regex>

namespace mailtest {

// An RFC 5322 date of Unix seconds, in UTC.
inline std::string MailDate(std::int64_t seconds) {
    char date[64];
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return date;
}

// The environment of a user whose mail is all below `home`.
inline std::vector<std::string> HomeEnvironment(const fs::path& home) {
    return {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TZ=Europe/Berlin", "LANG=C.UTF-8"};
}

// quillet-report --find-store in `env` must name `inbox` and `sent`; `found` gets its whole answer.
inline void ExpectFoundStore(const fs::path& scratch, const std::vector<std::string>& env, const fs::path& inbox,
                             const fs::path& sent, std::string& found) {
    const fs::path out = scratch / "find-store.txt";
    fs::remove(out);
    ASSERT_EQ(RunCommand(Command{{QUILLET_REPORT_PATH, "--find-store"}, env, {}, {}, out}), 0) << ReadFile(out);
    found = ReadFile(out);
    EXPECT_NE(found.find("Sent folder: " + sent.string() + "\n"), std::string::npos) << found;
    EXPECT_NE(found.find("Inbox: " + inbox.string() + "\n"), std::string::npos) << found;
}

// quillet-report's whole-period JSON report in `env`, every contact in it, written to `report`.
// `options` go before the report's own (--folders all).
inline void WriteJsonReport(const fs::path& scratch, const std::vector<std::string>& env, const fs::path& report,
                            const std::vector<std::string>& options = {}) {
    const fs::path log = scratch / "report.log";
    fs::remove(log);
    std::vector<std::string> argv = {QUILLET_REPORT_PATH};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--whole", "--top", "1000", "--json", report.string(), "--quiet"});
    ASSERT_EQ(RunCommand(Command{argv, env, {}, {}, log}), 0) << ReadFile(log);
}

inline void ExpectTotals(const fs::path& report, std::size_t sent, std::size_t received) {
    const std::string json = ReadFile(report);
    std::smatch totals;
    ASSERT_TRUE(std::regex_search(json, totals, std::regex("\"totals\": \\{\"sent\": (\\d+), \"received\": (\\d+)\\}")))
        << json.substr(0, 400);
    EXPECT_EQ(totals[1].str(), std::to_string(sent));
    EXPECT_EQ(totals[2].str(), std::to_string(received));
}

// The report equals count_folders.py's count of the Maildir or MH folders `inbox` and `sent`: totals,
// years, every sender and every address sent from.
inline void ExpectCountedAs(const fs::path& scratch, const std::vector<std::string>& env, const fs::path& report,
                            const fs::path& inbox, const fs::path& sent) {
    const fs::path counted = scratch / "count.txt";
    fs::remove(counted);
    EXPECT_EQ(
        RunCommand(Command{{"/usr/bin/python3", COUNT_FOLDERS_SCRIPT, report.string(), inbox.string(), sent.string()},
                           env,
                           {},
                           {},
                           counted}),
        0)
        << inbox << " " << sent << "\n"
        << ReadFile(counted);
}

// quillet-report --folders all in `env`: its whole-period JSON report, every contact in it, written to
// `report`, must equal count_folders.py's count of every folder: `sent`, `inbox` and `others`, each
// message once, sent when its From is one of the Sent folder's or of `own`.
inline void ExpectEveryFolderCountedAs(const fs::path& scratch, const std::vector<std::string>& env,
                                       const fs::path& report, const fs::path& inbox, const fs::path& sent,
                                       const std::vector<fs::path>& others, const std::vector<std::string>& own) {
    const fs::path log = scratch / "every-folder.log";
    fs::remove(log);
    ASSERT_EQ(RunCommand(Command{{QUILLET_REPORT_PATH, "--folders", "all", "--whole", "--top", "1000", "--json",
                                  report.string(), "--quiet"},
                                 env,
                                 {},
                                 {},
                                 log}),
              0)
        << ReadFile(log);
    std::vector<std::string> argv = {"/usr/bin/python3", COUNT_FOLDERS_SCRIPT, report.string(),
                                     inbox.string(),     sent.string(),        "--every"};
    for (const fs::path& folder : others) {
        argv.push_back(folder.string());
    }
    argv.emplace_back("--own");
    argv.insert(argv.end(), own.begin(), own.end());
    const fs::path counted = scratch / "every-count.txt";
    fs::remove(counted);
    EXPECT_EQ(RunCommand(Command{argv, env, {}, {}, counted}), 0) << ReadFile(counted);
}

} // namespace mailtest
