// SPDX-License-Identifier: GPL-3.0-or-later
// Real Maildir and mbox stores changing under a walk: message files that vanish, lose their read
// permission, are renamed by a mail client or rewritten, and mbox files that are compacted, deleted
// or appended to. The change is made on the worker's thread when the Inbox walk posts the progress of
// its second row. Whatever happens, the run ends with WM_ANALYSE_DONE, the Sent folder is counted
// whole, nothing that is not a real message is counted, and a walk cut short says so in the log; a
// message that cannot be read (rather than one that is gone) fails the run, which then writes no
// export and no summary cache section.
// Maildir walks are tried both reading synchronously (which makes the outcome exact) and with the
// read-ahead threads (where a message read before it changed may still count).
#include "tests/fault/FaultSupport.h"

#include "core/AnalysisRun.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/SummaryCache.h"

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace fault {
namespace {

constexpr int kSent = 2;
constexpr int kReceived = 6;
constexpr std::intptr_t kChangeAtRow = 2;

std::vector<std::string> KnownInboxSenders() {
    std::vector<std::string> known;
    for (int i = 0; i < kReceived + 4; ++i) {
        known.push_back("r" + std::to_string(i) + "@inbox.example");
        known.push_back("n" + std::to_string(i) + "@inbox.example");
    }
    return known;
}

int Count(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

struct MaildirChange {
    const char* name;
    void (*change)(const std::vector<std::filesystem::path>& inbox, const std::filesystem::path& root);
    int syncCount;           // Inbox messages counted when every read is synchronous
    bool unreadable = false; // a row the walk reaches cannot be read: the run fails there
};

const std::vector<MaildirChange> kMaildirChanges = {
    {"the files of later rows vanish",
     [](const std::vector<std::filesystem::path>& inbox, const std::filesystem::path&) {
         for (std::size_t i = 2; i < inbox.size(); ++i) {
             std::filesystem::remove(inbox[i]);
         }
     },
     2},
    {"the files of later rows lose read permission",
     [](const std::vector<std::filesystem::path>& inbox, const std::filesystem::path&) {
         for (std::size_t i = 2; i < inbox.size(); ++i) {
             ::chmod(inbox[i].c_str(), 0);
         }
     },
     2, true},
    {"the whole new/ folder vanishes",
     [](const std::vector<std::filesystem::path>&, const std::filesystem::path& root) {
         std::filesystem::remove_all(root / "new");
     },
     2},
    {"a client moves every file to cur/ and flags it seen",
     [](const std::vector<std::filesystem::path>& inbox, const std::filesystem::path& root) {
         for (const auto& file : inbox) {
             std::filesystem::rename(file, root / "cur" / (file.filename().string() + ":2,S"));
         }
     },
     kReceived},
    {"the files of later rows are rewritten with other content",
     [](const std::vector<std::filesystem::path>& inbox, const std::filesystem::path& root) {
         for (std::size_t i = 2; i < inbox.size(); ++i) {
             const auto temp = root / "tmp" / inbox[i].filename();
             WriteFile(temp, MessageBytes("n" + std::to_string(i) + "@inbox.example", "me@example.org",
                                          "Wed, 01 Mar 2023 13:00:00 +0000"));
             std::filesystem::rename(temp, inbox[i]);
         }
     },
     kReceived},
};

// A whole run over the store in use, with `change` made on the worker's thread as the Inbox walk
// reaches its second row. The run ends as every run does, the Sent folder counts whole, only real
// messages count, `syncCount` Inbox messages count when reads are synchronous (a message read ahead
// before the change is the message as it was, and may count too), and a walk cut short logs it.
class ChangingStoreFault : public FaultTest {
protected:
    void RunWithChangeAtSecondRow(const std::function<void()>& change, int syncCount, bool readAhead,
                                  bool unreadable = false) {
        RowWatch watch;
        m_sink.SetHook([&](const Posted& posted) {
            if (watch.At(posted, MAIL_RECEIVED, kChangeAtRow)) {
                change();
            }
        });
        const std::size_t before = m_sink.Messages().size();
        const std::size_t logBefore = LogTexts().size();

        Counts counts = RunAndCount();
        m_sink.SetHook(nullptr);

        const std::vector<Posted> all = m_sink.Messages();
        EXPECT_EQ(CheckRunMessages({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, ANALYSE_BY_YEAR),
                  "");
        const RunResult result = LastRunResult();
        if (unreadable && result.end == RunResult::End::Failed) {
            // Read ahead, every row may have been read before the change: then the run is whole.
            EXPECT_THAT(result.failure, ::testing::HasSubstr("could not be read further"));
            EXPECT_THAT(result.failure, ::testing::HasSubstr("cannot read "));
            EXPECT_EQ(counts, Counts{}) << "a failed run wrote its export";
            // Read ahead, rows read before the change count; the walk fails at the first that was not.
            if (readAhead) {
                EXPECT_GE(result.counted, static_cast<std::uint64_t>(kSent + syncCount));
                EXPECT_LT(result.counted, static_cast<std::uint64_t>(kSent + kReceived));
            } else {
                EXPECT_EQ(result.counted, static_cast<std::uint64_t>(kSent + syncCount));
            }
            return;
        }
        EXPECT_FALSE(unreadable && !readAhead) << "a message that cannot be read did not fail the run";
        EXPECT_EQ(result.end, RunResult::End::Whole) << result.failure;
        const auto year = counts.find("Time:'2023'");
        ASSERT_NE(year, counts.end());
        EXPECT_EQ(year->second.first, kSent);
        const int received = year->second.second;
        if (readAhead) {
            EXPECT_GE(received, syncCount);
            EXPECT_LE(received, kReceived);
        } else {
            EXPECT_EQ(received, syncCount);
        }
        EXPECT_EQ(SendersFrom(counts, "inbox.example"), received);
        EXPECT_EQ(UnknownSender(counts, KnownInboxSenders()), std::nullopt);
        const std::vector<std::string> log = LogTexts();
        const std::vector<std::string> runLog(log.begin() + static_cast<std::ptrdiff_t>(logBefore), log.end());
        EXPECT_EQ(Count(runLog, "OpenEntry failed"), received < kReceived ? 1 : 0);
    }
};

using StoreFault = ChangingStoreFault;

TEST_F(StoreFault, AMaildirChangingUnderTheWalk) {
    // Bound for every case, so that a lost read permission holds for root, on every reading thread.
    const PermissionBitsBind bind;
    ASSERT_TRUE(bind.ok());
    int index = 0;
    for (const MaildirChange& change : kMaildirChanges) {
        for (const bool readAhead : {false, true}) {
            SCOPED_TRACE(std::string(change.name) + (readAhead ? ", reading ahead" : ", reading synchronously"));
            mailstore::SetReadAheadThreads(readAhead ? 3 : 0);
            const std::filesystem::path root = m_dir.path() / ("Maildir" + std::to_string(index++));
            const std::vector<std::filesystem::path> inbox = MakeMaildirStore(root, kSent, kReceived);
            UseMaildir(root);
            RunWithChangeAtSecondRow([&] { change.change(inbox, root); }, change.syncCount, readAhead,
                                     change.unreadable);
        }
    }
}

struct MboxChange {
    const char* name;
    void (*change)(const std::filesystem::path& inbox);
    int syncCount; // Inbox messages counted when every read is synchronous
};

const std::vector<MboxChange> kMboxChanges = {
    {"rewritten in place by a compaction",
     [](const std::filesystem::path& inbox) { WriteFile(inbox, MboxBytes("n", "inbox.example", 4, 2)); }, 2},
    {"replaced by a compacted copy",
     [](const std::filesystem::path& inbox) {
         WriteFile(inbox.string() + ".new", MboxBytes("n", "inbox.example", 4, 2));
         std::filesystem::rename(inbox.string() + ".new", inbox);
     },
     2},
    {"deleted", [](const std::filesystem::path& inbox) { std::filesystem::remove(inbox); }, 2},
    // The file stays the one that was scanned and stays open: nothing is lost.
    {"losing read permission", [](const std::filesystem::path& inbox) { ::chmod(inbox.c_str(), 0); }, kReceived},
};

class MboxFault : public ChangingStoreFault {
protected:
    // One run over a fresh pair of mbox files whose Inbox is changed at the second row, once with
    // synchronous reads and once reading ahead.
    void RunWithChange(const MboxChange& change) {
        for (const bool readAhead : {false, true}) {
            SCOPED_TRACE(std::string(change.name) + (readAhead ? ", reading ahead" : ", reading synchronously"));
            mailstore::SetReadAheadThreads(readAhead ? 3 : 0);
            RunOnce(change, readAhead);
        }
    }

private:
    void RunOnce(const MboxChange& change, bool readAhead) {
        const std::filesystem::path folder = m_dir.path() / ("mbox" + std::to_string(m_next++));
        std::filesystem::create_directories(folder);
        WriteFile(folder / "Inbox", MboxBytes("r", "inbox.example", kReceived));
        WriteFile(folder / "Sent", MboxBytes("s", "sent.example", kSent));
        UseMbox(folder / "Inbox", folder / "Sent");
        RunWithChangeAtSecondRow([&] { change.change(folder / "Inbox"); }, change.syncCount, readAhead);
    }

    int m_next = 0;
};

TEST_F(MboxFault, ACompactedDeletedOrUnreadableFileIsNeverReadAsGarbage) {
    const PermissionBitsBind bind;
    ASSERT_TRUE(bind.ok());
    for (const MboxChange& change : kMboxChanges) {
        RunWithChange(change);
    }
}

TEST_F(MboxFault, MailAppendedByADeliveryDuringTheWalkLosesNoCount) {
    // Every row counted at the start is still where it was; only the new mail is not walked.
    RunWithChange({"appended to by a delivery",
                   [](const std::filesystem::path& inbox) {
                       std::ofstream out(inbox, std::ios::binary | std::ios::app);
                       out << MboxBytes("r", "inbox.example", 2, kReceived);
                   },
                   kReceived});
}

TEST_F(StoreFault, UnreadableStoresBeforeTheWalk) {
    const PermissionBitsBind bind;
    ASSERT_TRUE(bind.ok());

    // An unreadable Inbox file: the store does not open, and the run is the empty one.
    std::filesystem::create_directories(m_dir.path() / "mbox");
    WriteFile(m_dir.path() / "mbox" / "Inbox", MboxBytes("r", "inbox.example", 3));
    WriteFile(m_dir.path() / "mbox" / "Sent", MboxBytes("s", "sent.example", 2));
    ::chmod((m_dir.path() / "mbox" / "Inbox").c_str(), 0);
    UseMbox(m_dir.path() / "mbox" / "Inbox", m_dir.path() / "mbox" / "Sent");
    EXPECT_EQ(RunAndCount(), Counts{});
    EXPECT_EQ(Count(LogTexts(), "m_pMAPIMgr->Login() || m_pMAPIMgr->OpenMessageStore() failed"), 1);

    // An unreadable Sent file: only the Inbox is walked.
    ::chmod((m_dir.path() / "mbox" / "Inbox").c_str(), 0600);
    ::chmod((m_dir.path() / "mbox" / "Sent").c_str(), 0);
    EXPECT_EQ(RunAndCount().at("Time:'2023'"), std::make_pair(0, 3));

    // A Maildir whose Sent folder cannot be listed: the run fails there, names the folder, walks no
    // Inbox and writes no export.
    const std::filesystem::path root = m_dir.path() / "Maildir";
    const std::vector<std::filesystem::path> inbox = MakeMaildirStore(root, kSent, kReceived);
    ::chmod((root / ".Sent" / "cur").c_str(), 0);
    UseMaildir(root);
    std::vector<Posted>::size_type before = m_sink.Messages().size();
    EXPECT_EQ(RunAndCount(), Counts{});
    std::vector<Posted> all = m_sink.Messages();
    EXPECT_EQ(CheckRunMessages({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, ANALYSE_BY_YEAR), "");
    EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                         Posted{WM_ANALYSE_FOLDER, MAIL_RECEIVED, 0}),
              0);
    RunResult result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Failed);
    EXPECT_THAT(result.failure, ::testing::HasSubstr("the Sent folder " + (root / ".Sent").string() +
                                                     " could not be read: cannot list "));

    // Its Sent folder readable again, an Inbox message that is not: the run fails at that message.
    ::chmod((root / ".Sent" / "cur").c_str(), 0700);
    ::chmod(inbox[3].c_str(), 0);
    mailstore::SetReadAheadThreads(0);
    EXPECT_EQ(RunAndCount(), Counts{});
    result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Failed);
    EXPECT_THAT(result.failure, ::testing::HasSubstr("after 3 of 6 messages: cannot read "));
    EXPECT_EQ(result.counted, static_cast<std::uint64_t>(kSent + 3));
}

// A run that fails part-way writes nothing of what it read to the summary cache: the Inbox's section
// is not written, although the Inbox has a new message that a whole run writes. Memory running out is
// injected where the walk posts the Inbox's second row.
TEST_F(StoreFault, AFailedRunWritesNoSummaryCacheSection) {
    const std::filesystem::path root = m_dir.path() / "Maildir";
    MakeMaildirStore(root, kSent, kReceived);
    UseMaildir(root);
    RunWhole();
    ASSERT_EQ(LastRunResult().end, RunResult::End::Whole);
    const std::filesystem::path cache = mailstore::SummaryCacheFile(std::filesystem::weakly_canonical(root));
    ASSERT_TRUE(std::filesystem::exists(cache)) << cache;
    // The cache's lines of the Inbox's section (the Sent folder's name another, longer, section).
    const std::string inbox = "summary cache of " + std::filesystem::weakly_canonical(root).string() + ": ";
    const auto inboxLines = [&](std::size_t from) {
        const std::vector<std::string> log = LogTexts();
        std::vector<std::string> lines;
        for (std::size_t i = from; i < log.size(); ++i) {
            if (log[i].rfind(inbox, 0) == 0) {
                lines.push_back(log[i].substr(inbox.size()));
            }
        }
        return lines;
    };

    // Named to sort first, so that the failing walk reads it; settled, so that a whole run caches it.
    const std::filesystem::path added = root / "new" / "1000000000.added.host";
    WriteFile(added, MessageBytes("n1@inbox.example", "me@example.org", "Wed, 01 Mar 2023 14:00:00 +0000"));
    std::filesystem::last_write_time(added, std::filesystem::last_write_time(added) - std::chrono::hours(1));
    RowWatch watch;
    m_sink.SetHook([&](const Posted& posted) {
        if (watch.At(posted, MAIL_RECEIVED, kChangeAtRow)) {
            throw std::bad_alloc();
        }
    });
    std::size_t logBefore = LogTexts().size();
    RunWhole();
    m_sink.SetHook(nullptr);
    const RunResult result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Failed);
    EXPECT_THAT(result.failure, ::testing::HasSubstr("memory ran out while the Inbox"));
    EXPECT_EQ(inboxLines(logBefore), std::vector<std::string>{"not written, the run failed part-way"});
    EXPECT_EQ(Count(LogTexts(), "TraversalMail failed: out of memory"), 1);
    const std::string afterFailure = testsupport::ReadFile(cache);

    // The next whole run writes the Inbox's section with the new message.
    logBefore = LogTexts().size();
    RunWhole();
    EXPECT_EQ(LastRunResult().end, RunResult::End::Whole);
    const std::vector<std::string> lines = inboxLines(logBefore);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().find("not written"), std::string::npos) << lines.front();
    EXPECT_NE(testsupport::ReadFile(cache), afterFailure);
}

} // namespace
} // namespace fault
