// SPDX-License-Identifier: GPL-3.0-or-later
// The Maildir store against the real tools that write Maildirs: messages delivered by Dovecot's
// delivery agent (dovecot-lda) and flagged by doveadm, and a mailbox served by a real Dovecot IMAP
// server on 127.0.0.1 and synced into a Maildir by mbsync. Each test starts what it needs with a
// private configuration in a temporary folder, and skips only when a program is not installed.
#include "MailstoreTestSupport.h"
#include "RealToolsSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/local/MaildirStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace mailstore;
using namespace mailtest;

namespace {

std::string MessageText(std::string_view fromName, std::string_view fromAddress, std::int64_t received,
                        std::string_view subject) {
    char date[64];
    const std::time_t t = static_cast<std::time_t>(received);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return "Return-Path: <" + std::string(fromAddress) + ">\n" + "Delivered-To: me@example.org\n" +
           "Received: from mx.example.org by mail.example.org; " + date + "\n" + "From: " + std::string(fromName) +
           " <" + std::string(fromAddress) + ">\n" +
           "To: Me <me@example.org>, =?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>\n" + "Subject: " + std::string(subject) +
           "\n" + "Date: " + date + "\n" + "Message-ID: <" + std::to_string(received) + "@example.org>\n\nHello.\n";
}

struct Seen {
    std::string sender;
    std::optional<FileTime> time;
};

std::vector<Seen> Walk(Folder& folder) {
    std::vector<Seen> seen;
    for (const Walked& one : WalkFolder(folder)) {
        EXPECT_TRUE(one.opened) << one.entry;
        EXPECT_EQ(one.displayTo, "Me; Zoë") << one.entry;
        EXPECT_EQ(one.receivedByAddress, "me@example.org") << one.entry;
        seen.push_back(Seen{one.senderName + " <" + one.senderAddress + ">", one.time});
    }
    return seen;
}

std::vector<std::string> Senders(const std::vector<Seen>& seen) {
    std::vector<std::string> out;
    for (const Seen& one : seen) {
        out.push_back(one.sender);
    }
    return out;
}

class RealMailToolsTest : public ::testing::Test {
protected:
    void TearDown() override {
        SetReadAheadThreads(-1);
        SetStoreLocation(std::nullopt);
    }
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

TEST_F(RealMailToolsTest, MessagesDeliveredByDovecotLda) {
    const std::optional<fs::path> lda = FindProgram("dovecot-lda", {"/usr/lib/dovecot", "/usr/libexec/dovecot"});
    const std::optional<fs::path> doveadm = FindProgram("doveadm", {"/usr/bin", "/usr/sbin"});
    if (!lda || !doveadm) {
        GTEST_SKIP() << "dovecot-lda or doveadm is not installed (Debian package dovecot-core)";
    }
    const MailUser user = TheMailUser();
    const fs::path home = Root() / "home";
    const fs::path log = Root() / "dovecot.log";
    fs::create_directories(home);
    WriteFile(log, "");
    ChownTree(home, user);
    ChownTree(log, user);
    const fs::path config = Root() / "dovecot.conf";
    WriteFile(config, "base_dir = " + (Root() / "run").string() + "\n" + "state_dir = " + (Root() / "state").string() +
                          "\n" + "log_path = " + log.string() + "\n" +
                          "mail_location = maildir:~/Maildir\n"
                          "ssl = no\n"
                          "protocols =\n"
                          "first_valid_uid = 1\n"
                          "lda_mailbox_autocreate = yes\n"
                          "userdb {\n  driver = static\n  args = uid=" +
                          std::to_string(user.uid) + " gid=" + std::to_string(user.gid) + " home=" + home.string() +
                          "\n}\n" + "passdb {\n  driver = static\n  args = nopassword=y\n}\n");
    const std::vector<std::string> env = {"HOME=" + home.string(), "USER=" + user.name, "PATH=/usr/bin:/bin", "TZ=UTC"};
    struct Delivery {
        const char* folder; // nullptr: the Inbox
        const char* name;
        const char* address;
        std::int64_t received;
    };
    const Delivery deliveries[] = {
        {nullptr, "Ann", "ann@example.org", 1700000300}, {"Sent", "Me", "me@example.org", 1700000100},
        {nullptr, "Bob", "bob@example.org", 1700000100}, {"Entwürfe", "Draft", "draft@example.org", 1700000000},
        {nullptr, "Cy", "cy@example.org", 1700000200},   {"Sent", "Me", "me@example.org", 1700000400},
        {nullptr, "Dee", "dee@example.org", 1700000400},
    };
    int n = 0;
    for (const Delivery& d : deliveries) {
        const fs::path input = Root() / ("message" + std::to_string(n++));
        WriteFile(input, MessageText(d.name, d.address, d.received, "delivery"));
        Command command{
            {lda->string(), "-c", config.string(), "-f", d.address, "-a", "me@example.org"}, env, user, input, log};
        if (d.folder != nullptr) {
            command.argv.insert(command.argv.end(), {"-m", d.folder});
        }
        ASSERT_EQ(RunCommand(command), 0) << ReadFile(log);
        // The unique names carry the delivery second; a second apart keeps the order of delivery.
        if (d.folder == nullptr || std::string_view(d.folder) == "Sent") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        }
    }
    // The client reads Cy's message (new/ to cur/) and deletes Dee's (flag T, not yet expunged).
    const auto doveadmFlags = [&](const std::string& flags, const std::string& search) {
        Command command{
            {doveadm->string(), "-c", config.string(), "flags", "add", flags, "mailbox", "INBOX"}, env, user, {}, log};
        std::istringstream words(search);
        for (std::string word; words >> word;) {
            command.argv.push_back(word);
        }
        return RunCommand(command);
    };
    ASSERT_EQ(doveadmFlags("\\Seen", "from cy@example.org"), 0) << ReadFile(log);
    ASSERT_EQ(doveadmFlags("\\Deleted", "from dee@example.org"), 0) << ReadFile(log);

    const fs::path maildir = home / "Maildir";
    const std::optional<MaildirLayout> layout = FindMaildirLayout(maildir);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->inbox, maildir);
    EXPECT_EQ(layout->sent, maildir / ".Sent");
    EXPECT_TRUE(fs::exists(maildir / ".Entw&APw-rfe")); // Dovecot's modified UTF-7 on disk

    const std::unique_ptr<Store> store = OpenMaildirStore(maildir);
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    const std::vector<Seen> sentRows = Walk(*sent);
    EXPECT_EQ(Senders(sentRows), (std::vector<std::string>{"Me <me@example.org>", "Me <me@example.org>"}));
    ASSERT_EQ(sentRows.size(), 2u);
    EXPECT_EQ(sentRows[0].time, Unix(1700000100));
    EXPECT_EQ(sentRows[1].time, Unix(1700000400));

    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Seen> inboxRows = Walk(*inbox);
    // In delivery order (the unique names' order), without Dee's deleted message.
    EXPECT_EQ(Senders(inboxRows),
              (std::vector<std::string>{"Ann <ann@example.org>", "Bob <bob@example.org>", "Cy <cy@example.org>"}));
    ASSERT_EQ(inboxRows.size(), 3u);
    EXPECT_EQ(inboxRows[0].time, Unix(1700000300)); // the Received: date, not the delivery second
    EXPECT_EQ(inboxRows[2].time, Unix(1700000200));

    // The client flags every message while a walk is under way: each is found under its new name.
    SetReadAheadThreads(0);
    std::vector<MaildirEntry> namesBefore;
    ASSERT_TRUE(ListMaildirFolder(maildir, namesBefore));
    ASSERT_EQ(namesBefore.size(), 3u);
    const std::unique_ptr<ContentsTable> table = inbox->GetContentsTable();
    ASSERT_NE(table, nullptr);
    std::uint32_t count = 0;
    ASSERT_TRUE(table->GetRowCount(count));
    ASSERT_EQ(count, 3u);
    std::vector<std::string> during;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<EntryId> rows;
        ASSERT_TRUE(table->QueryRows(1, rows));
        ASSERT_EQ(rows.size(), 1u);
        if (i == 0) {
            ASSERT_EQ(doveadmFlags("\\Flagged \\Seen", "all"), 0) << ReadFile(log);
        }
        const std::unique_ptr<Message> message = inbox->OpenEntry(rows[0]);
        ASSERT_NE(message, nullptr) << rows[0];
        Walked one;
        ReadSix(*message, one);
        during.push_back(one.senderAddress);
    }
    EXPECT_EQ(during, (std::vector<std::string>{"ann@example.org", "bob@example.org", "cy@example.org"}));
    std::vector<MaildirEntry> after;
    ASSERT_TRUE(ListMaildirFolder(maildir, after));
    ASSERT_EQ(after.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(after[i].name, namesBefore[i].name) << "not renamed during the walk";
    } // the files did move
}

TEST_F(RealMailToolsTest, MailboxFromDovecotImapSyncedByMbsync) {
    const std::optional<fs::path> dovecot = FindProgram("dovecot", {"/usr/sbin", "/usr/bin"});
    const std::optional<fs::path> mbsync = FindProgram("mbsync", {"/usr/bin", "/usr/local/bin"});
    if (!dovecot || !mbsync || !IsExecutable("/usr/lib/dovecot/imap")) {
        GTEST_SKIP() << "dovecot (dovecot-core, dovecot-imapd) or mbsync (isync) is not installed";
    }
    const MailUser user = TheMailUser();
    const int port = FreePort();
    ASSERT_GT(port, 0);

    // The server's mailbox, Maildir++: Inbox, a Sent folder with a Russian name, drafts with a German one
    // and a nested archive.
    const fs::path server = Root() / "server";
    const fs::path serverMaildir = server / "Maildir";
    const std::string sentName = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"; // Отправленные
    MakeMaildirFolder(serverMaildir);
    WriteFile(serverMaildir / "new" / "1700000001.a.server", MessageText("Ann", "ann@example.org", 1700000001, "one"));
    WriteFile(serverMaildir / "cur" / "1700000002.b.server:2,S",
              MessageText("Bob", "bob@example.org", 1700000002, "two"));
    WriteFile(serverMaildir / "cur" / "1700000003.c.server:2,ST",
              MessageText("Gone", "deleted@example.org", 1700000003, "deleted"));
    WriteFile(serverMaildir / "cur" / "1700000004.d.server:2,RS",
              MessageText("=?UTF-8?B?0JjQstCw0L0=?=", "ivan@example.ru", 1700000004, "four"));
    MakeMaildirFolder(serverMaildir / ("." + sentName));
    WriteFile(serverMaildir / ("." + sentName) / "cur" / "1700000010.e.server:2,S",
              MessageText("Me", "me@example.org", 1700000010, "sent one"));
    WriteFile(serverMaildir / ("." + sentName) / "cur" / "1700000011.f.server:2,S",
              MessageText("Me", "me@example.org", 1700000011, "sent two"));
    MakeMaildirFolder(serverMaildir / ".Entw&APw-rfe");
    WriteFile(serverMaildir / ".Entw&APw-rfe" / "cur" / "1700000020.g.server:2,D",
              MessageText("Draft", "draft@example.org", 1700000020, "draft"));
    MakeMaildirFolder(serverMaildir / ".Archiv.2023");
    WriteFile(serverMaildir / ".Archiv.2023" / "cur" / "1600000000.h.server:2,S",
              MessageText("Old", "old@example.org", 1600000000, "archived"));
    ChownTree(server, user);

    const fs::path log = Root() / "dovecot.log";
    const fs::path config = Root() / "dovecot.conf";
    const std::string internalUser = ::geteuid() == 0 ? "dovecot" : user.name;
    const std::string loginUser = ::geteuid() == 0 ? "dovenull" : user.name;
    // Without root, Dovecot's services and sockets belong to the user's own group.
    const group* ownGroup = ::getgrgid(::getegid());
    const std::string internalGroup =
        ::geteuid() == 0 ? "dovecot" : (ownGroup != nullptr ? ownGroup->gr_name : std::to_string(::getegid()));
    WriteFile(config,
              "base_dir = " + (Root() / "run").string() + "\n" + "state_dir = " + (Root() / "state").string() + "\n" +
                  "log_path = " + log.string() + "\n" + "instance_name = quillet-test-" + std::to_string(port) + "\n" +
                  "default_internal_user = " + internalUser + "\n" + "default_internal_group = " + internalGroup +
                  "\n" + "default_login_user = " + loginUser + "\n" +
                  "protocols = imap\n"
                  "listen = 127.0.0.1\n"
                  "ssl = no\n"
                  "disable_plaintext_auth = no\n"
                  "auth_mechanisms = plain login\n"
                  "first_valid_uid = 1\n"
                  "mail_location = maildir:~/Maildir\n"
                  // chroot needs root; the test's server does without
                  "service anvil {\n  chroot =\n}\n"
                  "service imap-login {\n  chroot =\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
                  std::to_string(port) +
                  "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n}\n"
                  "passdb {\n  driver = static\n  args = password=secret\n}\n"
                  "userdb {\n  driver = static\n  args = uid=" +
                  std::to_string(user.uid) + " gid=" + std::to_string(user.gid) + " home=" + server.string() + "\n}\n");
    const ServerProcess imapServer(Start(Command{{dovecot->string(), "-F", "-c", config.string()}, {}, {}, {}, log}));
    ASSERT_TRUE(testsupport::WaitForPorts({port}, std::chrono::seconds(15), [&] { return imapServer.Running(); }))
        << "Dovecot did not listen on port " << port << ":\n"
        << ReadFile(log);

    const fs::path local = Root() / "Mail";
    fs::create_directories(local);
    const fs::path rc = Root() / "mbsyncrc";
    WriteFile(rc, "IMAPAccount test\nHost 127.0.0.1\nPort " + std::to_string(port) +
                      "\nUser tester\nPass secret\nSSLType None\nAuthMechs LOGIN\n\n"
                      "IMAPStore remote\nAccount test\n\n"
                      "MaildirStore local\nPath " +
                      local.string() + "/\nInbox " + (local / "INBOX").string() +
                      "\nSubFolders Verbatim\n\n"
                      "Channel everything\nFar :remote:\nNear :local:\nPatterns *\nCreate Near\nSyncState *\n");
    const fs::path syncLog = Root() / "mbsync.log";
    const std::vector<std::string> clientEnv = {"HOME=" + Root().string(), "PATH=/usr/bin:/bin"};
    ASSERT_EQ(RunCommand(Command{{mbsync->string(), "-c", rc.string(), "-a"}, clientEnv, {}, {}, syncLog}), 0)
        << ReadFile(syncLog) << ReadFile(log);

    // What mbsync made: INBOX/ and the other folders beside it, named as the server names them.
    ASSERT_TRUE(IsMaildirFolder(local / "INBOX"));
    ASSERT_TRUE(IsMaildirFolder(local / sentName));
    ASSERT_TRUE(IsMaildirFolder(local / "Entw&APw-rfe"));
    ASSERT_TRUE(IsMaildirFolder(local / "Archiv" / "2023"));

    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation("maildir:" + local.string(), location, error)) << error;
    SetStoreLocation(location);
    const std::unique_ptr<Store> store = OpenStore();
    ASSERT_NE(store, nullptr);

    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    const std::vector<Seen> sentRows = Walk(*sent);
    EXPECT_EQ(Senders(sentRows), (std::vector<std::string>{"Me <me@example.org>", "Me <me@example.org>"}));
    ASSERT_EQ(sentRows.size(), 2u);
    // mbsync names the files by the time of the sync; the header's time is the one that counts.
    std::vector<FileTime> sentTimes = {sentRows[0].time.value_or(0), sentRows[1].time.value_or(0)};
    std::sort(sentTimes.begin(), sentTimes.end());
    EXPECT_EQ(sentTimes, (std::vector<FileTime>{Unix(1700000010), Unix(1700000011)}));

    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Seen> inboxRows = Walk(*inbox);
    std::vector<std::string> senders = Senders(inboxRows);
    std::sort(senders.begin(), senders.end());
    // The message deleted on the server arrives flagged T and is no row; drafts and archive are not walked.
    EXPECT_EQ(senders,
              (std::vector<std::string>{"Ann <ann@example.org>", "Bob <bob@example.org>", "Иван <ivan@example.ru>"}));

    // Another client marks Ann's message read on the server; the next sync renames the local file
    // (new/ to cur/, flag S). Every walk of the folder keeps its order.
    const std::vector<std::string> before = Senders(inboxRows);
    const std::optional<fs::path> doveadm = FindProgram("doveadm", {"/usr/bin", "/usr/sbin"});
    ASSERT_TRUE(doveadm.has_value());
    ASSERT_EQ(RunCommand(Command{{doveadm->string(), "-c", config.string(), "flags", "add", "-u", "tester", "\\Seen",
                                  "mailbox", "INBOX", "from", "ann@example.org"},
                                 {},
                                 {},
                                 {},
                                 log}),
              0)
        << ReadFile(log);
    ASSERT_EQ(RunCommand(Command{{mbsync->string(), "-c", rc.string(), "-a"}, clientEnv, {}, {}, syncLog}), 0)
        << ReadFile(syncLog);
    EXPECT_TRUE(fs::is_empty(local / "INBOX" / "new"));
    EXPECT_EQ(Senders(Walk(*store->OpenInbox())), before);
    EXPECT_TRUE(imapServer.Running()) << ReadFile(log);
}

} // namespace
