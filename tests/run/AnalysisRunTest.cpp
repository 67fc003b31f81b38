// SPDX-License-Identifier: GPL-3.0-or-later
// The analysis run against an in-memory store: the order of the worker's messages, stopping, runs that
// queue behind each other, a store that cannot be opened, an export asked for during a run, every
// failure path of the folder walk with its log text, the period filter, and a worker that cannot start.
#include "FakeStore.h"
#include "RunTestSupport.h"

#include "core/HtmlReport.h"
#include "core/InsightTally.h"
#include "core/OutLookHelper.h"
#include "core/ReportData.h"
#include "mailstore/headers/PropsMessage.h"
#include "tests/support/Files.h"
#include "tests/support/StoreFixtures.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

using namespace runtest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

fake::Mail SentTo(std::u16string to, FileTime local) {
    fake::Mail mail;
    mail.displayTo = std::move(to);
    mail.utcTime = UtcFor(local);
    return mail;
}

fake::Mail ReceivedFrom(std::u16string address, FileTime local) {
    fake::Mail mail;
    mail.senderName = u"Name of " + address;
    mail.senderAddress = std::move(address);
    mail.utcTime = UtcFor(local);
    return mail;
}

fake::FolderSpec FolderOf(std::vector<fake::Mail> mails) {
    fake::FolderSpec folder;
    folder.mails = std::move(mails);
    return folder;
}

std::vector<fake::Mail> SentMails(std::size_t count, FileTime local = At(2013, 8, 26, 10)) {
    return std::vector<fake::Mail>(count, SentTo(u"office", local));
}

std::vector<fake::Mail> ReceivedMails(std::size_t count, FileTime local = At(2013, 8, 25, 10)) {
    return std::vector<fake::Mail>(count, ReceivedFrom(u"billing@example.com", local));
}

class AnalysisRun : public RunFixture {
protected:
    // Every run opens a new store from this spec; the count tells how many runs asked for one.
    void UseStore(fake::StoreSpec spec) {
        m_spec = std::move(spec);
        SetStoreOpener([this]() -> std::unique_ptr<mailstore::Store> {
            m_nOpens.fetch_add(1);
            return std::make_unique<fake::Store>(m_spec);
        });
    }

    fake::StoreSpec m_spec;
    std::atomic<int> m_nOpens{0};
};

TEST_F(AnalysisRun, WalksSentThenInboxAnnouncingEachAndEndsWithDone) {
    UseStore({FolderOf(SentMails(2)), FolderOf(ReceivedMails(3))});
    const WalkTotals before = GetWalkTotals();

    RunToEnd(0, 0, ANALYSE_BY_YEAR);

    EXPECT_THAT(m_sink.Messages(), ElementsAre(Folder(MAIL_SENT), Progress(2, 1), Progress(2, 2), Folder(MAIL_RECEIVED),
                                               Progress(3, 1), Progress(3, 2), Progress(3, 3), Done(ANALYSE_BY_YEAR)));
    EXPECT_THAT(m_sink.Scripts(), ElementsAre("var GeneralLabel = ['2013',];\r\n"
                                              "var DataSent = [2,];\r\n"
                                              "var DataReceived = [3,];\r\n"
                                              "var SenderLabel = [\"billing\",];\r\n"
                                              "var DataSender = [3,];\r\n"
                                              "var ReceiverLabel = [\"office\",];\r\n"
                                              "var DataReceiver = [2,];\r\n"));
    const std::vector<LogEntry> log = ReadLogEntries();
    ASSERT_EQ(log.size(), 2u);
    for (const LogEntry& entry : log) {
        EXPECT_EQ(entry.module, "core/OutLookHelper");
        EXPECT_EQ(entry.text, "TraversalMail done");
    }
    EXPECT_EQ(GetWalkTotals().opened - before.opened, 5u);
    EXPECT_EQ(GetWalkTotals().counted - before.counted, 5u);
    // The run leaves the process idle: tables empty, no wrapper, the lock free.
    EXPECT_TRUE(g_tallies.senders.empty());
    EXPECT_TRUE(g_tallies.receivers.empty());
    EXPECT_TRUE(g_tallies.yearSent.empty());
    EXPECT_EQ(m_pMAPIMgr, nullptr);
    EXPECT_TRUE(g_csAnalyse.try_lock());
    g_csAnalyse.unlock();
}

// A run over every folder lists the store's folders once (the list its opening made), and decodes the
// Message-ID alone of the conversation fields unless it counts conversations; a mail from the user's
// address in another folder counts as sent.
TEST_F(AnalysisRun, EveryFolderListsOnceAndDecodesTheConversationFieldsOnlyForTheReports) {
    using mailstore::ConversationDecode;
    fake::Mail mine = ReceivedFrom(u"me@example.org", At(2013, 8, 27, 10));
    mine.displayTo = u"office";
    fake::Mail sent = SentTo(u"office", At(2013, 8, 26, 10));
    sent.senderAddress = u"me@example.org";
    for (const bool reports : {false, true}) {
        SCOPED_TRACE(reports ? "counting conversations" : "counting");
        auto notes = std::make_shared<fake::StoreNotes>();
        const fake::StoreSpec spec{FolderOf({sent, sent}), FolderOf(ReceivedMails(3))};
        const std::vector<std::pair<std::string, fake::FolderSpec>> others = {
            {"Archive", FolderOf({ReceivedFrom(u"cy@example.com", At(2013, 8, 28, 10)), mine})}};
        SetStoreOpener([spec, notes, others] { return std::make_unique<fake::Store>(spec, notes, others); });
        mailstore::SetFolderScope(mailstore::FolderScope::All);
        g_bInsights = reports ? 1 : 0;
        const WalkTotals before = GetWalkTotals();
        RunToEnd(0, 0, ANALYSE_BY_YEAR);
        g_bInsights = 0;
        mailstore::SetFolderScope(std::nullopt);
        g_reportDataSlot.Take();
        EXPECT_EQ(GetWalkTotals().counted - before.counted, 7u);
        ASSERT_EQ(m_sink.Scripts().size(), reports ? 2u : 1u);
        EXPECT_NE(m_sink.Scripts().back().find("var DataSent = [3,];"), std::string::npos) << m_sink.Scripts().back();
        const std::lock_guard hold(notes->lock);
        EXPECT_EQ(notes->listings, 1);
        const ConversationDecode mode = reports ? ConversationDecode::Full : ConversationDecode::MessageId;
        EXPECT_EQ(notes->decoding, std::vector<ConversationDecode>(3, mode));
    }
    EXPECT_EQ(mailstore::ConversationDecoding(), ConversationDecode::Off);
}

TEST_F(AnalysisRun, StopDuringTheSentWalkStillOpensTheInboxAndKeepsWhatWasCounted) {
    Gate reachedRow2;
    Gate stopSet;
    fake::FolderSpec sent = FolderOf(SentMails(5));
    sent.onOpen = [&](std::size_t row) {
        if (row == 2) {
            reachedRow2.Open();
            stopSet.Wait();
        }
    };
    UseStore({sent, FolderOf(ReceivedMails(3))});

    const auto handle = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(reachedRow2.Wait());
    g_bStopAnalyse = 1; // as the window's Stop does, from this thread while the worker walks
    stopSet.Open();
    ASSERT_TRUE(handle->WaitFor(std::chrono::seconds(30)));

    // Row 2 was already fetched when the stop came: it is still read; the poll before row 3 ends the
    // walk, and the Inbox ends at its first row.
    EXPECT_THAT(m_sink.Messages(), ElementsAre(Folder(MAIL_SENT), Progress(5, 1), Progress(5, 2), Folder(MAIL_RECEIVED),
                                               Done(ANALYSE_BY_YEAR)));
    ASSERT_EQ(m_sink.Scripts().size(), 1u);
    EXPECT_NE(m_sink.Scripts()[0].find("var DataSent = [2,];"), std::string::npos);
    EXPECT_NE(m_sink.Scripts()[0].find("var DataReceived = [0,];"), std::string::npos);
    EXPECT_NE(m_sink.Scripts()[0].find("var DataReceiver = [2,];"), std::string::npos);
    const std::vector<LogEntry> log = ReadLogEntries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].text, "QueryRows failed");
    EXPECT_EQ(log[1].text, "QueryRows failed");
    EXPECT_EQ(log[0].line, log[1].line);
}

TEST_F(AnalysisRun, AStopLogsFromItsOwnLineNotTheFailedFetchLine) {
    fake::FolderSpec sent = FolderOf(SentMails(3));
    sent.rowsVanishAfter = 1;
    UseStore({sent, FolderOf(ReceivedMails(1))});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    g_bStopAnalyse = 1;
    RunToEnd(0, 0, ANALYSE_BY_YEAR);

    const std::vector<LogEntry> log = ReadLogEntries();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].text, "QueryRows failed"); // the table ran out
    EXPECT_EQ(log[1].text, "TraversalMail done");
    EXPECT_EQ(log[2].text, "QueryRows failed"); // the stop, in Sent
    EXPECT_EQ(log[3].text, "QueryRows failed"); // the stop, in the Inbox
    EXPECT_NE(log[0].line, log[2].line);
}

// Splits the messages into runs at each WM_ANALYSE_DONE.
std::vector<std::vector<Posted>> SplitRuns(const std::vector<Posted>& messages) {
    std::vector<std::vector<Posted>> runs(1);
    for (const Posted& posted : messages) {
        runs.back().push_back(posted);
        if (posted.message == WM_ANALYSE_DONE) {
            runs.emplace_back();
        }
    }
    runs.pop_back();
    return runs;
}

TEST_F(AnalysisRun, TwoQuickRunsRunOneAfterTheOtherNeverInterleaved) {
    std::atomic<int> tablesNotEmptyAtStart{0};
    fake::FolderSpec sent = FolderOf(SentMails(4));
    sent.onOpen = [&](std::size_t row) {
        if (row == 1 && (!g_tallies.receivers.empty() || !g_tallies.senders.empty() || !g_tallies.yearSent.empty() ||
                         !g_tallies.monthReceived.empty())) {
            tablesNotEmptyAtStart.fetch_add(1);
        }
        // Slow enough that the second worker is waiting for the lock long before the first ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    UseStore({sent, FolderOf(ReceivedMails(3))});

    const auto first = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
    const auto second = StartAnalysis(0, 0, ANALYSE_BY_MONTH);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_hAnalyseThread, second);
    ASSERT_TRUE(first->WaitFor(std::chrono::seconds(60)));
    ASSERT_TRUE(second->WaitFor(std::chrono::seconds(60)));

    const std::vector<std::vector<Posted>> runs = SplitRuns(m_sink.Messages());
    ASSERT_EQ(runs.size(), 2u);
    // The lock admits the waiting runs in some order; each run's messages stay together.
    std::vector<AnalysisType> types;
    for (const auto& run : runs) {
        const auto type = static_cast<AnalysisType>(run.back().wParam);
        types.push_back(type);
        EXPECT_THAT(run,
                    ElementsAre(Folder(MAIL_SENT), Progress(4, 1), Progress(4, 2), Progress(4, 3), Progress(4, 4),
                                Folder(MAIL_RECEIVED), Progress(3, 1), Progress(3, 2), Progress(3, 3), Done(type)));
    }
    EXPECT_THAT(types, ::testing::UnorderedElementsAre(ANALYSE_BY_YEAR, ANALYSE_BY_MONTH));
    EXPECT_EQ(tablesNotEmptyAtStart.load(), 0);
    // Each run counted its own mail once: the second did not start from the first's tallies.
    for (const std::string& script : m_sink.Scripts()) {
        EXPECT_NE(script.find("var DataReceiver = [4,];"), std::string::npos) << script;
        EXPECT_NE(script.find("var DataSender = [3,];"), std::string::npos) << script;
    }
    EXPECT_EQ(m_nOpens.load(), 2); // a store and a session of its own for each run
}

TEST_F(AnalysisRun, AStoreThatCannotBeOpenedGivesOnlyDoneAndOutputsFromEmptyTables) {
    SetStoreOpener([] { return std::unique_ptr<mailstore::Store>(); });
    const std::filesystem::path csv = m_dir / "export.csv";
    {
        std::ofstream old(csv, std::ios::binary);
        old << "stale content";
    }
    SetExportPath(csv);
    g_bExport = 1;

    RunToEnd(0, 0, ANALYSE_BY_YEAR);

    EXPECT_THAT(m_sink.Messages(), ElementsAre(Done(ANALYSE_BY_YEAR)));
    EXPECT_THAT(m_sink.Scripts(), ElementsAre("var GeneralLabel = ['1601',];\r\n"
                                              "var DataSent = [0,];\r\n"
                                              "var DataReceived = [0,];\r\n"
                                              "var SenderLabel = [];\r\n"
                                              "var DataSender = [];\r\n"
                                              "var ReceiverLabel = [];\r\n"
                                              "var DataReceiver = [];\r\n"));
    EXPECT_TRUE(std::filesystem::exists(csv));
    EXPECT_EQ(ReadFileBytes(csv), "");
    const std::vector<LogEntry> log = ReadLogEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].module, "core/OutLookHelper");
    EXPECT_EQ(log[0].text, "m_pMAPIMgr->Login() || m_pMAPIMgr->OpenMessageStore() failed");
}

// The desktop's HTML export names the store as quillet-report's reports do (the --find-store line).
TEST_F(AnalysisRun, TheHtmlExportNamesTheStoreItRead) {
    const std::filesystem::path root = m_dir / "Maildir";
    testsupport::MakeMaildirWithSent(root);
    testsupport::WriteFile(
        root / "cur" / "1377424801.M1P1.host:2,S",
        "From: a@example.org\r\nTo: me@example.org\r\nDate: Sun, 25 Aug 2013 10:00:00 +0000\r\n\r\n");
    testsupport::UseMaildir(root);
    const std::filesystem::path file = m_dir / "report.html";
    SetExportPath(file);
    g_nExportFormat = EXPORT_HTML;
    g_bExport = 1;
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    g_bExport = 0;
    g_nExportFormat = EXPORT_CSV;
    mailstore::SetStoreLocation(std::nullopt);
    ASSERT_EQ(LastExportResult(), 0);
    const std::string html = testsupport::ReadFile(file);
    EXPECT_NE(html.find("maildir:" + root.string()), std::string::npos) << html.substr(0, 2000);
}

TEST_F(AnalysisRun, AnExportAskedForDuringARunIsWrittenByThatRunToThePathThenSet) {
    Gate reachedRow1;
    Gate exportSet;
    fake::FolderSpec sent = FolderOf(SentMails(3));
    sent.onOpen = [&](std::size_t row) {
        if (row == 1) {
            reachedRow1.Open();
            exportSet.Wait();
        }
    };
    UseStore({sent, FolderOf(ReceivedMails(2))});
    SetExportPath(m_dir / "earlier.csv");

    const auto handle = StartAnalysis(At(2013, 8, 25), At(2013, 8, 26, 23, 59), ANALYSE_BY_DAY);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(reachedRow1.Wait());
    // What the export command does while a run is under way: a new path, then the flag.
    SetExportPath(m_dir / "chosen.csv");
    g_bExport = 1;
    exportSet.Open();
    ASSERT_TRUE(handle->WaitFor(std::chrono::seconds(30)));

    EXPECT_EQ(ReadFileBytes(m_dir / "chosen.csv"), "Time:'8-26',Sent:3,Received:0,\r\n"
                                                   "Time:'8-25',Sent:0,Received:2,\r\n"
                                                   "Sender:billing@example.com,2,\r\n"
                                                   "Receiver:office,3,\r\n");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "earlier.csv"));
    EXPECT_THAT(m_sink.Scripts(), ElementsAre("var GeneralLabel = ['8-25','8-26',];\r\n"
                                              "var DataSent = [0,3,];\r\n"
                                              "var DataReceived = [2,0,];\r\n"
                                              "var SenderLabel = [\"billing\",];\r\n"
                                              "var DataSender = [2,];\r\n"
                                              "var ReceiverLabel = [\"office\",];\r\n"
                                              "var DataReceiver = [3,];\r\n"));
}

TEST_F(AnalysisRun, NoExportWithoutTheFlagOrForTypeZero) {
    UseStore({FolderOf(SentMails(1)), FolderOf(ReceivedMails(1))});
    SetExportPath(m_dir / "export.csv");
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "export.csv"));

    g_bExport = 1;
    RunToEnd(0, 0, 0);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "export.csv"));
    // Type 0 builds no script either, yet the run still ends with its WM_ANALYSE_DONE.
    EXPECT_EQ(m_sink.Messages().back(), Done(0));
    EXPECT_EQ(m_sink.Scripts().back(), "");
}

TEST_F(AnalysisRun, TheExportResultIsKeptForTheCallerAndAFailedExportStillLeavesTheChartScript) {
    UseStore({FolderOf(SentMails(1)), FolderOf(ReceivedMails(1))});

    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_EQ(LastExportResult(), kNoExportWritten);

    SetExportPath(m_dir / "export.csv");
    g_bExport = 1;
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_EQ(LastExportResult(), 0);
    EXPECT_EQ(ReadFileBytes(m_dir / "export.csv"), "Time:'2013',Sent:1,Received:0,\r\n"
                                                   "Time:'2013',Sent:0,Received:1,\r\n"
                                                   "Sender:billing@example.com,1,\r\n"
                                                   "Receiver:office,1,\r\n");

    // A folder that is not there: the export fails, the run goes on to its script and its Done.
    SetExportPath(m_dir / "no" / "such" / "folder.csv");
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_EQ(LastExportResult(), 1);
    EXPECT_EQ(m_sink.Messages().back(), Done(ANALYSE_BY_YEAR));
    ASSERT_EQ(m_sink.Scripts().size(), 3u);
    EXPECT_NE(m_sink.Scripts().back().find("var DataSent = [1,];"), std::string::npos);

    // The result belongs to the last run only.
    g_bExport = 0;
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_EQ(LastExportResult(), kNoExportWritten);
}

struct WalkCase {
    const char* name;
    std::function<void(fake::FolderSpec&)> spoil; // applied to a Sent folder of four mails
    std::vector<Posted> sentProgress;
    std::vector<std::string> log;
    std::uint64_t sentCounted;
    const char* failure = nullptr; // the run fails, with this in its reason; else it is whole
};

void PrintTo(const WalkCase& walk, std::ostream* out) {
    *out << walk.name;
}

class SentWalkFailure : public AnalysisRun, public ::testing::WithParamInterface<WalkCase> {};

// A walk that ends early because its folder ran out, or a message is gone or unreadable in part, still
// lets the Inbox be walked, and the run is whole. A folder or message that cannot be read, a table that
// cannot be read further or memory running out fails the run: the Inbox is not walked, the run says
// why, and still ends with Done.
TEST_P(SentWalkFailure, EndsOrFailsTheWalkAndTheRunSaysWhich) {
    const WalkCase& walk = GetParam();
    fake::FolderSpec sent = FolderOf(SentMails(4));
    walk.spoil(sent);
    UseStore({sent, FolderOf(ReceivedMails(2))});
    const WalkTotals before = GetWalkTotals();

    RunToEnd(0, 0, ANALYSE_BY_YEAR);

    std::vector<Posted> expected = {Folder(MAIL_SENT)};
    expected.insert(expected.end(), walk.sentProgress.begin(), walk.sentProgress.end());
    if (walk.failure == nullptr) {
        for (const Posted& posted : {Folder(MAIL_RECEIVED), Progress(2, 1), Progress(2, 2)}) {
            expected.push_back(posted);
        }
    }
    expected.push_back(Done(ANALYSE_BY_YEAR));
    EXPECT_THAT(m_sink.Messages(), ElementsAreArray(expected));
    std::vector<std::string> log = walk.log;
    const RunResult result = LastRunResult();
    const std::uint64_t counted = walk.sentCounted + (walk.failure == nullptr ? 2 : 0);
    if (walk.failure == nullptr) {
        log.push_back("TraversalMail done"); // the Inbox
        EXPECT_EQ(result.end, RunResult::End::Whole);
        EXPECT_EQ(result.failure, "");
    } else {
        log.push_back("The run failed: " + result.failure);
        EXPECT_EQ(result.end, RunResult::End::Failed);
        EXPECT_THAT(result.failure, HasSubstr(walk.failure));
        EXPECT_THAT(result.failure, HasSubstr("the Sent folder"));
    }
    EXPECT_THAT(LogTexts(), ElementsAreArray(log));
    EXPECT_EQ(GetWalkTotals().counted - before.counted, counted);
    EXPECT_EQ(result.counted, counted);
    EXPECT_TRUE(result.storeOpened);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, SentWalkFailure,
    ::testing::Values(
        WalkCase{"ContentsTable",
                 [](fake::FolderSpec& f) { f.contentsFails = true; },
                 {},
                 {"GetContentsTable failed"},
                 0,
                 "could not be read"},
        WalkCase{"Columns",
                 [](fake::FolderSpec& f) { f.columnsFail = true; },
                 {},
                 {"SetColumns failed"},
                 0,
                 "could not be read"},
        WalkCase{
            "RowCountUnknownIsZero", [](fake::FolderSpec& f) { f.countFails = true; }, {}, {"TraversalMail done"}, 0},
        WalkCase{"EmptyFolder", [](fake::FolderSpec& f) { f.mails.clear(); }, {}, {"TraversalMail done"}, 0},
        WalkCase{"RowsVanish",
                 [](fake::FolderSpec& f) { f.rowsVanishAfter = 2; },
                 {Progress(4, 1), Progress(4, 2)},
                 {"QueryRows failed"},
                 2},
        WalkCase{"MessageCannotBeOpened",
                 [](fake::FolderSpec& f) { f.mails[2].openable = false; },
                 {Progress(4, 1), Progress(4, 2)},
                 {"OpenEntry failed"},
                 2},
        WalkCase{"PropertiesUnreadable",
                 [](fake::FolderSpec& f) { f.mails[1].readable = false; },
                 {Progress(4, 1), Progress(4, 2), Progress(4, 3), Progress(4, 4)},
                 {"TraversalMail done"},
                 3},
        WalkCase{"NotSixValues",
                 [](fake::FolderSpec& f) { f.mails[3].values = 5; },
                 {Progress(4, 1), Progress(4, 2), Progress(4, 3), Progress(4, 4)},
                 {"TraversalMail done"},
                 3},
        WalkCase{"RowsCannotBeReadFurther",
                 [](fake::FolderSpec& f) { f.queryFailsAfter = 2; },
                 {Progress(4, 1), Progress(4, 2)},
                 {"QueryRows failed"},
                 2,
                 "could not be read further after 2 of 4 messages"},
        WalkCase{"AMessageCannotBeRead",
                 [](fake::FolderSpec& f) { f.mails[2].readError = true; },
                 {Progress(4, 1), Progress(4, 2)},
                 {"OpenEntry failed"},
                 2,
                 "after 2 of 4 messages: disk error reading message 2"},
        WalkCase{"MemoryRunsOut",
                 [](fake::FolderSpec& f) { f.badAllocAt = 3; },
                 {Progress(4, 1), Progress(4, 2)},
                 {"TraversalMail failed: out of memory"},
                 2,
                 "memory ran out while the Sent folder was read after 2 of 4 messages"}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST_F(AnalysisRun, AFailedRunWritesNoExportAndTellsStopFromWhole) {
    // Memory running out in the Inbox: the counts are not the period's, so no export holds them.
    fake::FolderSpec inbox = FolderOf(ReceivedMails(3));
    inbox.badAllocAt = 2;
    UseStore({FolderOf(SentMails(2)), inbox});
    const std::filesystem::path file = m_dir / "failed.csv";
    SetExportPath(file);
    g_bExport = 1;
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    RunResult result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Failed);
    EXPECT_EQ(result.failure, "memory ran out while the Inbox was read after 1 of 3 messages");
    EXPECT_EQ(LastExportResult(), 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(m_sink.Messages().back(), Done(ANALYSE_BY_YEAR));

    // The next run starts afresh: whole, with the export written.
    UseStore({FolderOf(SentMails(2)), FolderOf(ReceivedMails(3))});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Whole);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(result.counted, 5u);
    EXPECT_EQ(LastExportResult(), 0);
    EXPECT_TRUE(std::filesystem::exists(file));

    // A stop is no failure, and says so.
    g_bExport = 0;
    fake::FolderSpec sent = FolderOf(SentMails(4));
    sent.onOpen = [](std::size_t row) {
        if (row == 2) {
            g_bStopAnalyse = 1;
        }
    };
    UseStore({sent, FolderOf(ReceivedMails(3))});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Stopped);
    EXPECT_EQ(result.counted, 2u);
    g_bStopAnalyse = 0;

    // A run that counted nothing is whole, and counted 0.
    UseStore({FolderOf({}), FolderOf({})});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    result = LastRunResult();
    EXPECT_EQ(result.end, RunResult::End::Whole);
    EXPECT_EQ(result.counted, 0u);
}

TEST_F(AnalysisRun, OneUnopenableMessageEndsTheFolderAndNothingAfterItIsLookedAt) {
    std::vector<std::size_t> opened;
    std::mutex openedLock;
    fake::FolderSpec sent = FolderOf(SentMails(10));
    sent.mails[2].openable = false;
    sent.onOpen = [&](std::size_t row) {
        const std::lock_guard lock(openedLock);
        opened.push_back(row);
    };
    UseStore({sent, std::nullopt});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    const std::lock_guard lock(openedLock);
    EXPECT_THAT(opened, ElementsAre(1u, 2u, 3u));
    EXPECT_THAT(LogTexts(), ElementsAre("OpenEntry failed"));
}

TEST_F(AnalysisRun, AFolderThatGainsMailDuringTheWalkIsWalkedForTheRowsCountedAtTheStart) {
    fake::FolderSpec sent = FolderOf(SentMails(6));
    sent.reportedCount = 4; // two more arrive after the count
    UseStore({sent, std::nullopt});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_THAT(m_sink.Messages(), ElementsAre(Folder(MAIL_SENT), Progress(4, 1), Progress(4, 2), Progress(4, 3),
                                               Progress(4, 4), Done(ANALYSE_BY_YEAR)));
    EXPECT_THAT(LogTexts(), ElementsAre("TraversalMail done"));
}

TEST_F(AnalysisRun, AFolderThatLosesMailDuringTheWalkEndsWhenItsTableRunsOut) {
    fake::FolderSpec sent = FolderOf(SentMails(3));
    sent.reportedCount = 5;
    UseStore({sent, std::nullopt});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_THAT(m_sink.Messages(),
                ElementsAre(Folder(MAIL_SENT), Progress(5, 1), Progress(5, 2), Progress(5, 3), Done(ANALYSE_BY_YEAR)));
    EXPECT_THAT(LogTexts(), ElementsAre("QueryRows failed"));
}

TEST_F(AnalysisRun, TheInboxReplacesTheSentFolderAndTheRunReleasesBoth) {
    std::atomic<int> liveDuringSent{0};
    std::atomic<int> liveDuringInbox{0};
    fake::FolderSpec sent = FolderOf(SentMails(1));
    sent.onOpen = [&](std::size_t) { liveDuringSent = fake::g_nLiveFolders.load(); };
    fake::FolderSpec inbox = FolderOf(ReceivedMails(1));
    inbox.onOpen = [&](std::size_t) { liveDuringInbox = fake::g_nLiveFolders.load(); };
    UseStore({sent, inbox});
    ASSERT_EQ(fake::g_nLiveFolders.load(), 0);
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_EQ(liveDuringSent.load(), 1);
    EXPECT_EQ(liveDuringInbox.load(), 1);
    EXPECT_EQ(fake::g_nLiveFolders.load(), 0);
}

TEST_F(AnalysisRun, WithoutASentFolderOnlyTheInboxIsAnnouncedAndWalked) {
    UseStore({std::nullopt, FolderOf(ReceivedMails(2))});
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_THAT(m_sink.Messages(),
                ElementsAre(Folder(MAIL_RECEIVED), Progress(2, 1), Progress(2, 2), Done(ANALYSE_BY_YEAR)));
    EXPECT_THAT(LogTexts(), ElementsAre("TraversalMail done"));
}

TEST_F(AnalysisRun, ThePeriodFilterKeepsBothEndsAndNothingOutside) {
    const FileTime start = At(2013, 8, 18, 10);
    const FileTime end = At(2013, 8, 25, 10);
    fake::Mail undated = ReceivedFrom(u"undated@example.com", 0);
    undated.utcTime.reset();
    UseStore({std::nullopt,
              FolderOf({ReceivedFrom(u"before@example.com", start - 1), ReceivedFrom(u"start@example.com", start),
                        ReceivedFrom(u"end@example.com", end), ReceivedFrom(u"after@example.com", end + 1), undated})});

    WalkTotals before = GetWalkTotals();
    RunToEnd(start, end, ANALYSE_BY_DAY);
    EXPECT_EQ(GetWalkTotals().counted - before.counted, 2u);
    const std::string bounded = m_sink.Scripts().back();
    EXPECT_NE(bounded.find("var SenderLabel = [\"start\",\"end\",];"), std::string::npos) << bounded;

    // The whole period counts every readable message, the undated one under 1601.
    before = GetWalkTotals();
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    EXPECT_EQ(GetWalkTotals().counted - before.counted, 5u);
    const std::string whole = m_sink.Scripts().back();
    EXPECT_EQ(whole.rfind("var GeneralLabel = ['1601','1602',", 0), 0u) << whole.substr(0, 60);

    // A start later than its end counts nothing.
    before = GetWalkTotals();
    RunToEnd(end, start, ANALYSE_BY_DAY);
    EXPECT_EQ(GetWalkTotals().counted - before.counted, 0u);
    EXPECT_EQ(GetWalkTotals().opened - before.opened, 5u);
}

// A report's conversations count the mail whose store tells its place in a conversation (a message
// without a Message-ID among it, which nothing can answer); mail whose store cannot tell is left out of
// them rather than taken for unanswered.
TEST_F(AnalysisRun, MailWhoseStoreCannotTellItsConversationIsNotUnanswered) {
    fake::Mail original = ReceivedFrom(u"ann@example.com", At(2013, 8, 25, 10));
    original.conversation = mailstore::ConversationFields{11, 0, false, {}};
    fake::Mail withoutId = ReceivedFrom(u"bob@example.com", At(2013, 8, 25, 11));
    withoutId.conversation = mailstore::ConversationFields{};
    const fake::Mail unknown = ReceivedFrom(u"cy@example.com", At(2013, 8, 25, 12));
    fake::Mail reply = SentTo(u"ann", At(2013, 8, 25, 10) + 90 * 10'000'000ll);
    reply.conversation = mailstore::ConversationFields{12, 11, false, {}};
    UseStore({FolderOf({reply}), FolderOf({original, withoutId, unknown})});
    g_bInsights = 1;
    RunToEnd(0, 0, ANALYSE_BY_YEAR);
    g_bInsights = 0;
    const std::unique_ptr<ReportData> data = g_reportDataSlot.Take();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->insights.received, 3);
    EXPECT_EQ(data->conversations.yourReplies.count, 1);
    EXPECT_EQ(data->conversations.yourReplies.medianSeconds, 90);
    EXPECT_EQ(data->conversations.unanswered, 1);
    ASSERT_EQ(data->conversations.unansweredSenders.size(), 1u);
    EXPECT_EQ(data->conversations.unansweredSenders[0].key, u"bob@example.com");
}

TEST_F(AnalysisRun, AWorkerThatCannotBeStartedStillEndsTheRunWithDone) {
    std::atomic<int> attempts{0};
    SetWorkerStarter([&](WorkerRoutine) {
        attempts.fetch_add(1);
        return false;
    });
    UseStore({FolderOf(SentMails(1)), FolderOf(ReceivedMails(1))});
    const auto earlier = std::make_shared<WorkerHandle>();
    g_hAnalyseThread = earlier;

    const auto handle = StartAnalysis(0, 0, ANALYSE_BY_MONTH);

    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->HasEnded());
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_THAT(m_sink.Messages(), ElementsAre(Done(ANALYSE_BY_MONTH)));
    EXPECT_EQ(m_nOpens.load(), 0);
    // Closing must still wait for a worker that may be finishing.
    EXPECT_EQ(g_hAnalyseThread, earlier);
    g_hAnalyseThread.reset();

    // Once threads can be started again, runs work as before.
    SetWorkerStarter(nullptr);
    RunToEnd(0, 0, ANALYSE_BY_MONTH);
    EXPECT_EQ(m_sink.Messages().back(), Done(ANALYSE_BY_MONTH));
    EXPECT_EQ(m_nOpens.load(), 1);
}

TEST(ReadMailRecord, TakesEachPresentPropertyAndTheReceivedByNameOverTheDisplayTo) {
    fake::Mail mail;
    mail.displayTo = u"Ann; Bob";
    mail.receivedByName = u"Me Myself";
    mail.receivedByAddress = u"me@example.com";
    mail.senderName = u"Carol";
    mail.senderAddress = u"carol@example.com";
    mail.utcTime = At(2013, 5, 7, 12, 30);
    fake::Message message(mail);
    MailRecord record;
    ASSERT_EQ(ReadMailRecord(&message, record), 0);
    EXPECT_EQ(record.receiverName, u"Me Myself");
    EXPECT_EQ(record.receiverAddress, u"me@example.com");
    EXPECT_EQ(record.senderName, u"Carol");
    EXPECT_EQ(record.senderAddress, u"carol@example.com");
    EXPECT_EQ(record.time, UtcToLocal(At(2013, 5, 7, 12, 30)));
    EXPECT_EQ(record.direction, 0); // the walk sets it, not the reader
}

TEST(ReadMailRecord, SomePropertiesAbsentIsStillARecordWithEmptyFields) {
    fake::Mail mail;
    mail.displayTo = u"Ann";
    fake::Message message(mail);
    MailRecord record;
    ASSERT_EQ(ReadMailRecord(&message, record), 0);
    EXPECT_EQ(record.receiverName, u"Ann");
    EXPECT_EQ(record.senderName, u"");
    EXPECT_EQ(record.senderAddress, u"");
    EXPECT_EQ(record.receiverAddress, u"");
    EXPECT_EQ(record.time, 0u);
}

TEST(ReadMailRecord, UnreadablePropertiesOrAShortAnswerLeaveTheRecordAsItWas) {
    MailRecord untouched;
    untouched.senderAddress = u"kept";
    untouched.time = 42;
    for (const bool readable : {false, true}) {
        fake::Mail mail;
        mail.senderAddress = u"new@example.com";
        mail.utcTime = At(2013, 1, 1);
        mail.readable = readable;
        mail.values = readable ? 5 : 6;
        fake::Message message(mail);
        MailRecord record = untouched;
        EXPECT_EQ(ReadMailRecord(&message, record), 1) << readable;
        EXPECT_EQ(record.senderAddress, u"kept");
        EXPECT_EQ(record.time, 42u);
    }
}

TEST(ReadMailRecord, ALongTextIsFittedToItsField) {
    fake::Mail mail;
    mail.displayTo = std::u16string(10000, u'x');
    fake::Message message(mail);
    MailRecord record;
    ASSERT_EQ(ReadMailRecord(&message, record), 0);
    EXPECT_EQ(record.receiverName, std::u16string(kMailTextMaxUnits, u'x'));
}

// The walk reads each message's texts into buffers it keeps from one message to the next: a message
// that lacks a text must not show the one before it.
TEST(ReadMailRecord, NoTextOfOneMessageReachesTheNext) {
    mailstore::MessageProps full;
    full.displayTo = u"Ann; Bob";
    full.receivedByAddress = u"me@example.com";
    full.senderName = u"Carol";
    full.senderAddress = u"carol@example.com";
    full.deliveryTime = At(2013, 5, 7, 12, 30);
    full.recipients = std::vector<mailstore::RecipientText>{{u"Ann", u"ann@example.com"}, {u"", u"bob@example.com"}};
    mailstore::MessageProps senderOnly;
    senderOnly.senderAddress = u"dave@example.com";
    const mailstore::MessageProps none;
    const mailstore::MessageProps sequence[] = {full, none, senderOnly, full, none};
    for (const bool insight : {false, true}) {
        for (std::size_t k = 0; k < std::size(sequence); ++k) {
            const mailstore::MessageProps& props = sequence[k];
            mailstore::PropsMessage message(props);
            MailRecord record;
            InsightMail extra;
            ASSERT_EQ(insight ? ReadInsightRecord(&message, record, extra) : ReadMailRecord(&message, record), 0);
            SCOPED_TRACE(testing::Message() << "message " << k << (insight ? ", extended" : ""));
            EXPECT_EQ(record.receiverName, props.displayTo.value_or(u""));
            EXPECT_EQ(record.receiverAddress, props.receivedByAddress.value_or(u""));
            EXPECT_EQ(record.senderName, props.senderName.value_or(u""));
            EXPECT_EQ(record.senderAddress, props.senderAddress.value_or(u""));
            EXPECT_EQ(record.time, props.deliveryTime ? UtcToLocal(*props.deliveryTime) : 0u);
            EXPECT_EQ(extra.recipients, insight ? props.recipients.value_or(std::vector<mailstore::RecipientText>{})
                                                : std::vector<mailstore::RecipientText>{});
        }
    }
}

} // namespace
