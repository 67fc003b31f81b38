// SPDX-License-Identifier: GPL-3.0-or-later
// What the fault-injection tests share beyond tests/support: mail-store fixtures on disk, whole runs
// with their CSV counts, and a way to make file permission bits bind even when the tests run as root.
#pragma once

#include "core/RunRecords.h"
#include "tests/support/Files.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/StoreFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fault {

using testsupport::Posted;
using testsupport::RecordingSink;
using testsupport::TempDir;
using testsupport::UseMaildir;
using testsupport::UseMbox;
using testsupport::WriteFile;

// True for the progress message of `row` (1-based) of the folder being walked in `direction`, as
// seen by a hook that tracks the folder messages.
class RowWatch {
public:
    // Call from the hook with every message; true when it is that row of that folder.
    bool At(const Posted& posted, MailDirection direction, std::intptr_t row);

private:
    MailDirection m_folder = 0;
};

// One message file's bytes: a few header fields and a short body.
std::string MessageBytes(const std::string& from, const std::string& to, const std::string& date,
                         const std::string& body = "body\n");

// A Maildir++ store in `root` with `sent` messages in .Sent/cur and `received` in new/ (the Inbox),
// all in March 2023, from senders s<i>@sent.example and r<i>@inbox.example. File i of a folder sorts
// as row i + 1. Returns the Inbox's message files in row order.
std::vector<std::filesystem::path> MakeMaildirStore(const std::filesystem::path& root, int sent, int received);

// An mbox file of `count` messages from <prefix><i>@<domain>, in March 2023.
std::string MboxBytes(const std::string& prefix, const std::string& domain, int count, int first = 0);

// The CSV counts of one run: "Time:'2023'" -> {sent, received} summed over its lines, and
// "Sender:<address>" / "Receiver:<text>" -> {count, 0}.
using Counts = std::map<std::string, std::pair<int, int>>;
Counts ReadCsvCounts(const std::filesystem::path& file);
// The sum of the Sender: counts whose address ends with the domain.
int SendersFrom(const Counts& counts, const std::string& domain);

// Every sender in the counts is one of these addresses; else the first that is not.
std::optional<std::string> UnknownSender(const Counts& counts, const std::vector<std::string>& known);

// The messages of one run must be: folder and progress messages, then exactly one WM_ANALYSE_DONE
// (with the run's type), last. Empty when so, else what is wrong.
std::string CheckRunMessages(const std::vector<Posted>& messages, AnalysisType type);

// The texts of the log's "[module:line]  text" entries, in file order.
std::vector<std::string> LogTexts();

// While it lives, the calling thread (and every thread it starts) obeys file permission bits even as
// root: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave its effective set, and come back at the end.
// Without root it does nothing; the bits bind anyway.
class PermissionBitsBind {
public:
    PermissionBitsBind();
    ~PermissionBitsBind();
    PermissionBitsBind(const PermissionBitsBind&) = delete;
    PermissionBitsBind& operator=(const PermissionBitsBind&) = delete;
    // False when the bits still do not bind (the capabilities could not be dropped).
    bool ok() const { return m_ok; }

private:
    bool m_ok = true;
    bool m_restore = false;
    std::uint32_t m_saved[2] = {0, 0};
};

// Each test gets a scratch folder, its own log folder in it, a recording sink as the main window and
// empty shared state; the store, the flags and the export path are put back afterwards.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a whole-period run by year and waits (at most a minute) for its worker to end; with an
    // export path the run exports to it. Fails the test when the worker does not end.
    void RunWhole(const std::optional<std::filesystem::path>& exportTo = std::nullopt);
    // RunWhole with an export into the scratch folder, and its counts.
    Counts RunAndCount();

    TempDir m_dir;
    RecordingSink m_sink;
};

} // namespace fault
