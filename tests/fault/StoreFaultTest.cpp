// Real Maildir and mbox stores changing under a walk: message files that vanish, lose their read
// permission, are renamed by a mail client or rewritten, and mbox files that are compacted, deleted
// or appended to. The change is made on the worker's thread when the Inbox walk posts the progress of
// its second row. Whatever happens, the run ends with WM_ANALYSE_DONE, the Sent folder is counted
// whole, nothing that is not a real message is counted, and a walk cut short says so in the log.
// Maildir walks are tried both reading synchronously (which makes the outcome exact) and with the
// read-ahead threads (where a message read before it changed may still count).
#include "tests/fault/FaultSupport.h"

#include "mailstore/cache/ReadAhead.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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
    int syncCount; // Inbox messages counted when every read is synchronous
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
     2},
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
    void RunWithChangeAtSecondRow(const std::function<void()>& change, int syncCount, bool readAhead) {
        RowWatch watch;
        m_sink.SetHook([&](const Posted& posted) {
            if (watch.At(posted, MAIL_RECEIVED, kChangeAtRow)) {
                change();
            }
        });
        const std::size_t before = m_sink.Messages().size();
        const std::size_t logBefore = LogTexts().size();

        const Counts counts = RunAndCount();
        m_sink.SetHook(nullptr);

        const std::vector<Posted> all = m_sink.Messages();
        EXPECT_EQ(CheckRunMessages({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, ANALYSE_BY_YEAR),
                  "");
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
            RunWithChangeAtSecondRow([&] { change.change(inbox, root); }, change.syncCount, readAhead);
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

    // A Maildir whose Sent folder cannot be listed and whose Inbox has an unreadable message.
    const std::filesystem::path root = m_dir.path() / "Maildir";
    const std::vector<std::filesystem::path> inbox = MakeMaildirStore(root, kSent, kReceived);
    ::chmod((root / ".Sent" / "cur").c_str(), 0);
    ::chmod(inbox[3].c_str(), 0);
    UseMaildir(root);
    const std::vector<Posted>::size_type before = m_sink.Messages().size();
    const Counts counts = RunAndCount();
    const std::vector<Posted> all = m_sink.Messages();
    EXPECT_EQ(CheckRunMessages({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, ANALYSE_BY_YEAR), "");
    EXPECT_EQ(counts.at("Time:'2023'"), std::make_pair(0, 3));
}

} // namespace
} // namespace fault
