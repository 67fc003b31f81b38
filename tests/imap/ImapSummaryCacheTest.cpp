// SPDX-License-Identifier: GPL-3.0-or-later
// The summary cache of IMAP folders against a real Dovecot, through a proxy that counts the server's
// bytes: quillet-report run twice around a change of the account (mail appended, expunged, flagged;
// a mailbox made anew under its name; the Sent folder renamed away; the cache file cut short; a run
// cut off mid-transfer), the second run's CSV and JSON byte for byte those of a --no-cache run, and
// the second run fetching the headers of what is new only.
#include "ImapTestSupport.h"

#include "mailstore/imap/ImapUtf7.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

using namespace imaptest;

namespace {

constexpr int kInboxCount = 150;
constexpr int kSentCount = 40;
constexpr int kAll = -1;  // the folder was fetched whole (FETCH 1:*), not from the cache
constexpr int kSome = -2; // some of the folder's messages were fetched, not all, not none
// Dovecot's capabilities after login without ESEARCH: the UIDs then come as one number each.
constexpr const char* kWithoutEsearch = "imap_capability = IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE NAMESPACE "
                                        "UIDPLUS CHILDREN UNSELECT SPECIAL-USE\n";

struct ReportRun {
    int status = -1;
    std::string err;
    std::string csv;
    std::string json;
    std::string log;
    long long bytes = 0; // the server's bytes over the run's connections
};

// The parameter: whether the server offers ESEARCH.
class ImapSummaryCacheTest : public ::testing::TestWithParam<bool> {
public: // the table's changes reach the runs and the proxy
    void SetUp() override {
        const std::string why = m_server.Start();
        if (!why.empty()) {
            if (!m_server.Available()) {
                GTEST_SKIP() << why;
            }
            FAIL() << why;
        }
        RawImap filler(m_server.plainPort(), "tester", "secret");
        ASSERT_TRUE(filler.ok()) << m_server.Log();
        ASSERT_TRUE(filler.Append("INBOX", MakeMessages(0, kInboxCount))) << m_server.Log();
        ASSERT_TRUE(filler.Append(Dovecot::kSentName, MakeMessages(1000, kSentCount))) << m_server.Log();
        m_proxy = std::make_unique<FaultProxy>(m_server.plainPort(), FaultProxy::Fault::None, -1);
        EXPECT_EQ(filler.Command("CAPABILITY").find("ESEARCH") != std::string::npos, GetParam());
    }

    // quillet-report over the proxy, with the extended report (its recipients) unless `plain`.
    ReportRun Report(bool cache, bool plain = false) {
        const fs::path home = m_dir.path() / ("run" + std::to_string(++m_runs));
        fs::create_directories(home / "config");
        std::vector<std::string> argv = {QUILLET_REPORT_PATH,
                                         "--store",
                                         "imap+plain://tester@127.0.0.1:" + std::to_string(m_proxy->port()),
                                         "--password-command",
                                         "echo secret",
                                         "--whole",
                                         "--quiet",
                                         "--csv",
                                         (home / "counts.csv").string()};
        if (!plain) {
            argv.insert(argv.end(), {"--json", (home / "report.json").string()});
        }
        if (!cache) {
            argv.emplace_back("--no-cache");
        }
        m_proxy->TakeTotal();
        const ChildResult child = RunChild(argv, {{"HOME", m_dir.path().string()},
                                                  {"XDG_DATA_HOME", home.string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_CACHE_HOME", CacheHome().string()}});
        ReportRun run;
        run.status = child.status;
        run.err = child.err;
        run.bytes = m_proxy->TakeTotal();
        std::error_code ec;
        if (fs::exists(home / "counts.csv", ec)) {
            run.csv = ReadFile(home / "counts.csv");
        }
        if (!plain && fs::exists(home / "report.json", ec)) {
            run.json = ReadFile(home / "report.json");
        }
        if (fs::exists(home / "fenwold" / "Tovane" / "Quillet_Log.txt", ec)) {
            run.log = ReadFile(home / "fenwold" / "Tovane" / "Quillet_Log.txt");
        }
        return run;
    }

    fs::path CacheHome() const { return m_dir.path() / "cache"; }
    std::vector<fs::path> CacheFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(CacheHome() / "quillet", ec)) {
            if (entry.path().extension() == ".summary") {
                files.push_back(entry.path());
            }
        }
        return files;
    }

    TempDir m_dir;
    Dovecot m_server{m_dir.path(), -1, "xoauth2 oauthbearer", GetParam() ? "" : kWithoutEsearch};
    std::unique_ptr<FaultProxy> m_proxy;
    int m_runs = 0;
};

// How many messages of `folder` (its name as the server gives it) the run fetched, as its log says;
// kAll when it fetched the folder whole.
int Fetched(const std::string& log, const std::string& folder) {
    const std::regex line("summary cache of " + std::regex_replace(folder, std::regex("[&,\\-]"), "\\$&") +
                          ": [0-9]+ of [0-9]+ messages cached, ([0-9]+) fetched");
    std::smatch m;
    return std::regex_search(log, m, line) ? std::stoi(m[1].str()) : kAll;
}

std::string Mailbox(const std::string& utf8) {
    return "\"" + mailstore::EncodeImapUtf7(utf8) + "\"";
}

struct Change {
    const char* name;
    // Changes the account (or the cache) between the run that fills the cache and the one checked.
    std::function<void(ImapSummaryCacheTest&, RawImap&)> apply;
    int inboxFetched;
    int sentFetched;
    const char* logged = ""; // a reason the second run's log gives
};

TEST_P(ImapSummaryCacheTest, SecondRunEqualsAnUncachedOneAndFetchesOnlyWhatIsNew) {
    const std::string sent = Mailbox(Dovecot::kSentName);
    const Change changes[] = {
        {"nothing", [](auto&, RawImap&) {}, 0, 0},
        {"mail appended", [](auto&, RawImap& imap) { ASSERT_TRUE(imap.Append("INBOX", MakeMessages(2000, 7))); }, 7, 0},
        {"mail expunged at the start, in the middle and at the end",
         [](auto&, RawImap& imap) {
             ASSERT_FALSE(imap.Command("SELECT INBOX").empty());
             ASSERT_FALSE(imap.Command("STORE 1:2,40:60,150:* +FLAGS.SILENT (\\Deleted)").empty());
             ASSERT_FALSE(imap.Command("EXPUNGE").empty());
         },
         0, 0},
        {"flags changed",
         [&](auto&, RawImap& imap) {
             ASSERT_FALSE(imap.Command("SELECT " + sent).empty());
             ASSERT_FALSE(imap.Command("STORE 1:* +FLAGS.SILENT (\\Seen \\Flagged)").empty());
         },
         0, 0},
        {"mail appended and expunged",
         [](auto&, RawImap& imap) {
             ASSERT_TRUE(imap.Append("INBOX", MakeMessages(3000, 3)));
             ASSERT_FALSE(imap.Command("SELECT INBOX").empty());
             ASSERT_FALSE(imap.Command("STORE 5:9 +FLAGS.SILENT (\\Deleted)").empty());
             ASSERT_FALSE(imap.Command("EXPUNGE").empty());
         },
         3, 0},
        {"the Sent folder deleted and made anew with other mail",
         [&](auto&, RawImap& imap) {
             ASSERT_FALSE(imap.Command("DELETE " + sent).empty());
             ASSERT_FALSE(imap.Command("CREATE " + sent).empty());
             ASSERT_TRUE(imap.Append(Dovecot::kSentName, MakeMessages(4000, 25)));
         },
         0, kAll, "UIDVALIDITY"},
        {"the cache file cut short",
         [](ImapSummaryCacheTest& test, RawImap&) {
             const std::vector<fs::path> files = test.CacheFiles();
             ASSERT_EQ(files.size(), 1u);
             fs::resize_file(files[0], fs::file_size(files[0]) / 2);
         },
         kAll, kAll, "ignored"},
        {"the extended report after a cache written by a plain one",
         [](ImapSummaryCacheTest& test, RawImap&) {
             for (const fs::path& file : test.CacheFiles()) {
                 fs::remove(file);
             }
             ASSERT_EQ(test.Report(true, true).status, 0);
         },
         // The extended report reads both folders' conversation fields, and the Sent folder's recipients.
         kAll, kAll, "holds no conversation fields"},
        // From here on the Sent folder is a new, empty one (the server makes it at the next login).
        {"the Sent folder renamed away",
         [&](auto&, RawImap& imap) { ASSERT_FALSE(imap.Command("RENAME " + sent + " \"Archive\"").empty()); }, 0, kAll},
        {"a run cut off in the middle of the transfer, without a cache before it",
         [](ImapSummaryCacheTest& test, RawImap&) {
             for (const fs::path& file : test.CacheFiles()) {
                 fs::remove(file);
             }
             test.m_proxy->SetFault(FaultProxy::Fault::Cut, 9000);
             const ReportRun cut = test.Report(true);
             test.m_proxy->SetFault(FaultProxy::Fault::None, -1);
             EXPECT_EQ(cut.status, 1) << cut.err;
             // The rows read before the cut are kept, in a section marked incomplete.
             EXPECT_EQ(test.CacheFiles().size(), 1u);
         },
         // The next run fetches only what the cut one did not read.
         kSome, kAll, "the transfer that wrote it was cut short"},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const ReportRun before = Report(true);
        ASSERT_EQ(before.status, 0) << before.err;
        {
            RawImap imap(m_server.plainPort(), "tester", "secret");
            ASSERT_TRUE(imap.ok());
            change.apply(*this, imap);
        }
        const ReportRun cached = Report(true);
        const ReportRun uncached = Report(false);
        ASSERT_EQ(cached.status, 0) << cached.err;
        ASSERT_EQ(uncached.status, 0) << uncached.err;
        EXPECT_EQ(cached.csv, uncached.csv);
        EXPECT_EQ(cached.json, uncached.json);
        EXPECT_NE(cached.csv.find("Time:"), std::string::npos);
        if (change.inboxFetched == kSome) {
            EXPECT_GT(Fetched(cached.log, "INBOX"), 0) << cached.log;
            EXPECT_LT(Fetched(cached.log, "INBOX"), kInboxCount) << cached.log;
        } else {
            EXPECT_EQ(Fetched(cached.log, "INBOX"), change.inboxFetched) << cached.log;
        }
        EXPECT_EQ(Fetched(cached.log, mailstore::EncodeImapUtf7(Dovecot::kSentName)), change.sentFetched) << cached.log;
        EXPECT_NE(cached.log.find(change.logged), std::string::npos) << cached.log;
        // The server's side: with every message cached but a few, the answer is a fraction of a
        // whole transfer (the headers are most of it).
        if (change.inboxFetched != kAll && change.sentFetched != kAll) {
            EXPECT_LT(cached.bytes * 3, uncached.bytes) << cached.bytes << " against " << uncached.bytes;
        }
        // The counts are those of the server, not only equal to each other.
        RawImap checker(m_server.plainPort(), "tester", "secret");
        const auto inbox = checker.Counts("INBOX");
        ASSERT_TRUE(inbox);
        EXPECT_EQ(SentAndReceivedInCsv(cached.csv).second, inbox->first);
    }
}

INSTANTIATE_TEST_SUITE_P(Search, ImapSummaryCacheTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Esearch" : "PlainSearch";
                         });

} // namespace
