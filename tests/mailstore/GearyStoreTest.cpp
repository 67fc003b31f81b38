// SPDX-License-Identifier: GPL-3.0-or-later
// The SQLite reading layer and Geary's database: databases made from Geary's own migrations and
// filled as Geary fills them, the Sent folder as the server marks it, delivery times and contacts as
// from message headers, paging while Geary writes, and broken, locked and newer databases.
#include "MailstoreTestSupport.h"
#include "SqliteTestSupport.h"

#include "mailstore/StoreCandidates.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/cache/SummaryFolder.h"
#include "mailstore/clients/EvolutionStore.h"
#include "mailstore/clients/GearyStore.h"
#include "mailstore/clients/SqliteReader.h"
#include "mailstore/headers/HeaderDecode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace mailtest;
using namespace mailstore;

class GearyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveGearyMigrations()) {
            GTEST_SKIP() << "Geary's schema migrations are not installed (Debian package geary)";
        }
        m_db = m_dir.path() / "account" / "geary.db";
        fs::create_directories(m_db.parent_path());
        MakeGearyDatabase(m_db);
    }

    std::unique_ptr<Store> Open() {
        std::string error;
        std::unique_ptr<Store> store = OpenGearyStore(m_db, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    TempDir m_dir;
    fs::path m_db;
};

TEST_F(GearyStoreTest, FoldersFromTheFolderTableAndRowsFromTheirLocations) {
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "\\HasChildren");
        const std::int64_t byName = geary.AddFolder("Sent", std::nullopt, "\\HasNoChildren");
        const std::int64_t marked = geary.AddFolder("Gesendete Objekte", std::nullopt, "\\HasNoChildren \\Sent");
        const std::int64_t a = geary.AddMessage(
            {"\"Doe, Jane\" <jane@example.org>", "bob@example.org, Carl <c@x.org>", 1700000000, 1700000100});
        const std::int64_t b =
            geary.AddMessage({"=?UTF-8?B?SsO8cmdlbg==?= <j@example.de>", "me@example.org", 1700000200, 0});
        const std::int64_t gone = geary.AddMessage({"gone@example.org", "me@example.org", 1700000300, 1700000300});
        const std::int64_t sent =
            geary.AddMessage({"me@example.org", "=?ISO-8859-1?Q?Andr=E9?= <a@b.fr>", 1700000400, std::nullopt});
        geary.Place(a, inbox, 10);
        geary.Place(b, inbox, 11);
        geary.Place(gone, inbox, 12, /*removed=*/true);
        geary.Place(a, byName, 3); // one message in two folders is a row of each
        geary.Place(sent, marked, 1);
    }
    const std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Walked> in = WalkFolder(*inbox);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].senderName, "Doe, Jane");
    EXPECT_EQ(in[0].senderAddress, "jane@example.org");
    EXPECT_EQ(in[0].displayTo, "bob@example.org; Carl");
    EXPECT_EQ(in[0].time, Unix(1700000100)) << "the internal date where Geary keeps one";
    EXPECT_EQ(in[1].senderName, "Jürgen");
    EXPECT_EQ(in[1].time, Unix(1700000200)) << "the Date where the internal date is 0";
    EXPECT_EQ(in[0].receivedByAddress, "");

    const std::unique_ptr<Folder> sentFolder = store->OpenSentItems();
    ASSERT_NE(sentFolder, nullptr);
    const std::vector<Walked> out = WalkFolder(*sentFolder);
    ASSERT_EQ(out.size(), 1u) << "the folder marked \\Sent wins over one named Sent";
    EXPECT_EQ(out[0].displayTo, "André");
    EXPECT_EQ(out[0].time, Unix(1700000400));
}

// A first sync of mail that was copied to the server without its dates (an APPEND without a date, an
// import): every message's internal date is the copy's day, but Geary keeps each header block, whose
// topmost Received: (else Date:) dates the message as a message file is dated. The internal date only
// where the block gives neither, or where Geary has not fetched the block.
TEST_F(GearyStoreTest, RowsAreDatedByTheKeptHeaderBlock) {
    constexpr std::int64_t kCopyDay = 1799064000; // 2027-01-04, the day of the copy
    constexpr std::int64_t kDay = 86400;
    const auto rfc = [](std::int64_t unix, const char* zone, int offsetSeconds) {
        const std::time_t shifted = static_cast<std::time_t>(unix + offsetSeconds);
        std::tm tm{};
        ::gmtime_r(&shifted, &tm);
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", &tm);
        return std::string(text) + zone;
    };
    struct Expected {
        std::string from;
        std::int64_t time;
    };
    std::vector<Expected> inboxExpected;
    std::vector<Expected> sentExpected;
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        const std::int64_t sent = geary.AddFolder("Sent", std::nullopt, "\\Sent");
        // 26 received mails over nine years, as IMAP hands the header (CR LF, the empty line kept).
        for (int n = 0; n < 26; ++n) {
            const std::int64_t date = 1514764800 + n * 127 * kDay + n * 3671; // from 2018 on
            const std::int64_t relayed = date + 3600 + n * 60;                // the relay's time, later
            const std::string from = "sender" + std::to_string(n) + "@example.net";
            std::string header;
            std::int64_t expected = date;
            if (n % 3 != 0) {
                // Two relays: the topmost line is the last one's.
                header += "Received: from mx.example.org by mail.example.org; " + rfc(relayed, "+0100", 3600) + "\r\n";
                header +=
                    "Received: from out.example.net by mx.example.org; " + rfc(relayed - 30, "-0500", -18000) + "\r\n";
                expected = relayed;
            }
            if (n % 13 == 5) {
                // A Received: line whose date cannot be read: the Date then.
                header = "Received: from somewhere by nowhere\r\n";
                expected = date;
            }
            header += "From: " + from + "\r\nTo: me@example.org\r\nSubject: old mail\r\n";
            if (n == 12) {
                expected = kCopyDay + n; // no date in the block at all: the internal date
            } else {
                header += "Date: " + rfc(date, "+0200", 7200) + "\r\n";
            }
            header += "Message-ID: <" + std::to_string(n) + "@example.net>\r\n\r\n";
            const std::int64_t message = geary.AddMessage(
                {from, "me@example.org", n == 12 ? std::nullopt : std::optional(date), kCopyDay + n, header});
            geary.Place(message, inbox, 100 + n);
            inboxExpected.push_back({from, expected});
        }
        // One whose header block Geary has not fetched yet: its internal date, as before.
        const std::int64_t bare = geary.AddMessage({"bare@example.net", "me@example.org", 1600000000, kCopyDay + 99});
        geary.Place(bare, inbox, 200);
        inboxExpected.push_back({"bare@example.net", kCopyDay + 99});
        // Sent mail has no Received: line: its Date.
        const std::int64_t out = geary.AddMessage(
            {"me@example.org", "you@example.net", 1546300800, kCopyDay,
             "From: me@example.org\r\nTo: you@example.net\r\nDate: " + rfc(1546300800, "+0000", 0) + "\r\n\r\n"});
        geary.Place(out, sent, 1);
        sentExpected.push_back({"me@example.org", 1546300800});
    }
    for (const bool cache : {false, true, true}) {
        SCOPED_TRACE(cache ? "with the summary cache" : "without it");
        SetSummaryCacheEnabled(cache);
        const std::unique_ptr<Store> store = Open();
        ASSERT_NE(store, nullptr);
        for (const auto& [folder, expected] :
             {std::pair{store->OpenInbox(), inboxExpected}, std::pair{store->OpenSentItems(), sentExpected}}) {
            ASSERT_NE(folder, nullptr);
            const std::vector<Walked> walked = WalkFolder(*folder);
            ASSERT_EQ(walked.size(), expected.size());
            for (std::size_t i = 0; i < walked.size(); ++i) {
                EXPECT_EQ(walked[i].senderAddress, expected[i].from) << i;
                EXPECT_EQ(walked[i].time, Unix(expected[i].time)) << expected[i].from;
            }
        }
    }
    SetSummaryCacheEnabled(true);
}

// A report reads each row's conversation fields from the header block Geary keeps; a row whose block
// Geary has not fetched has none.
TEST_F(GearyStoreTest, ConversationFieldsFromTheKeptHeaderBlock) {
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        geary.Place(geary.AddMessage({"a@example.net", "me@example.org", 1600000000, 1600000000,
                                      "From: a@example.net\r\nMessage-ID: <m1@example.net>\r\nIn-Reply-To: "
                                      "<s1@example.org>\r\nList-Id: News <NEWS.example.net>\r\n\r\n"}),
                    inbox, 1);
        geary.Place(geary.AddMessage({"b@example.net", "me@example.org", 1600000100, 1600000100}), inbox, 2);
    }
    SetConversationDecoding(true);
    const std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> folder = store->OpenInbox();
    ASSERT_NE(folder, nullptr);
    const std::unique_ptr<ContentsTable> table = folder->GetContentsTable();
    ASSERT_NE(table, nullptr);
    std::vector<ConversationFields> got;
    for (std::vector<EntryId> rows; table->QueryRows(1, rows) && rows.size() == 1;) {
        const std::unique_ptr<Message> message = folder->OpenEntry(rows[0]);
        ASSERT_NE(message, nullptr);
        std::vector<PropValue> values;
        message->GetProps(&PR_CONVERSATION_FIELDS, 1, values);
        got.push_back(values.size() == 1 && values[0].tag == PR_CONVERSATION_FIELDS ? values[0].conversation
                                                                                    : ConversationFields{});
    }
    SetConversationDecoding(false);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, MessageIdHash("m1@example.net"));
    EXPECT_EQ(got[0].repliesTo, MessageIdHash("s1@example.org"));
    EXPECT_TRUE(got[0].bulk);
    EXPECT_EQ(got[0].listId, "news.example.net");
    EXPECT_EQ(got[1], ConversationFields{});
}

TEST_F(GearyStoreTest, SentFolderByNameBeneathAParentAndNoneAtAll) {
    {
        GearyWriter geary(m_db);
        geary.AddFolder("INBOX", std::nullopt, "");
        const std::int64_t gmail = geary.AddFolder("[Gmail]", std::nullopt, "\\Noselect");
        geary.AddFolder("Sent Mail", gmail, "");
        geary.AddFolder("Drafts", gmail, "");
    }
    GearyLayout layout;
    std::string error;
    ASSERT_TRUE(ReadGearyLayout(m_db, layout, error)) << error;
    ASSERT_TRUE(layout.sent);
    EXPECT_EQ(layout.sent->path, "[Gmail]/Sent Mail");

    const fs::path other = m_dir.path() / "other.db";
    MakeGearyDatabase(other);
    GearyWriter(other).AddFolder("INBOX", std::nullopt, "");
    const std::unique_ptr<Store> store = OpenGearyStore(other, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->OpenSentItems(), nullptr);
    EXPECT_NE(store->OpenInbox(), nullptr);
}

// A summary row gives the same sender and receivers as the same text in a message's header.
TEST(SummaryRowTest, ContactsDecodeAsFromMessageHeaders) {
    const char* const kCases[][2] = {
        {"\"Doe, Jane\" <jane@example.org>", "a@b.c, \"Smith, J\" <j@s.org>"},
        {"=?UTF-8?B?0JDQu9C10LrRgdCw0L3QtNGA?= <al@ex.ru>", "=?utf-8?q?M=C3=BCller?= <m@x.de>"},
        {"Jürgen Groß <jg@ex.de>", "Zoë <z@ex.org>; group: a@b.c, d@e.f;"},
        {"plain@example.org (Plain Name)", ""},
        {"", "undisclosed-recipients:;"},
        {"<broken", "\"unterminated <x@y"},
    };
    // With the recipients of To and Cc decoded too, as the extended reports ask.
    SetRecipientDecoding(true);
    for (const auto& [from, to] : kCases) {
        SummaryRow row;
        row.from = from;
        row.to = to;
        row.cc = "cc1@example.org, =?UTF-8?Q?Ren=C3=A9e?= <r@x.fr>";
        row.sentUnix = 1700000000;
        std::string message = "Date: Tue, 14 Nov 2023 22:13:20 +0000\n";
        if (from[0] != '\0') {
            message += std::string("From: ") + from + "\n";
        }
        if (to[0] != '\0') {
            message += std::string("To: ") + to + "\n";
        }
        message += "Cc: cc1@example.org, =?UTF-8?Q?Ren=C3=A9e?= <r@x.fr>\n\nbody\n";
        const MessageProps props = DecodeSummaryRow(row);
        EXPECT_EQ(props, ReadMessageProps(message, 0)) << from << " | " << to;
        EXPECT_TRUE(props.recipients) << from;
    }
    SetRecipientDecoding(false);
    SummaryRow none;
    EXPECT_FALSE(DecodeSummaryRow(none).deliveryTime) << "no dates at all: no delivery time";
}

TEST(SqliteReaderTest, IdentifiersAndUrisAreQuoted) {
    EXPECT_EQ(QuoteSqlIdentifier("INBOX"), "\"INBOX\"");
    EXPECT_EQ(QuoteSqlIdentifier("a\"; DROP TABLE x; --"), "\"a\"\"; DROP TABLE x; --\"");
    EXPECT_EQ(QuoteSqlIdentifier(std::string_view("a\0b", 3)), "");
    EXPECT_EQ(SqliteReadOnlyUri("/tmp/a b?mode=rw#x%.db"), "file:/tmp/a%20b%3Fmode%3Drw%23x%25.db?mode=ro");

    // A file whose name would read as URI parameters opens as itself, and read-only.
    TempDir dir;
    const fs::path file = dir.path() / "odd?mode=rwc&x=#1%41.db";
    {
        WriterDb db(file);
        db.Exec("CREATE TABLE t (a); INSERT INTO t VALUES (7);");
    }
    std::string error;
    const std::unique_ptr<SqliteDatabase> db = SqliteDatabase::Open(file, error);
    ASSERT_NE(db, nullptr) << error;
    SqliteStatement read;
    ASSERT_TRUE(read.Prepare(*db, "SELECT a FROM t", error)) << error;
    ASSERT_EQ(read.Step(), StepResult::Row);
    EXPECT_EQ(read.Int(0), 7);
    SqliteStatement write;
    ASSERT_TRUE(write.Prepare(*db, "INSERT INTO t VALUES (8)", error)) << error;
    EXPECT_EQ(write.Step(), StepResult::Error);
    EXPECT_EQ(fs::directory_iterator(dir.path()) != fs::directory_iterator(), true);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u) << "a read-only open leaves no journal or other file behind";
}

// Pages are separate reads: a walk across many pages sees every row once, in order, while Geary
// adds mail (the rows counted at the start are walked; what came later waits for the next run).
TEST_F(GearyStoreTest, ManyPagesWhileGearyWrites) {
    const int kRows = static_cast<int>(kSummaryPageRows) * 2 + 77;
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        const std::int64_t other = geary.AddFolder("Archive", std::nullopt, "\\Archive");
        geary.Db().Exec("BEGIN");
        for (int i = 0; i < kRows; ++i) {
            const std::int64_t id = geary.AddMessage(
                {"s" + std::to_string(i) + "@example.org", "me@example.org", 1600000000 + i, std::nullopt});
            geary.Place(id, inbox, i + 1);
            geary.Place(id, other, i + 1); // interleaved locations of another folder
        }
        geary.Db().Exec("COMMIT");
    }
    const std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    GearyWriter writer(m_db);
    const std::vector<Walked> walked = WalkFolder(*inbox, [&](std::uint32_t i) {
        if (i % 1000 == 999) {
            const std::int64_t id = writer.AddMessage({"late@example.org", "me@example.org", 1, std::nullopt});
            writer.Place(id, 1, 100000 + i);
        }
    });
    ASSERT_EQ(walked.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) {
        ASSERT_EQ(walked[i].senderAddress, "s" + std::to_string(i) + "@example.org") << i;
        ASSERT_EQ(walked[i].time, Unix(1600000000 + i)) << i;
    }
}

std::string g_cacheLog;

// A commit while a walk reads its pages: the rows walked are a mix of before and after, so the cache
// they leave must not answer for the database as it is after, even where the file's size and
// modification time come out as they were (only the header's change counter tells).
TEST_F(GearyStoreTest, ACommitDuringTheWalkLeavesACacheThatProvesNothing) {
    const int kRows = static_cast<int>(kSummaryPageRows) * 2 + 77;
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        geary.Db().Exec("BEGIN");
        for (int i = 0; i < kRows; ++i) {
            const std::int64_t id = geary.AddMessage(
                {"s" + std::to_string(i) + "@example.org", "me@example.org", 1600000000 + i, std::nullopt});
            geary.Place(id, inbox, i + 1);
        }
        geary.Db().Exec("COMMIT");
    }
    // Settled an hour ago, as the cache needs to trust a time.
    struct timespec aged[2] = {};
    aged[0].tv_sec = aged[1].tv_sec = ::time(nullptr) - 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, m_db.c_str(), aged, 0), 0);
    g_cacheLog.clear();
    SetSummaryCacheLogger([](std::string_view line) { g_cacheLog += std::string(line) + "\n"; });
    ASSERT_TRUE(SummaryCacheEnabled());
    {
        const std::unique_ptr<Store> store = Open();
        ASSERT_NE(store, nullptr);
        const std::unique_ptr<Folder> inbox = store->OpenInbox();
        ASSERT_NE(inbox, nullptr);
        WalkFolder(*inbox, [&](std::uint32_t i) {
            if (i == static_cast<std::uint32_t>(kSummaryPageRows) + 10) {
                // Row 5 was read with the first page; the sender changes (as long), the time is put back.
                WriterDb(m_db).Exec("UPDATE MessageTable SET from_field = 'x5@example.org' WHERE id = 6");
                ASSERT_EQ(::utimensat(AT_FDCWD, m_db.c_str(), aged, 0), 0);
            }
        });
    }
    const std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Walked> walked = WalkFolder(*inbox);
    SetSummaryCacheLogger(nullptr);
    ASSERT_EQ(walked.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(walked[5].senderAddress, "x5@example.org");
    EXPECT_EQ(walked[4].senderAddress, "s4@example.org");
    EXPECT_NE(g_cacheLog.find("rebuilt, 0 of " + std::to_string(kRows)), std::string::npos) << g_cacheLog;
    EXPECT_NE(g_cacheLog.find("was being written around the last walk, its rows are checked one by one"),
              std::string::npos)
        << g_cacheLog;
    EXPECT_NE(g_cacheLog.find("updated, " + std::to_string(kRows - 1) + " of " + std::to_string(kRows)),
              std::string::npos)
        << g_cacheLog;
}

// Broken databases: each gives a reason naming the file and nothing crashes; a folder of a database
// that breaks mid-walk keeps what was read and ends.
TEST_F(GearyStoreTest, CorruptTruncatedAndForeignFiles) {
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        geary.Db().Exec("BEGIN");
        for (int i = 0; i < 3000; ++i) {
            const std::int64_t id = geary.AddMessage(
                {std::string(200, 'x') + "@example.org", "me@example.org", 1600000000 + i, std::nullopt});
            geary.Place(id, inbox, i + 1);
        }
        geary.Db().Exec("COMMIT");
    }
    const std::string whole = ReadFile(m_db);
    struct Case {
        const char* name;
        std::string bytes;
    };
    std::string zeroedTail = whole;
    std::fill(zeroedTail.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2), zeroedTail.end(), '\0');
    std::string scribbled = whole;
    for (std::size_t i = 4096; i + 16 < scribbled.size(); i += 997) {
        scribbled[i] = static_cast<char>(scribbled[i] ^ 0x5A);
    }
    const Case cases[] = {
        {"empty", ""},
        {"text", "this is no database\n"},
        {"header only", whole.substr(0, 100)},
        {"first page", whole.substr(0, 4096)},
        {"half", whole.substr(0, whole.size() / 2)},
        {"zeroed tail", zeroedTail},
        {"scribbled", scribbled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_dir.path() / "broken" / "geary.db";
        WriteFile(file, c.bytes);
        std::string error;
        std::unique_ptr<Store> store = OpenGearyStore(file, error);
        if (!store) {
            EXPECT_NE(error.find(file.string()), std::string::npos) << error;
            continue;
        }
        // Opened: walking may end early, never with garbage rows.
        if (const std::unique_ptr<Folder> inbox = store->OpenInbox()) {
            if (const std::unique_ptr<ContentsTable> table = inbox->GetContentsTable()) {
                std::uint32_t count = 0;
                ASSERT_TRUE(table->GetRowCount(count));
                std::vector<EntryId> rows;
                std::uint32_t seen = 0;
                while (seen <= count && table->QueryRows(1, rows) && rows.size() == 1) {
                    const std::unique_ptr<Message> message = inbox->OpenEntry(rows[0]);
                    ASSERT_NE(message, nullptr);
                    Walked one;
                    ReadSix(*message, one);
                    EXPECT_TRUE(one.senderAddress.empty() || one.senderAddress.size() > 200);
                    ++seen;
                }
                EXPECT_LE(seen, count);
            }
        }
    }
}

TEST_F(GearyStoreTest, NewerAndOlderSchemasAreRefusedByName) {
    GearyWriter(m_db).AddFolder("INBOX", std::nullopt, "");
    GearyWriter(m_db).Db().Exec("PRAGMA user_version = 31");
    std::string error;
    EXPECT_EQ(OpenGearyStore(m_db, error), nullptr);
    EXPECT_NE(error.find("newer Geary (schema version 31"), std::string::npos) << error;

    const fs::path old = m_dir.path() / "old.db";
    MakeGearyDatabase(old, 11);
    error.clear();
    EXPECT_EQ(OpenGearyStore(old, error), nullptr);
    EXPECT_NE(error.find("schema version 11 is older"), std::string::npos) << error;
}

// Geary holding a write lock: the reader waits a bounded time, then reads once the lock is gone, or
// gives up with a reason when it is not.
TEST_F(GearyStoreTest, LockedDatabaseWaitsBoundedThenReads) {
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        geary.Place(geary.AddMessage({"a@b.c", "d@e.f", 1600000000, std::nullopt}), inbox, 1);
    }
    const std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);

    // The budget made short so that the wait shows without taking seconds of the test run.
    SetSqliteBusyMs(1000);
    struct RestoreBudget {
        ~RestoreBudget() { SetSqliteBusyMs(kSqliteBusyMs); }
    } restore;
    WriterDb holder(m_db);
    holder.Exec("BEGIN EXCLUSIVE");
    std::thread release([&holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        holder.Exec("COMMIT");
    });
    const auto started = std::chrono::steady_clock::now();
    const std::vector<Walked> walked = WalkFolder(*inbox);
    release.join();
    EXPECT_EQ(walked.size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    holder.Exec("BEGIN EXCLUSIVE");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(inbox->GetContentsTable(), nullptr);
    EXPECT_NE(inbox->LastError().find("database is locked"), std::string::npos) << "[" << inbox->LastError() << "]";
    std::string error;
    EXPECT_EQ(OpenGearyStore(m_db, error), nullptr);
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, std::chrono::milliseconds(4 * SqliteBusyMs())) << "the wait is bounded";
    holder.Exec("COMMIT");
}

TEST_F(GearyStoreTest, FindsTheAccountWrittenLast) {
    const fs::path data = m_dir.path() / "geary";
    for (const char* account : {"account_01", "account_02"}) {
        fs::create_directories(data / account);
        WriteFile(data / account / "geary.db", "x");
    }
    fs::create_directories(data / "no-db-here");
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(data / "account_01" / "geary.db", now);
    fs::last_write_time(data / "account_02" / "geary.db", now - std::chrono::hours(1));
    EXPECT_EQ(FindGearyDatabase(data), data / "account_01" / "geary.db");
    EXPECT_EQ(FindGearyDatabase(data / "account_02"), data / "account_02" / "geary.db");
    EXPECT_EQ(FindGearyDatabase(data / "account_02" / "geary.db"), data / "account_02" / "geary.db");
    EXPECT_EQ(FindGearyDatabase(data / "no-db-here"), std::nullopt);
}

// A Geary account that the discovery finds but cannot open (Geary holds it locked, or a newer Geary
// wrote it) is passed over with its reason, and the next store of the order is read.
TEST_F(GearyStoreTest, ALockedOrNewerAccountIsPassedOverWithItsReason) {
    const fs::path home = m_dir.path() / "home";
    const fs::path gearyDb = home / ".local/share/geary/account_01/geary.db";
    fs::create_directories(gearyDb.parent_path());
    MakeGearyDatabase(gearyDb);
    GearyWriter(gearyDb).AddFolder("INBOX", std::nullopt, "");
    const fs::path spool = m_dir.path() / "spool";
    WriteFile(spool, testsupport::MboxEntry("a@b.c", "Wed Mar  1 12:00:00 2023",
                                            "From: a@b.c\nDate: Wed, 1 Mar 2023 12:00:00 +0000\n\nhi\n"));
    const Environment environment = FakeEnvironment({{"HOME", home.string()}, {"MAIL", spool.string()}});
    SetSqliteBusyMs(200);
    struct RestoreBudget {
        ~RestoreBudget() { SetSqliteBusyMs(kSqliteBusyMs); }
    } restore;
    const std::string geary = "geary:" + gearyDb.parent_path().string() + " (geary)";

    const auto openAsARun = [&environment](std::vector<SkippedStore>& skipped) {
        TakeStoreProblem();
        return OpenChosenStore(ChooseStore(environment), environment, skipped);
    };
    {
        WriterDb holder(gearyDb);
        holder.Exec("BEGIN EXCLUSIVE");
        std::vector<SkippedStore> skipped;
        const std::unique_ptr<Store> store = openAsARun(skipped);
        // The store chooser lists it with why, and marks the store a run reads instead.
        const std::vector<StoreCandidate> listed = ListStoreCandidates(environment);
        holder.Exec("COMMIT");
        ASSERT_EQ(listed.size(), 2u);
        EXPECT_NE(listed[0].problem.find("database is locked"), std::string::npos) << listed[0].problem;
        EXPECT_FALSE(listed[0].chosen);
        EXPECT_EQ(listed[1].inbox, spool);
        EXPECT_TRUE(listed[1].chosen);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->Info().inbox, spool);
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].what, geary);
        EXPECT_NE(skipped[0].why.find("database is locked"), std::string::npos) << skipped[0].why;
        EXPECT_EQ(TakeStoreProblem(), std::nullopt) << "a store passed over is no problem of the run";
    }
    GearyWriter(gearyDb).Db().Exec("PRAGMA user_version = 31");
    std::vector<SkippedStore> skipped;
    const std::unique_ptr<Store> store = openAsARun(skipped);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_NE(skipped[0].why.find("newer Geary (schema version 31"), std::string::npos) << skipped[0].why;

    // With nothing after it, the run reads nothing and says why the store it found could not be used.
    fs::remove(spool);
    skipped.clear();
    EXPECT_EQ(openAsARun(skipped), nullptr);
    const std::optional<StoreProblem> problem = TakeStoreProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->message.rfind(geary + ": ", 0), 0u) << problem->message;
    EXPECT_NE(problem->message.find("schema version 31"), std::string::npos) << problem->message;

    // The client used before Geary comes next, before the rules after the clients'.
    const fs::path kmail = home / ".local/share/local-mail";
    MakeMaildirFolder(kmail / "inbox");
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const fs::path& p : {kmail / "inbox", kmail / "inbox/cur", kmail / "inbox/new", kmail / "inbox/tmp"}) {
        fs::last_write_time(p, longAgo);
    }
    skipped.clear();
    const std::unique_ptr<Store> kmailStore = openAsARun(skipped);
    ASSERT_NE(kmailStore, nullptr);
    EXPECT_EQ(kmailStore->Info().inbox, kmail / "inbox");
    EXPECT_EQ(kmailStore->Info().origin, "kmail");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].what, geary);
}

// Evolution's and Geary's accounts take part in the default search (after Maildir and Thunderbird),
// the one written last wins, and each has a --store form that opens the same store.
TEST_F(GearyStoreTest, DiscoveryAndStoreForms) {
    const fs::path home = m_dir.path() / "home";
    const fs::path gearyDb = home / ".local/share/geary/account_01/geary.db";
    fs::create_directories(gearyDb.parent_path());
    MakeGearyDatabase(gearyDb);
    {
        GearyWriter geary(gearyDb);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        geary.Place(geary.AddMessage({"g@example.org", "me@example.org", 1600000000, std::nullopt}), inbox, 1);
    }
    const fs::path evolutionDb = home / ".cache/evolution/mail/acc/folders.db";
    {
        CamelWriter cache(evolutionDb);
        cache.AddFolder("INBOX");
        cache.AddRow("INBOX", {"1", "e@example.org", "me@example.org", 1600000000, 0});
    }
    WriteFile(home / ".config/evolution/sources/acc.source",
              "[Data Source]\nDisplayName=Work\nEnabled=true\n\n[Mail Account]\nBackendName=imapx\n");
    const auto now = fs::file_time_type::clock::now();
    auto environment = [&home](std::optional<std::string> maildir) {
        return Environment{[home, maildir](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME") {
                return home.string();
            }
            if (std::string_view(name) == "MAILDIR") {
                return maildir;
            }
            return std::nullopt;
        }};
    };
    auto firstSender = [](Store& store) {
        const std::unique_ptr<Folder> inbox = store.OpenInbox();
        EXPECT_NE(inbox, nullptr);
        const std::vector<Walked> walked = inbox ? WalkFolder(*inbox) : std::vector<Walked>{};
        return walked.empty() ? std::string() : walked[0].senderAddress;
    };
    for (const bool gearyNewer : {true, false}) {
        fs::last_write_time(gearyDb, gearyNewer ? now : now - std::chrono::hours(2));
        fs::last_write_time(evolutionDb, gearyNewer ? now - std::chrono::hours(2) : now);
        const std::optional<FoundStore> found = FindDefaultStore(environment(std::nullopt));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->origin, gearyNewer ? "geary" : "evolution");
        const std::unique_ptr<Store> store = OpenFoundStore(*found);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(firstSender(*store), gearyNewer ? "g@example.org" : "e@example.org");
    }
    // A Maildir named by MAILDIR still comes first.
    MakeMaildirFolder(m_dir.path() / "md");
    const std::optional<FoundStore> maildir = FindDefaultStore(environment((m_dir.path() / "md").string()));
    ASSERT_TRUE(maildir);
    EXPECT_EQ(maildir->origin, "MAILDIR");

    const ScopedEnv homeVariable("HOME", home.string());
    const ScopedEnv configHome("XDG_CONFIG_HOME", std::nullopt);
    const ScopedEnv cacheHome("XDG_CACHE_HOME", std::nullopt);
    const ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
    for (const std::string& spec : std::vector<std::string>{
             "geary:" + gearyDb.parent_path().string(), "geary:" + gearyDb.string(), "geary:~/.local/share/geary",
             "evolution:Work", "evolution:acc", "evolution:~/.cache/evolution/mail/acc"}) {
        StoreLocation location;
        std::string error;
        ASSERT_TRUE(ParseStoreLocation(spec, location, error)) << spec << ": " << error;
        const std::unique_ptr<Store> store = OpenStoreAt(location);
        ASSERT_NE(store, nullptr) << spec;
        EXPECT_EQ(firstSender(*store), spec.rfind("geary", 0) == 0 ? "g@example.org" : "e@example.org") << spec;
    }
    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation("evolution:Nobody", location, error));
    EXPECT_EQ(OpenStoreAt(location), nullptr);
    EXPECT_FALSE(ParseStoreLocation("geary:", location, error));
}

// What an account's geary.ini says: the addresses it sends as and its special folders, in Geary 43's
// file and in the older one's.
TEST(GearySettingsTest, AddressesAndSpecialFoldersOfBothFileVersions) {
    const struct {
        const char* label;
        const char* text;
        std::vector<std::string> addresses;
        std::vector<std::string> leftOut;
    } cases[] = {
        {"Geary 43",
         "[Metadata]\nversion=1\n\n[Account]\nsender_mailboxes=Me <me@home.example>;\"Me, Work\" "
         "<me.work@office.example>;=?UTF-8?Q?J=C3=B6rg?= <j@x.example>;me@home.example;\n\n[Folders]\n"
         "archive_folder=Archive;\ndrafts_folder=[Gmail];Entwürfe;\nsent_folder=Sent;\njunk_folder=Ungewünscht\n"
         "trash_folder=\n",
         {"me@home.example", "me.work@office.example", "j@x.example"},
         {"[Gmail]/Entwürfe", "Ungewünscht"}},
        {"older Geary",
         "[AccountInformation]\nprimary_email=old@home.example\nalternate_emails=a@x.example;b@x.example;\n"
         "real_name=Me\ndrafts_folder=Drafts;\ntrash_folder=INBOX;Bin;\nspam_folder=Spam\n",
         {"old@home.example", "a@x.example", "b@x.example"},
         {"Drafts", "INBOX/Bin", "Spam"}},
        {"no such groups", "[Incoming]\nlogin=me@home.example\n", {}, {}},
    };
    for (const auto& c : cases) {
        const GearySettings settings = ParseGearySettings(c.text);
        EXPECT_EQ(settings.addresses, c.addresses) << c.label;
        EXPECT_EQ(settings.leftOut, c.leftOut) << c.label;
    }
}

// Every folder of the account: the server's marks, then the account's special folders, then the name
// list leave folders out, with their subfolders; the Sent folder first, then the Inbox, the others by
// path; the addresses of geary.ini, found in the configuration folder or beside the database.
TEST_F(GearyStoreTest, EveryFolderLeftOutByMarksSettingsAndNames) {
    {
        GearyWriter geary(m_db);
        const std::int64_t inbox = geary.AddFolder("INBOX", std::nullopt, "");
        geary.AddFolder("Sent Items", std::nullopt, "\\HasNoChildren \\Sent");
        const std::int64_t archive = geary.AddFolder("Archive", std::nullopt, "\\Archive");
        const std::int64_t year = geary.AddFolder("2023", archive, "");
        geary.AddFolder("Q4", year, "");
        const std::int64_t bin = geary.AddFolder("Tonne", std::nullopt, "\\HasChildren \\Trash");
        geary.AddFolder("Alt", bin, "");
        geary.AddFolder("Spamtonne", inbox, "");
        geary.AddFolder("Meine Ablage", std::nullopt, "");
        geary.AddFolder("Papierkorb", std::nullopt, "");
        geary.AddFolder("Bulk", std::nullopt, "\\Spam");
        geary.AddFolder("Projects", inbox, "");
    }
    WriteFile(m_dir.path() / "config" / "geary" / "account" / "geary.ini",
              "[Account]\nsender_mailboxes=Me <me@home.example>;\n\n[Folders]\ndrafts_folder=Meine Ablage;\n"
              "junk_folder=INBOX;Spamtonne;\n");
    const fs::path settings = GearySettingsFile(m_db, m_dir.path() / "config");
    EXPECT_EQ(settings, m_dir.path() / "config" / "geary" / "account" / "geary.ini");
    std::string error;
    const std::unique_ptr<Store> store = OpenGearyStore(m_db, error, settings);
    ASSERT_NE(store, nullptr) << error;
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> names;
    for (const FolderEntry& entry : folders) {
        names.push_back(entry.name + (entry.sent ? " (sent)" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sent (sent)", "Inbox", "Archive", "Archive/2023", "Archive/2023/Q4",
                                               "INBOX/Projects"}));
    EXPECT_EQ(store->OwnAddresses(), std::vector<std::string>{"me@home.example"});
    for (const FolderEntry& entry : folders) {
        EXPECT_NE(store->OpenListedFolder(entry), nullptr) << entry.name;
    }

    // Older Geary kept geary.ini beside the database; without one there are no addresses.
    EXPECT_EQ(GearySettingsFile(m_db, m_dir.path() / "nothing"), fs::path());
    WriteFile(m_db.parent_path() / "geary.ini", "[AccountInformation]\nprimary_email=old@home.example\n");
    EXPECT_EQ(GearySettingsFile(m_db, m_dir.path() / "nothing"), m_db.parent_path() / "geary.ini");
    EXPECT_TRUE(Open()->OwnAddresses().empty());
}

} // namespace
