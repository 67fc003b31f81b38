// SPDX-License-Identifier: GPL-3.0-or-later
// Stores written by real mail programs, each read through the mail-store layer and checked against an
// independent count: what the test handed to the program, and where the program can tell, its own
// count (an IMAP server's STATUS, Python's mailbox module). Dovecot serving mbox and sdbox over IMAP on
// 127.0.0.1, filled by APPEND; nmh's inc, refile and rmm, and nmh changing a folder between two runs
// that keep a summary cache. The built quillet-report then runs in the private home folder as its user
// would: the store its discovery finds, and its report against count_folders.py's count (Python's
// mailbox module) of the same messages. Each test starts what it
// needs with a private configuration in a temporary folder, and skips only when a program is not
// installed.
#include "MailstoreTestSupport.h"
#include "RealReportSupport.h"

#include "mailstore/MailSource.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/cache/ReadAhead.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

using namespace mailstore;
using namespace mailtest;

namespace {

const std::string kRussianSent = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"; // Отправленные

struct Sent {
    std::string address;
    std::int64_t date;
};

// A message as a client hands it to an IMAP server (CRLF), with the body lines that make mbox hard:
// lines beginning "From " after empty lines, one of them followed by what looks like a header block,
// 8-bit text, and now and then a body without a final line end.
std::string ImapMessage(const Sent& mail, int i) {
    std::string text = "From: Sender " + std::to_string(i) + " <" + mail.address +
                       ">\r\nTo: Me <me@example.org>\r\nSubject: message " + std::to_string(i) +
                       "\r\nDate: " + MailDate(mail.date) +
                       "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\n"
                       "Gr\xC3\xBC\xC3\x9F"
                       "e\r\n\r\nFrom the body, a line the server leaves as it is\r\n\r\n"
                       "From fake@example.org Tue Dec 22 02:07:26 2026\r\nFrom: Fake <fake@example.org>\r\n\r\n"
                       "quoted\r\n";
    if (i % 9 == 4) {
        text += "\r\nno line end";
    }
    return text;
}

std::vector<std::string> Addresses(const std::vector<Sent>& mails) {
    std::vector<std::string> out;
    for (const Sent& mail : mails) {
        out.push_back(mail.address);
    }
    return out;
}

std::vector<FileTime> Dates(const std::vector<Sent>& mails) {
    std::vector<FileTime> out;
    for (const Sent& mail : mails) {
        out.push_back(Unix(mail.date));
    }
    return out;
}

std::vector<FileTime> Times(const std::vector<Walked>& walked) {
    std::vector<FileTime> out;
    for (const Walked& one : walked) {
        out.push_back(one.time.value_or(0));
    }
    return out;
}

class RealStoreWritersTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetReadAheadThreads(-1);
        SetStoreLocation(std::nullopt);
    }

    // quillet-report with nothing but `home` to go by: its discovery must name `inbox` and `sent`, and
    // its JSON report must equal count_folders.py's count of the MH or maildir folders `countedInbox`
    // and `countedSent` (totals, years, every sender and every address sent from).
    void ExpectReportAsCounted(const fs::path& home, const fs::path& inbox, const fs::path& sent,
                               const fs::path& countedInbox, const fs::path& countedSent) {
        const std::vector<std::string> env = HomeEnvironment(home);
        std::string found;
        ASSERT_NO_FATAL_FAILURE(ExpectFoundStore(Root(), env, inbox, sent, found));
        const fs::path report = Root() / "report.json";
        ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), env, report));
        ExpectCountedAs(Root(), env, report, countedInbox, countedSent);
    }

    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

TEST_F(RealStoreWritersTest, DovecotMboxFilledOverImap) {
    if (!FindProgram("dovecot", {"/usr/sbin", "/usr/bin"}) || !IsExecutable("/usr/lib/dovecot/imap")) {
        GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-core, dovecot-imapd)";
    }
    const MailUser user = TheMailUser();
    const fs::path home = Root() / "home";
    fs::create_directories(home / "mail");
    ChownTree(home, user);
    // Debian's stock layout: a folder of mbox files, the Inbox apart.
    const DovecotImap server(Root(), user, home, "mbox:~/mail:INBOX=~/mail/inbox");
    ASSERT_TRUE(server.Running());

    std::vector<Sent> inbox;
    std::vector<Sent> sent;
    // What was handed to the server, one file a message: an MH folder to Python's mailbox module, which
    // would split Dovecot's mbox files at the body's "From " lines.
    const fs::path handedInbox = Root() / "handed/inbox";
    const fs::path handedSent = Root() / "handed/sent";
    for (int i = 0; i < 40; ++i) {
        inbox.push_back({"s" + std::to_string(i) + "@example.org", 1700000000 + 3600 * i});
    }
    for (int i = 0; i < 12; ++i) {
        sent.push_back({"me" + std::to_string(i) + "@example.org", 1700100000 + 7200 * i});
    }
    {
        ImapSession imap(server.port());
        ASSERT_TRUE(imap.Ok("LOGIN tester secret")) << server.Log();
        // Dovecot names the file of a non-ASCII folder in modified UTF-7, commas and all.
        ASSERT_TRUE(imap.Ok("CREATE " + kRussianSent)) << server.Log();
        ASSERT_TRUE(imap.Ok("CREATE Drafts")) << server.Log();
        ASSERT_TRUE(imap.Append("Drafts", ImapMessage({"draft@example.org", 1700000000}, 1))) << server.Log();
        for (std::size_t i = 0; i < inbox.size(); ++i) {
            ASSERT_TRUE(imap.Append("INBOX", ImapMessage(inbox[i], static_cast<int>(i)))) << server.Log();
            WriteFile(handedInbox / std::to_string(i + 1), ImapMessage(inbox[i], static_cast<int>(i)));
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_TRUE(imap.Append(kRussianSent, ImapMessage(sent[i], static_cast<int>(i)), "(\\Seen)"))
                << server.Log();
            WriteFile(handedSent / std::to_string(i + 1), ImapMessage(sent[i], static_cast<int>(i)));
        }
        // A message expunged: Dovecot rewrites the file around the gap.
        ASSERT_TRUE(imap.Ok("SELECT INBOX"));
        ASSERT_TRUE(imap.Ok("STORE 3 +FLAGS (\\Deleted)"));
        ASSERT_TRUE(imap.Ok("EXPUNGE"));
        inbox.erase(inbox.begin() + 2);
        fs::remove(handedInbox / "3");
        ASSERT_TRUE(imap.Ok("CLOSE"));
        EXPECT_EQ(imap.Messages("INBOX"), static_cast<long>(inbox.size()));
        EXPECT_EQ(imap.Messages(kRussianSent), static_cast<long>(sent.size()));
    }
    const fs::path inboxFile = home / "mail" / "inbox";
    const fs::path sentFile = home / "mail" / kRussianSent;
    ASSERT_TRUE(fs::is_regular_file(inboxFile));
    ASSERT_TRUE(fs::is_regular_file(sentFile));
    // What makes this store hard: Dovecot counts the bodies and leaves their "From " lines as they are.
    const std::string bytes = ReadFile(inboxFile);
    ASSERT_NE(bytes.find("\nContent-Length: "), std::string::npos);
    ASSERT_NE(bytes.find("\n\nFrom fake@example.org"), std::string::npos);

    // Found by the discovery in the home folder, and named as a folder of mbox files.
    const Environment environment{[&](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "HOME" ? std::optional<std::string>(home.string()) : std::nullopt;
    }};
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind, FoundStore::Kind::MboxTree);
    EXPECT_EQ(found->inbox, inboxFile);
    EXPECT_EQ(found->sent, sentFile);
    EXPECT_EQ(DescribeFoundStore(*found), "mbox-dir:" + (home / "mail").string());
    for (const int threads : {0, 4}) {
        SetReadAheadThreads(threads);
        StoreLocation location;
        std::string error;
        ASSERT_TRUE(ParseStoreLocation(DescribeFoundStore(*found), location, error)) << error;
        for (const std::unique_ptr<Store>& store : {OpenFoundStore(*found), OpenStoreAt(location)}) {
            ASSERT_NE(store, nullptr);
            const std::unique_ptr<Folder> sentFolder = store->OpenSentItems();
            ASSERT_NE(sentFolder, nullptr);
            const std::vector<Walked> sentRows = WalkFolder(*sentFolder);
            EXPECT_EQ(SenderAddresses(sentRows), Addresses(sent));
            EXPECT_EQ(Times(sentRows), Dates(sent));
            const std::unique_ptr<Folder> inboxFolder = store->OpenInbox();
            ASSERT_NE(inboxFolder, nullptr);
            const std::vector<Walked> inboxRows = WalkFolder(*inboxFolder);
            EXPECT_EQ(SenderAddresses(inboxRows), Addresses(inbox));
            EXPECT_EQ(Times(inboxRows), Dates(inbox));
        }
    }
    ExpectReportAsCounted(home, inboxFile, sentFile, handedInbox, handedSent);
}

// nmh's inc fills +inbox from an mbox spool, refile moves messages to +sent and rmm removes one (nmh
// keeps it as ",N"); the store is found by nmh's profile. Python's mailbox module counts the folders.
// Then nmh files mail into a nested project folder (a copy left in the Inbox by refile -link), the
// Trash and a draft into the profile's Draft-Folder of a name no list knows: --folders all counts the
// project folders and not the others, as count_folders.py does, with the profile's Local-Mailbox as
// the user's address.
TEST_F(RealStoreWritersTest, NmhIncAndRefile) {
    const fs::path mh = "/usr/bin/mh";
    for (const char* tool : {"inc", "refile", "rmm", "folder", "comp"}) {
        if (!IsExecutable(mh / tool)) {
            GTEST_SKIP() << "nmh is not installed (Debian package nmh)";
        }
    }
    const fs::path home = Root() / "home";
    WriteFile(home / ".mh_profile", "Path: Mail\nDraft-Folder: +wip\nLocal-Mailbox: Me <n9@example.org>\n");
    fs::create_directories(home / "Mail" / "sent");
    std::vector<Sent> mails;
    std::string spool;
    for (int i = 0; i < 12; ++i) {
        mails.push_back({"n" + std::to_string(i) + "@example.org", 1700000000 + 600 * i});
        spool += "From n" + std::to_string(i) + "@example.org Tue Nov 14 22:13:20 2023\nFrom: N <" +
                 mails.back().address + ">\nTo: Me <me@example.org>\nDate: " + MailDate(mails.back().date) +
                 (i % 2 == 0 ? "\nMessage-ID: <nmh" + std::to_string(i) + "@example.org>" : std::string()) +
                 "\nSubject: nmh\n\nbody\n>From escaped\n\n";
    }
    WriteFile(Root() / "spool", spool);
    const std::vector<std::string> env = {"HOME=" + home.string(), "MH=" + (home / ".mh_profile").string(),
                                          "PATH=" + mh.string() + ":/usr/bin:/bin", "TZ=UTC"};
    const fs::path log = Root() / "nmh.log";
    const auto run = [&](std::vector<std::string> argv) {
        argv[0] = (mh / argv[0]).string();
        return RunCommand(Command{argv, env, {}, {}, log});
    };
    ASSERT_EQ(run({"inc", "-file", (Root() / "spool").string(), "-notruncate"}), 0) << ReadFile(log);
    // Messages 2, 5 and 9 are "sent"; 7 is removed.
    ASSERT_EQ(run({"refile", "-src", "+inbox", "2", "5", "9", "+sent"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"rmm", "+inbox", "7"}), 0) << ReadFile(log);
    std::vector<Sent> sent = {mails[1], mails[4], mails[8]};
    std::vector<Sent> inbox;
    for (int i = 0; i < 12; ++i) {
        if (i != 1 && i != 4 && i != 8 && i != 6) {
            inbox.push_back(mails[i]);
        }
    }
    // The independent count.
    const fs::path counts = Root() / "counts";
    ASSERT_EQ(RunCommand(Command{{"/usr/bin/python3", "-c",
                                  "import mailbox,sys\n"
                                  "m = mailbox.MH(sys.argv[1], create=False)\n"
                                  "print(len(m.get_folder('inbox')), len(m.get_folder('sent')))\n",
                                  (home / "Mail").string()},
                                 {},
                                 {},
                                 {},
                                 counts}),
              0)
        << ReadFile(counts);
    EXPECT_EQ(ReadFile(counts), std::to_string(inbox.size()) + " " + std::to_string(sent.size()) + "\n");

    const Environment environment{[&](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "HOME" ? std::optional<std::string>(home.string()) : std::nullopt;
    }};
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "nmh's ~/.mh_profile");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    const std::vector<Walked> sentRows = WalkFolder(*store->OpenSentItems());
    EXPECT_EQ(SenderAddresses(sentRows), Addresses(sent));
    EXPECT_EQ(Times(sentRows), Dates(sent));
    const std::vector<Walked> inboxRows = WalkFolder(*store->OpenInbox());
    EXPECT_EQ(SenderAddresses(inboxRows), Addresses(inbox));
    EXPECT_EQ(Times(inboxRows), Dates(inbox));
    ExpectReportAsCounted(home, home / "Mail/inbox", home / "Mail/sent", home / "Mail/inbox", home / "Mail/sent");

    // Every folder: 10 (from the profile's own address) and 12 filed into a project and its
    // subfolder, 11 linked there and kept in the Inbox too (one Message-ID, counted once; 12 has
    // none), 4 thrown into the Trash, and a draft composed into +wip.
    ASSERT_EQ(run({"folder", "-create", "+projects/quillet"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"refile", "-src", "+inbox", "10", "12", "+projects/quillet"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"refile", "-src", "+inbox", "-link", "11", "+projects"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"refile", "-src", "+inbox", "4", "+trash"}), 0) << ReadFile(log);
    WriteFile(Root() / "draft-form", "To: friend@example.org\nSubject: not sent yet\n--------\ndraft\n");
    ASSERT_EQ(run({"comp", "-form", (Root() / "draft-form").string(), "-editor", "/bin/true", "-nowhatnowproc"}), 0)
        << ReadFile(log);
    ASSERT_TRUE(fs::is_regular_file(home / "Mail/wip/1"));
    ASSERT_TRUE(fs::is_regular_file(home / "Mail/trash/1"));
    ASSERT_TRUE(fs::is_regular_file(home / "Mail/projects/1"));
    ASSERT_TRUE(fs::is_regular_file(home / "Mail/inbox/11"));
    const std::vector<std::string> reportEnv = HomeEnvironment(home);
    ASSERT_NO_FATAL_FAILURE(
        ExpectEveryFolderCountedAs(Root(), reportEnv, Root() / "every.json", home / "Mail/inbox", home / "Mail/sent",
                                   {home / "Mail/projects", home / "Mail/projects/quillet"}, {"n9@example.org"}));
    // 10 is sent by the profile's address, 12 received in its project folder, 11 counted once although
    // it lies in two folders, 4 in the Trash not at all.
    ExpectTotals(Root() / "every.json", sent.size() + 1, inbox.size() - 2);
    ExpectReportAsCounted(home, home / "Mail/inbox", home / "Mail/sent", home / "Mail/inbox", home / "Mail/sent");
}

// The summary cache over a folder nmh changes between two runs: rmm, refile, anno (which rewrites a
// message) and `folder -pack` (which renumbers the rest), then inc. The second run's report must be
// byte for byte that of a run without the cache, and what Python's mailbox module counts; only the
// messages that kept both their number and their file come from the cache.
TEST_F(RealStoreWritersTest, NmhChangesBetweenCachedRuns) {
    const fs::path mh = "/usr/bin/mh";
    for (const char* tool : {"inc", "refile", "rmm", "anno", "folder"}) {
        if (!IsExecutable(mh / tool)) {
            GTEST_SKIP() << "nmh is not installed (Debian package nmh)";
        }
    }
    const fs::path home = Root() / "home";
    WriteFile(home / ".mh_profile", "Path: Mail\n");
    fs::create_directories(home / "Mail" / "sent");
    const auto spoolOf = [](int first, int count) {
        std::string spool;
        for (int i = first; i < first + count; ++i) {
            spool += "From c" + std::to_string(i) + "@example.org Tue Nov 14 22:13:20 2023\nFrom: C" +
                     std::to_string(i % 4) + " <c" + std::to_string(i % 6) +
                     "@example.org>\nTo: Me <me@example.org>\nDate: " + MailDate(1700000000 + 86400 * 37 * i) +
                     "\nSubject: cached\n\nbody\n\n";
        }
        return spool;
    };
    const std::vector<std::string> nmhEnv = {"HOME=" + home.string(), "MH=" + (home / ".mh_profile").string(),
                                             "PATH=" + mh.string() + ":/usr/bin:/bin", "TZ=UTC"};
    const fs::path log = Root() / "nmh.log";
    const auto run = [&](std::vector<std::string> argv) {
        argv[0] = (mh / argv[0]).string();
        return RunCommand(Command{argv, nmhEnv, {}, {}, log});
    };
    WriteFile(Root() / "spool", spoolOf(0, 30));
    ASSERT_EQ(run({"inc", "-file", (Root() / "spool").string(), "-notruncate"}), 0) << ReadFile(log);
    // Files written this second prove nothing to the cache; these were delivered an hour ago.
    for (const auto& entry : fs::recursive_directory_iterator(home / "Mail")) {
        if (entry.is_regular_file()) {
            struct timespec times[2] = {};
            times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 3600;
            ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
        }
    }
    const std::vector<std::string> env = HomeEnvironment(home);
    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), env, Root() / "first.json"));
    const fs::path cacheLog = home / ".local/share/fenwold/Tovane/Quillet_Log.txt";
    ASSERT_NE(ReadFile(cacheLog).find("inbox: rebuilt, 0 of 30 messages"), std::string::npos) << ReadFile(cacheLog);

    ASSERT_EQ(run({"rmm", "+inbox", "3", "7"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"refile", "-src", "+inbox", "5", "9", "+sent"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"anno", "+inbox", "2", "-component", "Replied", "-text", "yes"}), 0) << ReadFile(log);
    ASSERT_EQ(run({"folder", "+inbox", "-pack"}), 0) << ReadFile(log);
    WriteFile(Root() / "spool2", spoolOf(40, 2));
    ASSERT_EQ(run({"inc", "-file", (Root() / "spool2").string(), "-notruncate"}), 0) << ReadFile(log);
    ASSERT_TRUE(fs::exists(home / "Mail/inbox/28"));
    ASSERT_FALSE(fs::exists(home / "Mail/inbox/29"));

    ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), env, Root() / "second.json"));
    // 1 alone kept its number and its file: 2 was rewritten, 4 onwards renumbered, 27 and 28 are new;
    // those three, written this second, are not kept for the next run.
    EXPECT_NE(ReadFile(cacheLog).find("inbox: updated, 1 of 25 messages"), std::string::npos) << ReadFile(cacheLog);
    std::vector<std::string> uncached = env;
    uncached.push_back("XDG_CACHE_HOME=" + (Root() / "no-cache").string());
    const fs::path reference = Root() / "reference.json";
    ASSERT_EQ(RunCommand(Command{{QUILLET_REPORT_PATH, "--whole", "--top", "1000", "--json", reference.string(),
                                  "--quiet", "--no-cache"},
                                 uncached,
                                 {},
                                 {},
                                 Root() / "reference.log"}),
              0)
        << ReadFile(Root() / "reference.log");
    EXPECT_FALSE(fs::exists(Root() / "no-cache"));
    EXPECT_EQ(ReadFile(Root() / "second.json"), ReadFile(reference));
    EXPECT_NE(ReadFile(Root() / "second.json"), ReadFile(Root() / "first.json"));
    ExpectCountedAs(Root(), env, Root() / "second.json", home / "Mail/inbox", home / "Mail/sent");
}

// Dovecot's sdbox store is recognised and not read; the run says how to get a copy it can read.
TEST_F(RealStoreWritersTest, DovecotSdboxIsRecognisedAndExplained) {
    if (!FindProgram("dovecot", {"/usr/sbin", "/usr/bin"}) || !IsExecutable("/usr/lib/dovecot/imap")) {
        GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-core, dovecot-imapd)";
    }
    const MailUser user = TheMailUser();
    const fs::path home = Root() / "home";
    fs::create_directories(home);
    ChownTree(home, user);
    const DovecotImap server(Root(), user, home, "sdbox:~/dbox");
    ASSERT_TRUE(server.Running());
    {
        ImapSession imap(server.port());
        ASSERT_TRUE(imap.Ok("LOGIN tester secret")) << server.Log();
        ASSERT_TRUE(imap.Append("INBOX", ImapMessage({"d@example.org", 1700000000}, 0))) << server.Log();
        EXPECT_EQ(imap.Messages("INBOX"), 1);
    }
    const Environment environment{[&](const char* name) -> std::optional<std::string> {
        return std::string_view(name) == "HOME" ? std::optional<std::string>(home.string()) : std::nullopt;
    }};
    const StoreChoice choice = ChooseStore(environment);
    EXPECT_FALSE(choice.location.has_value());
    EXPECT_FALSE(choice.found.has_value());
    EXPECT_NE(choice.problem.find(home.string() + "/dbox"), std::string::npos) << choice.problem;
    EXPECT_NE(choice.problem.find("doveadm backup"), std::string::npos) << choice.problem;
    EXPECT_EQ(OpenChosenStore(choice), nullptr);
    // The program says so and counts nothing: no other store is read in its place.
    const fs::path out = Root() / "report.out";
    EXPECT_EQ(RunCommand(Command{{QUILLET_REPORT_PATH, "--whole", "--quiet"},
                                 {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                 {},
                                 {},
                                 out}),
              3);
    EXPECT_NE(ReadFile(out).find("doveadm backup"), std::string::npos) << ReadFile(out);
}

} // namespace
