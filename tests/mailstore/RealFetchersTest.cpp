// SPDX-License-Identifier: GPL-3.0-or-later
// Maildirs written by real mail fetchers, offlineimap3 and getmail6, from a Dovecot IMAP server on
// 127.0.0.1, then read by the built quillet-report as a user runs it: found by the discovery in the
// home folder (--find-store names the Inbox and Sent folder), and its JSON report checked against an
// independent count of the same maildir folders with Python's mailbox module (count_folders.py) and
// against what the test handed to the server. Each test skips only when a program is not installed.
#include "MailstoreTestSupport.h"
#include "RealReportSupport.h"

#include "mailstore/local/MaildirStore.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>

using namespace mailtest;

namespace {

struct Mailing {
    std::string folder;
    std::string text;
};

// What the server holds: an Inbox from five senders with uneven counts, some messages with a relay's
// Received: line hours after their Date, a Sent folder, and Drafts and an archive that are not counted.
struct ServerMail {
    std::vector<Mailing> messages;
    std::size_t inbox = 0;
    std::size_t sent = 0;
};

ServerMail MakeServerMail() {
    ServerMail mail;
    for (int i = 0; i < 30; ++i) {
        const int sender = (i * i) % 5;
        const std::int64_t date = 1623758400 + 17 * 86400 * static_cast<std::int64_t>(i); // from June 2021
        std::string text =
            i % 3 == 0 ? "Received: from mx.example.net by mail.example.org; " + MailDate(date + 7200) + "\r\n" : "";
        text += "From: Sender " + std::to_string(sender) + " <s" + std::to_string(sender) +
                "@example.net>\r\nTo: Me <me@example.org>\r\nSubject: in " + std::to_string(i) +
                "\r\nDate: " + MailDate(date) + "\r\nMessage-ID: <in" + std::to_string(i) +
                "@example.net>\r\n\r\nFrom the body\r\n";
        mail.messages.push_back({"INBOX", text});
        ++mail.inbox;
    }
    for (int i = 0; i < 11; ++i) {
        const std::int64_t date = 1656590400 + 23 * 86400 * static_cast<std::int64_t>(i); // from July 2022
        mail.messages.push_back({"Sent", "From: Me <me@example.org>\r\nTo: r" + std::to_string(i % 3) +
                                             "@example.com\r\nSubject: out " + std::to_string(i) +
                                             "\r\nDate: " + MailDate(date) + "\r\nMessage-ID: <out" +
                                             std::to_string(i) + "@example.org>\r\n\r\nSent.\r\n"});
        ++mail.sent;
    }
    for (int i = 0; i < 2; ++i) {
        mail.messages.push_back({"Drafts", "From: Me <me@example.org>\r\nTo: d@example.com\r\nSubject: draft\r\n"
                                           "Date: " +
                                               MailDate(1600000000) + "\r\n\r\nDraft.\r\n"});
    }
    for (int i = 0; i < 3; ++i) {
        mail.messages.push_back({"Archive.2023", "From: Old <old@example.net>\r\nTo: me@example.org\r\nSubject: "
                                                 "old\r\nDate: " +
                                                     MailDate(1500000000) + "\r\n\r\nOld.\r\n"});
    }
    return mail;
}

class RealFetchersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!FindProgram("dovecot", {"/usr/sbin", "/usr/bin"}) || !IsExecutable("/usr/lib/dovecot/imap")) {
            GTEST_SKIP() << "dovecot is not installed (Debian packages dovecot-core, dovecot-imapd)";
        }
        m_user = TheMailUser();
        const fs::path serverHome = Root() / "server";
        fs::create_directories(serverHome);
        ChownTree(serverHome, m_user);
        m_server = std::make_unique<DovecotImap>(Root(), m_user, serverHome, "maildir:~/Maildir");
        ASSERT_TRUE(m_server->Running());
        ImapSession imap(m_server->port());
        ASSERT_TRUE(imap.Ok("LOGIN tester secret")) << m_server->Log();
        for (const char* folder : {"Sent", "Drafts", "Archive.2023"}) {
            ASSERT_TRUE(imap.Ok(std::string("CREATE ") + folder)) << m_server->Log();
        }
        for (const Mailing& message : m_mail.messages) {
            ASSERT_TRUE(imap.Append(message.folder, message.text, message.folder == "INBOX" ? "" : "(\\Seen)"))
                << m_server->Log();
        }
        ASSERT_EQ(imap.Messages("INBOX"), static_cast<long>(m_mail.inbox));
        ASSERT_EQ(imap.Messages("Sent"), static_cast<long>(m_mail.sent));
        m_home = Root() / "home";
        fs::create_directories(m_home);
    }

    // quillet-report run in the fetcher's home folder: the store its discovery finds, then its report
    // against the independent count of `inbox` and `sent`.
    void CheckReport(const fs::path& inbox, const fs::path& sent) {
        const std::vector<std::string> env = HomeEnvironment(m_home);
        std::string found;
        ASSERT_NO_FATAL_FAILURE(ExpectFoundStore(Root(), env, inbox, sent, found));
        const fs::path report = Root() / "report.json";
        ASSERT_NO_FATAL_FAILURE(WriteJsonReport(Root(), env, report));
        ExpectTotals(report, m_mail.sent, m_mail.inbox);
        ExpectCountedAs(Root(), env, report, inbox, sent);
    }

    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
    MailUser m_user{};
    ServerMail m_mail = MakeServerMail();
    std::unique_ptr<DovecotImap> m_server;
    fs::path m_home;
};

// offlineimap mirrors every folder into ~/Maildir: INBOX/, Sent/, Drafts/ and the archive named with
// its IMAP separator, Archive.2023/, each a maildir.
TEST_F(RealFetchersTest, OfflineimapMirrorsEveryFolder) {
    const std::optional<fs::path> offlineimap = FindProgram("offlineimap", {"/usr/bin", "/usr/local/bin"});
    if (!offlineimap) {
        GTEST_SKIP() << "offlineimap is not installed (Debian package offlineimap3)";
    }
    const fs::path rc = Root() / "offlineimaprc";
    WriteFile(rc, "[general]\naccounts = test\nmetadata = " + (Root() / "offlineimap-state").string() +
                      "\n\n[Account test]\nlocalrepository = local\nremoterepository = remote\n\n"
                      "[Repository local]\ntype = Maildir\nlocalfolders = " +
                      (m_home / "Maildir").string() +
                      "\n\n[Repository remote]\ntype = IMAP\nremotehost = 127.0.0.1\nremoteport = " +
                      std::to_string(m_server->port()) +
                      "\nremoteuser = tester\nremotepass = secret\nssl = no\nstarttls = no\n");
    const fs::path log = Root() / "offlineimap.log";
    ASSERT_EQ(RunCommand(Command{{offlineimap->string(), "-c", rc.string(), "-o", "-u", "basic"},
                                 {"HOME=" + m_home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                 {},
                                 {},
                                 log}),
              0)
        << ReadFile(log) << m_server->Log();
    const fs::path maildir = m_home / "Maildir";
    for (const char* folder : {"INBOX", "Sent", "Drafts", "Archive.2023"}) {
        ASSERT_TRUE(mailstore::IsMaildirFolder(maildir / folder)) << folder << "\n" << ReadFile(log);
    }
    CheckReport(maildir / "INBOX", maildir / "Sent");
}

// getmail fetches one mailbox per run into one maildir: the Inbox into ~/Maildir itself, the Sent
// folder into its Maildir++ subfolder .Sent. It runs as the mail user (it refuses root) and adds its
// own Received: line to what it delivers: the Inbox's messages are dated at the fetch. The Sent folder's
// run leaves those headers out, as its copies were never received.
TEST_F(RealFetchersTest, GetmailFetchesInboxAndSentIntoMaildir) {
    const std::optional<fs::path> getmail = FindProgram("getmail", {"/usr/bin", "/usr/local/bin"});
    if (!getmail) {
        GTEST_SKIP() << "getmail is not installed (Debian package getmail6)";
    }
    const fs::path maildir = m_home / "Maildir";
    MakeMaildirFolder(maildir);
    MakeMaildirFolder(maildir / ".Sent");
    const auto rc = [&](const std::string& mailbox, const fs::path& destination, const std::string& options) {
        return "[retriever]\ntype = SimpleIMAPRetriever\nserver = 127.0.0.1\nport = " +
               std::to_string(m_server->port()) + "\nusername = tester\npassword = secret\nmailboxes = (\"" + mailbox +
               "\",)\n\n[destination]\ntype = Maildir\npath = " + destination.string() +
               "/\n\n[options]\nread_all = true\ndelete = false\nverbose = 0\n" + options;
    };
    WriteFile(m_home / ".getmail/inbox.rc", rc("INBOX", maildir, ""));
    WriteFile(m_home / ".getmail/sent.rc", rc("Sent", maildir / ".Sent", "received = false\ndelivered_to = false\n"));
    ChownTree(m_home, m_user);
    const fs::path log = Root() / "getmail.log";
    ASSERT_EQ(RunCommand(Command{{getmail->string(), "--getmaildir", (m_home / ".getmail").string(), "--rcfile",
                                  "inbox.rc", "--rcfile", "sent.rc"},
                                 {"HOME=" + m_home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                                 m_user,
                                 {},
                                 log}),
              0)
        << ReadFile(log) << m_server->Log();
    CheckReport(maildir, maildir / ".Sent");
}

} // namespace
