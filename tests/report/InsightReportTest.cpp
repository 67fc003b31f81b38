// SPDX-License-Identifier: GPL-3.0-or-later
// The extended tally counted by a real run over a Maildir the test writes: recipients of To: and Cc:
// counted once per mail, groups and undisclosed recipients, domains, the user's own addresses, the
// weekday-by-hour matrix in local time across daylight saving, the span, the busiest day and the
// years; and the JSON and HTML writers on the result.
#include "base/CalendarTime.h"
#include "core/AnalysisRun.h"
#include "core/HtmlReport.h"
#include "core/InsightTally.h"
#include "core/JsonReport.h"
#include "core/ReportData.h"
#include "mailstore/MailSource.h"
#include "mailstore/headers/TextCodec.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/StoreFixtures.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

struct TestMail {
    bool sent;
    std::string from;
    std::string to; // empty: no To: field
    std::string cc; // empty: no Cc: field
    std::string date;
};

// Every case of the table is one mail; the expectations below count over all of them. TZ is
// Europe/Berlin for every test.
const std::vector<TestMail> kMails = {
    // Recipients split across To: and Cc:, with display names.
    {true, "Me <me@home.org>", "Anna <anna@x.org>", "bob@y.org", "Mon, 01 Jul 2024 07:30:00 +0000"},
    // The same address twice, in another case, and again in Cc: one count.
    {true, "Me <me@home.org>", "anna@x.org, ANNA@X.ORG", "Anna <anna@x.org>", "Mon, 01 Jul 2024 08:00:00 +0000"},
    // A group: its members count, its name does not.
    {true, "Me <me@home.org>", "Team: carl@x.org, dora@z.org;", "", "Tue, 02 Jul 2024 12:00:00 +0000"},
    // Undisclosed recipients: no recipient, still a sent mail.
    {true, "Me <me@home.org>", "undisclosed-recipients:;", "", "Tue, 02 Jul 2024 12:05:00 +0000"},
    // The user's own (second) address among the recipients: it is a recipient like any other.
    {true, "Me at work <me@work.example>", "me@home.org, =?UTF-8?Q?J=C3=B6rg?= <jorg@x.org>", "",
     "Sun, 31 Mar 2024 01:30:00 +0000"},
    // Received mail: sender domains; recipients are not counted for received mail.
    {false, "Anna <anna@x.org>", "me@home.org", "other@y.org", "Mon, 06 Jan 2025 08:30:00 +0000"},
    {false, "News <news@lists.x.org>", "me@home.org", "", "Mon, 06 Jan 2025 09:30:00 +0000"},
    {false, "Bob <bob@Y.org>", "me@home.org", "", "Sat, 30 Mar 2024 23:30:00 +0000"},
};

void WriteMaildir(const fs::path& root, const std::vector<TestMail>& mails) {
    testsupport::MakeMaildirWithSent(root);
    int index = 0;
    for (const TestMail& mail : mails) {
        std::string text = "From: " + mail.from + "\r\n";
        if (!mail.to.empty()) {
            text += "To: " + mail.to + "\r\n";
        }
        if (!mail.cc.empty()) {
            text += "Cc: " + mail.cc + "\r\n";
        }
        text += "Date: " + mail.date + "\r\nSubject: case " + std::to_string(index) + "\r\n\r\nBody.\r\n";
        const fs::path folder = root / (mail.sent ? ".Sent/cur" : "cur");
        std::ofstream(folder / ("17000000" + std::to_string(10 + index) + ".M1P1.test:2,S"), std::ios::binary) << text;
        ++index;
    }
}

// Runs the analysis over the whole period by year with the extended tally and returns its report data.
std::unique_ptr<ReportData> RunWithInsights(const fs::path& root) {
    mailstore::SetStoreLocation(mailstore::StoreLocation{mailstore::StoreLocation::Kind::Maildir, root, {}});
    g_bInsights = 1;
    const std::shared_ptr<WorkerHandle> worker = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
    EXPECT_TRUE(worker && worker->WaitFor(std::chrono::seconds(30)));
    g_bInsights = 0;
    mailstore::SetStoreLocation(std::nullopt);
    return g_reportDataSlot.Take();
}

std::map<std::string, std::int64_t> CountsOf(const std::vector<InsightEntry>& entries) {
    std::map<std::string, std::int64_t> counts;
    for (const InsightEntry& entry : entries) {
        counts[mailstore::Utf16ToUtf8(entry.key)] = entry.count;
    }
    return counts;
}

class InsightReport : public ::testing::Test {
protected:
    void SetUp() override {
        WriteMaildir(m_dir.path() / "Maildir", kMails);
        m_data = RunWithInsights(m_dir.path() / "Maildir");
        ASSERT_NE(m_data, nullptr);
    }
    TempDir m_dir;
    std::unique_ptr<ReportData> m_data;
};

TEST_F(InsightReport, RecipientsOfToAndCcCountOncePerMailByAddress) {
    const InsightTally& tally = m_data->insights;
    const std::map<std::string, std::int64_t> expected = {
        {"anna@x.org", 2}, {"bob@y.org", 1},   {"carl@x.org", 1},
        {"dora@z.org", 1}, {"me@home.org", 1}, {"jorg@x.org", 1},
    };
    EXPECT_EQ(CountsOf(tally.recipients.Top(100)), expected);
    // The first display name met is the label; a decoded encoded word reads as the name.
    const std::vector<InsightEntry> top = tally.recipients.Top(100);
    EXPECT_EQ(top.front().key, u"anna@x.org");
    EXPECT_EQ(top.front().label, u"Anna");
    for (const InsightEntry& entry : top) {
        if (entry.key == u"jorg@x.org") {
            EXPECT_EQ(entry.label, u"J\u00f6rg");
        }
    }
}

TEST_F(InsightReport, DomainsAndOwnAddresses) {
    const InsightTally& tally = m_data->insights;
    // Per mail: x.org in mails 1, 2, 3 and 5; y.org in 1; z.org in 3; home.org in 5.
    const std::map<std::string, std::int64_t> recipientDomains = {
        {"x.org", 4}, {"y.org", 1}, {"z.org", 1}, {"home.org", 1}};
    EXPECT_EQ(CountsOf(tally.recipientDomains.Top(100)), recipientDomains);
    const std::map<std::string, std::int64_t> senderDomains = {{"x.org", 1}, {"lists.x.org", 1}, {"y.org", 1}};
    EXPECT_EQ(CountsOf(tally.senderDomains.Top(100)), senderDomains);
    const std::map<std::string, std::int64_t> identities = {{"me@home.org", 4}, {"me@work.example", 1}};
    EXPECT_EQ(CountsOf(tally.identities.Top(100)), identities);
    EXPECT_EQ(tally.sent, 5);
    EXPECT_EQ(tally.received, 3);
}

TEST_F(InsightReport, WeekHoursAreLocalOnEachMailsOwnDate) {
    const InsightTally& tally = m_data->insights;
    // 07:30 UTC in July is 09:30 summer time, 08:30 UTC in January is 09:30 winter time: both nine.
    EXPECT_EQ(tally.sentByWeekHour[1][9], 1);
    EXPECT_EQ(tally.sentByWeekHour[1][10], 1);
    EXPECT_EQ(tally.receivedByWeekHour[1][9], 1);
    EXPECT_EQ(tally.receivedByWeekHour[1][10], 1);
    EXPECT_EQ(tally.sentByWeekHour[2][14], 2);
    // 01:30 UTC on the last Sunday of March is half an hour after the change: 03:30, not 02:30.
    EXPECT_EQ(tally.sentByWeekHour[0][3], 1);
    EXPECT_EQ(tally.sentByWeekHour[0][2], 0);
    // 23:30 UTC on Saturday 30 March is 00:30 on Sunday, still winter time.
    EXPECT_EQ(tally.receivedByWeekHour[0][0], 1);
    std::int64_t total = 0;
    for (const WeekHourMatrix* matrix : {&tally.sentByWeekHour, &tally.receivedByWeekHour}) {
        for (const auto& day : *matrix) {
            for (const std::int64_t count : day) {
                total += count;
            }
        }
    }
    EXPECT_EQ(total, 8);
}

TEST_F(InsightReport, SpanBusiestDayAndYears) {
    const InsightTally& tally = m_data->insights;
    SystemTime first;
    SystemTime last;
    ASSERT_TRUE(UtcToLocalFields(tally.firstMailUtc, first));
    ASSERT_TRUE(UtcToLocalFields(tally.lastMailUtc, last));
    EXPECT_EQ(FormatLocalIso(first), "2024-03-31T00:30:00");
    EXPECT_EQ(FormatLocalIso(last), "2025-01-06T10:30:00");
    // 31 March (one mail each way, local time), 1 and 2 July have two mails each: the earliest wins.
    EXPECT_EQ(BusiestDay(tally), (std::pair<std::uint32_t, std::int64_t>{20240331u, 2}));
    ASSERT_EQ(tally.years.size(), 2u);
    EXPECT_EQ(tally.years.at(2024).sent, 5);
    EXPECT_EQ(tally.years.at(2024).received, 1);
    EXPECT_EQ(tally.years.at(2025).received, 2);
}

TEST_F(InsightReport, JsonHoldsTheTallyCutAtTop) {
    m_data->store = "maildir:/tmp/x \"quoted\" </script>";
    std::ostringstream out;
    ASSERT_EQ(WriteJsonReport(*m_data, 2, out), 0);
    const std::string json = out.str();
    EXPECT_NE(json.find("\"version\": 1"), std::string::npos);
    EXPECT_NE(json.find("\"recipients\": [\n    {\"address\": \"anna@x.org\", \"name\": \"Anna\", \"count\": 2},\n    "
                        "{\"address\": \"bob@y.org\", \"name\": \"\", \"count\": 1}\n  ]"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("carl@x.org"), std::string::npos) << "cut at two";
    EXPECT_NE(json.find("\"busiestDay\": {\"date\": \"2024-03-31\", \"count\": 2}"), std::string::npos);
    // Quotes escaped for JSON, and no "</" that could end a script element.
    EXPECT_NE(json.find("\\\"quoted\\\" \\u003c/script\\u003e"), std::string::npos) << json;
}

TEST(ReportText, HostileNamesNeverBecomeMarkup) {
    ReportData data;
    data.type = ANALYSE_BY_YEAR;
    data.store = "<b>store</b>";
    data.senders.push_back(InsightEntry{u"x@evil.example", u"</script><script>alert(1)</script>", 3});
    data.senders.push_back(InsightEntry{u"y@evil.example", u"<img src=x onerror=alert(2)>", 2});
    data.senders.push_back(InsightEntry{u"</script><script>alert(4)@evil.example", u"", 1});
    data.insights.recipients.Add(u"\"><svg onload=alert(3)>@evil.example", u"'\u2028&");
    std::ostringstream out;
    ASSERT_EQ(WriteHtmlReport(data, 10, out), 0);
    const std::string html = out.str();
    for (const char* hostile : {"<script>alert", "<img src=x", "<svg onload", "<b>store", "</script><script>"}) {
        EXPECT_EQ(html.find(hostile), std::string::npos) << hostile;
    }
    EXPECT_NE(html.find("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
    // The chart labels are script data: "<" escaped there too, so the element cannot be closed.
    EXPECT_NE(html.find("\"\\u003c/script\\u003e\\u003cscript\\u003eale\""), std::string::npos);
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
}

} // namespace

// Several stores: each walked in turn (its Sent folder, then its Inbox) into the one tally, the
// folder messages telling which store of how many; one that does not open stops the run before any
// store is counted.
TEST(SeveralStores, AreWalkedInTurnIntoOneTallyAndOneMissingCountsNone) {
    TempDir dir;
    const std::vector<TestMail> more = {
        {true, "Me <me@work.org>", "anna@x.org", "", "Tue, 07 Jan 2025 10:00:00 +0000"},
        {false, "Dora <dora@z.org>", "me@work.org", "", "Tue, 07 Jan 2025 11:00:00 +0000"},
        {false, "Anna <anna@x.org>", "me@work.org", "", "Wed, 08 Jan 2025 11:00:00 +0000"},
    };
    WriteMaildir(dir.path() / "Home", kMails);
    WriteMaildir(dir.path() / "Work", more);
    const std::unique_ptr<ReportData> home = RunWithInsights(dir.path() / "Home");
    ASSERT_NE(home, nullptr);

    const auto maildir = [](const fs::path& root) {
        return mailstore::StoreLocation{mailstore::StoreLocation::Kind::Maildir, root, {}};
    };
    const auto run = [&](std::vector<mailstore::StoreLocation> locations, std::vector<PostedMessage>& folders) {
        testsupport::RecordingSink sink;
        g_hMainWnd = &sink;
        mailstore::SetStoreLocations(std::move(locations));
        g_bInsights = 1;
        const std::shared_ptr<WorkerHandle> worker = StartAnalysis(0, 0, ANALYSE_BY_YEAR);
        EXPECT_TRUE(worker && worker->WaitFor(std::chrono::seconds(30)));
        g_bInsights = 0;
        mailstore::SetStoreLocation(std::nullopt);
        g_hMainWnd = nullptr;
        for (const PostedMessage& posted : sink.Messages()) {
            if (posted.message == WM_ANALYSE_FOLDER) {
                folders.push_back(posted);
            }
        }
        return g_reportDataSlot.Take();
    };

    std::vector<PostedMessage> folders;
    const std::unique_ptr<ReportData> both = run({maildir(dir.path() / "Home"), maildir(dir.path() / "Work")}, folders);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->insights.sent, home->insights.sent + 1);
    EXPECT_EQ(both->insights.received, home->insights.received + 2);
    std::map<std::string, std::int64_t> senders = CountsOf(home->senders);
    senders["dora@z.org"] += 1;
    senders["anna@x.org"] += 1;
    EXPECT_EQ(CountsOf(both->senders), senders);
    std::map<std::string, std::int64_t> identities = CountsOf(home->insights.identities.Top(100));
    identities["me@work.org"] += 1;
    EXPECT_EQ(CountsOf(both->insights.identities.Top(100)), identities);
    const std::vector<PostedMessage> order = {
        {WM_ANALYSE_FOLDER, MAIL_SENT, FolderStoreParam(1, 2)},
        {WM_ANALYSE_FOLDER, MAIL_RECEIVED, FolderStoreParam(1, 2)},
        {WM_ANALYSE_FOLDER, MAIL_SENT, FolderStoreParam(2, 2)},
        {WM_ANALYSE_FOLDER, MAIL_RECEIVED, FolderStoreParam(2, 2)},
    };
    EXPECT_EQ(folders, order);
    EXPECT_EQ(FolderStorePosition(order[2].lParam), 2u);
    EXPECT_EQ(FolderStoreCount(order[2].lParam), 2u);

    // The second store is not there: nothing of the first is counted, and no folder is announced.
    folders.clear();
    const std::unique_ptr<ReportData> broken =
        run({maildir(dir.path() / "Home"), maildir(dir.path() / "Gone")}, folders);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->insights.sent + broken->insights.received, 0);
    EXPECT_TRUE(folders.empty());
}
