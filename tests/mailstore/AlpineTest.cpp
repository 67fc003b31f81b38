// SPDX-License-Identifier: GPL-3.0-or-later
// alpine's folders: ~/.pinerc read for inbox-path, folder-collections and default-fcc; c-client's folder
// data message and deleted messages left out of every mbox store; the Sent file's monthly archives read
// as part of the Sent folder, in month order, and listed by the store; alpine's default layout without
// a .pinerc found by the ~/mail rule. Files as alpine 2.26 writes them.
#include "MailstoreTestSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/clients/PineConfig.h"
#include "mailstore/local/FolderPair.h"
#include "mailstore/local/MboxStore.h"

#include <gtest/gtest.h>

using namespace mailstore;
using namespace mailtest;

namespace {

// The message c-client writes at the top of every folder it creates.
std::string FolderData(long uidValidity) {
    return "From MAILER-DAEMON Mon Jan  4 15:56:03 2027\n"
           "Date: 04 Jan 2027 15:56:03 +0000\n"
           "From: Mail System Internal Data <MAILER-DAEMON@example.org>\n"
           "Subject: DON'T DELETE THIS MESSAGE -- FOLDER INTERNAL DATA\n"
           "Message-ID: <1799078163@example.org>\n"
           "X-IMAP: " +
           std::to_string(uidValidity) +
           " 0000000002\n"
           "Status: RO\n\n"
           "This text is part of the internal format of your mail folder, and is not\n"
           "a real message.  It is created automatically by the mail system software.\n"
           "If deleted, important folder data will be lost, and it will be re-created\n"
           "with the data reset to initial values.\n\n";
}

// A message as alpine keeps a sent copy: the status fields c-client adds after the header.
std::string SentCopy(const std::string& to, const std::string& date, int uid) {
    return "From nobody@example.org Mon Jan  4 15:55:59 2027 +0000\n"
           "Date: " +
           date + "\nFrom: Ann Alpine <nobody@example.org>\nTo: " + to + "\nSubject: test\nMessage-ID: <" +
           std::to_string(uid) +
           "@example.org>\nMIME-Version: 1.0\nContent-Type: text/plain; format=flowed; charset=US-ASCII\n"
           "Status: \nX-Status: \nX-Keywords:                   \nX-UID: " +
           std::to_string(uid) + "\n\nbody\n\n";
}

// A received message after alpine read it; `flags` the X-Status value (D: deleted, not expunged).
std::string Received(int n, const std::string& flags) {
    return "From sender" + std::to_string(n) + "@example.net Tue Nov 14 22:13:20 2023\n" +
           "Received: from mx.example.net by home.example.org; Tue, 14 Nov 2023 22:13:20 -0000\n"
           "From: Sender <sender" +
           std::to_string(n) +
           "@example.net>\nTo: ann@example.org\nSubject: s\nDate: Tue, 14 Nov 2023 22:12:20 -0000\n" +
           (n == 0 ? "X-IMAPbase: 1794736809 4\n" : "") + "Status: O\nX-Status: " + flags +
           "\nX-Keywords:                 \nX-UID: " + std::to_string(n + 1) + "\n\nbody\n\n";
}

std::vector<std::string> Recipients(const std::vector<Walked>& walked) {
    std::vector<std::string> out;
    for (const Walked& one : walked) {
        out.push_back(one.opened ? one.displayTo : "<not opened>");
    }
    return out;
}

TEST(PineConfigTest, ReadsTheFoldersItNames) {
    struct Case {
        const char* label;
        std::string text;
        std::string inbox; // as resolved for home /home/ann and spool /var/mail/ann; "" none
        std::string sent;
        std::string collection;
    };
    const Case cases[] = {
        {"nothing set: alpine's defaults", "personal-name=Ann\n", "/var/mail/ann", "/home/ann/mail/sent-mail",
         "/home/ann/mail"},
        {"empty values are the defaults", "inbox-path=\nfolder-collections=\ndefault-fcc=\n", "/var/mail/ann",
         "/home/ann/mail/sent-mail", "/home/ann/mail"},
        {"as alpine 2.26 writes its own settings",
         "personal-name=Ann Alpine\ninbox-path=/home/ann/incoming\n"
         "folder-collections=\"My folders\" /home/ann/alpmail/[]\ndefault-fcc=copies\n",
         "/home/ann/incoming", "/home/ann/alpmail/copies", "/home/ann/alpmail"},
        {"relative to the home folder, a nickname without quotes, a list continued",
         "inbox-path=Mailbox\nfolder-collections=Mail Mail/[],\n    News news/[]\ndefault-fcc==sent\n",
         "/home/ann/Mailbox", "/home/ann/Mail/sent", "/home/ann/Mail"},
        {"a collection without a nickname, a fcc in the home folder",
         "folder-collections=~/folders/[]\ndefault-fcc=~/outbox\n", "/var/mail/ann", "/home/ann/outbox",
         "/home/ann/folders"},
        {"inbox is the spool", "inbox-path=inbox\n", "/var/mail/ann", "/home/ann/mail/sent-mail", "/home/ann/mail"},
        {"a later line wins", "default-fcc=first\n# default-fcc=commented\ndefault-fcc=second\n", "/var/mail/ann",
         "/home/ann/mail/second", "/home/ann/mail"},
        {"folders on a server are none here",
         "inbox-path={imap.example.org/ssl/user=ann}INBOX\n"
         "folder-collections=\"Mail\" {imap.example.org/ssl}mail/[]\ndefault-fcc=sent-mail\n",
         "", "", ""},
        {"a server's collection but a local fcc",
         "folder-collections={imap.example.org}[]\ndefault-fcc=/home/ann/sent\n", "/var/mail/ann", "/home/ann/sent",
         ""},
        {"no copies kept", "default-fcc=\"\"\n", "/var/mail/ann", "", "/home/ann/mail"},
        {"CR LF line ends", "inbox-path=/home/ann/in\r\ndefault-fcc=out\r\n", "/home/ann/in", "/home/ann/mail/out",
         "/home/ann/mail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PineFolders folders = ResolvePineFolders(ParsePinerc(c.text), "/home/ann", "/var/mail/ann");
        EXPECT_EQ(folders.inbox, fs::path(c.inbox));
        EXPECT_EQ(folders.sent, fs::path(c.sent));
        EXPECT_EQ(folders.collection, fs::path(c.collection));
    }
}

// What a count of every folder takes from the file: every local folder collection, the folders of
// postponed messages and form letters (which it leaves out) as alpine resolves them, and the From
// field customized-hdrs gives.
TEST(PineConfigTest, CollectionsFoldersLeftOutAndTheFromHeader) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> collections;
        std::string postponed, formLetters; // "" none
        std::optional<std::string> from;
        std::vector<std::string> alternates = {};
    };
    const Case cases[] = {
        {"alpine's defaults", "", {"/home/ann/mail"}, "/home/ann/mail/postponed-msgs", "", std::nullopt},
        {"every collection on this machine, in order",
         "folder-collections=\"Mail\" mail/[], \"Server\" {imap.example.org}[],\n    Old ~/old/[]\n"
         "postponed-folder=Aufschub\nform-letter-folder=~/letters\n",
         {"/home/ann/mail", "/home/ann/old"},
         "/home/ann/mail/Aufschub",
         "/home/ann/letters",
         std::nullopt},
        {"postponed on a server",
         "postponed-folder={imap.example.org}Drafts\n",
         {"/home/ann/mail"},
         "",
         "",
         std::nullopt},
        {"the From field among others, quoted, a list continued",
         "customized-hdrs=X-Face: abc,\n    \"From: \\\"Pine, Ann\\\" <ann@pine.example>\",Reply-To: r@x\n",
         {"/home/ann/mail"},
         "/home/ann/mail/postponed-msgs",
         "",
         "\"Pine, Ann\" <ann@pine.example>"},
        {"a From field without a value is none; alt-addresses as written",
         "customized-hdrs=From:\nalt-addresses=ann@old.example, \"^ann@work\\\\.example$\"\n",
         {"/home/ann/mail"},
         "/home/ann/mail/postponed-msgs",
         "",
         std::nullopt,
         {"ann@old.example", "^ann@work\\.example$"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const PineConfig config = ParsePinerc(c.text);
        const PineFolders folders = ResolvePineFolders(config, "/home/ann", "/var/mail/ann");
        std::vector<std::string> collections;
        for (const fs::path& collection : folders.collections) {
            collections.push_back(collection.string());
        }
        EXPECT_EQ(collections, c.collections);
        EXPECT_EQ(folders.postponed, fs::path(c.postponed));
        EXPECT_EQ(folders.formLetters, fs::path(c.formLetters));
        EXPECT_EQ(PineFromHeader(config), c.from);
        EXPECT_EQ(config.altAddresses, c.alternates);
    }
    const PineConfig user = ParsePinerc("user-id=ann\nuser-domain=example.org\n");
    EXPECT_EQ(user.userId, "ann");
    EXPECT_EQ(user.userDomain, "example.org");
}

TEST(AlpineFoldersTest, FolderDataAndDeletedMessagesAreNotMail) {
    TempDir dir;
    // The folder data message, then mail; a deleted message not yet expunged; the same pseudo message
    // not at the top is mail (it never is in a real folder, but nothing real may ever be dropped).
    WriteFile(dir.path() / "sent-mail", FolderData(1794736815) +
                                            SentCopy("Bob <bob@example.net>", "Sun, 15 Nov 2026 10:00:13 +0000", 1) +
                                            SentCopy("carol@example.com", "Sun, 15 Nov 2026 10:01:13 +0000", 2));
    WriteFile(dir.path() / "inbox", Received(0, "") + Received(1, "D") + Received(2, "A") + Received(3, "FD"));
    const std::unique_ptr<Store> store = OpenMboxStore(dir.path() / "inbox", dir.path() / "sent-mail");
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(Recipients(WalkFolder(*sent)), (std::vector<std::string>{"Bob", "carol@example.com"}));
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)),
              (std::vector<std::string>{"sender0@example.net", "sender2@example.net"}));
    // Read through the same files as a pair of folders (mutt's and alpine's discovery) alike.
    const std::unique_ptr<Store> pair =
        OpenFolderPairStore(dir.path() / "inbox", dir.path() / "sent-mail", dir.path(), "mail folders");
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(WalkFolder(*pair->OpenSentItems()).size(), 2u);
    EXPECT_EQ(WalkFolder(*pair->OpenInbox()).size(), 2u);
}

TEST(AlpineFoldersTest, MonthlyArchivesArePartOfTheSentFolderInMonthOrder) {
    TempDir dir;
    const fs::path mail = dir.path() / "mail";
    // Renamed at the start of each month; a name of another form is not an archive.
    WriteFile(mail / "sent-mail-jan-2027",
              FolderData(3) + SentCopy("jan@example.com", "Sun, 10 Jan 2027 10:00:00 +0000", 1));
    WriteFile(mail / "sent-mail-nov-2026", FolderData(1) +
                                               SentCopy("nov1@example.com", "Sun, 15 Nov 2026 10:00:00 +0000", 1) +
                                               SentCopy("nov2@example.com", "Mon, 16 Nov 2026 10:00:00 +0000", 2));
    WriteFile(mail / "sent-mail-2026-12",
              FolderData(2) + SentCopy("dec@example.com", "Wed, 2 Dec 2026 10:00:00 +0000", 1));
    WriteFile(mail / "sent-mail-feb-2027", FolderData(4));
    WriteFile(mail / "sent-mail", FolderData(5) + SentCopy("now@example.com", "Mon, 1 Mar 2027 10:00:00 +0000", 1));
    WriteFile(mail / "sent-mail-backup", SentCopy("backup@example.com", "Mon, 1 Mar 2027 10:00:00 +0000", 1));
    WriteFile(mail / "sent-mail-may-2026.txt", SentCopy("notes@example.com", "Mon, 1 Mar 2027 10:00:00 +0000", 1));
    WriteFile(mail / "sent-mail-apr-2026", "not an mbox file\n");
    WriteFile(mail / "saved-messages", FolderData(6));
    WriteFile(dir.path() / "spool", Received(0, ""));
    const std::vector<fs::path> archives{mail / "sent-mail-nov-2026", mail / "sent-mail-2026-12",
                                         mail / "sent-mail-jan-2027", mail / "sent-mail-feb-2027"};
    EXPECT_EQ(FindSentArchives(mail / "sent-mail"), archives);
    EXPECT_EQ(FindSentArchives(mail / "saved-messages"), std::vector<fs::path>{});

    // alpine without a .pinerc of its own: ~/mail found by its sent-mail, the spool as the Inbox.
    const Environment environment =
        FakeEnvironment({{"HOME", dir.path().string()}, {"MAIL", (dir.path() / "spool").string()}});
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->sent, mail / "sent-mail");
    const std::vector<std::string> expected{"nov1@example.com", "nov2@example.com", "dec@example.com",
                                            "jan@example.com", "now@example.com"};
    for (const bool cache : {false, true, true}) {
        SCOPED_TRACE(cache ? "with the summary cache" : "without the summary cache");
        SetSummaryCacheEnabled(cache);
        const std::unique_ptr<Store> store = OpenFoundStore(*found);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->Info().sent, mail / "sent-mail");
        EXPECT_EQ(store->Info().sentArchives, archives);
        EXPECT_NE(DescribeStore(store->Info()).find("with its archives sent-mail-nov-2026, sent-mail-2026-12"),
                  std::string::npos);
        const std::unique_ptr<Folder> sent = store->OpenSentItems();
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(Recipients(WalkFolder(*sent)), expected);
        // A second walk of the same folder gives the same rows.
        EXPECT_EQ(Recipients(WalkFolder(*sent)), expected);
    }
    SetSummaryCacheEnabled(true);
    // An archive deleted after the store was opened leaves the others.
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    fs::remove(mail / "sent-mail-nov-2026");
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(Recipients(WalkFolder(*sent)),
              (std::vector<std::string>{"dec@example.com", "jan@example.com", "now@example.com"}));
}

TEST(AlpineFoldersTest, FoundThroughThePinerc) {
    TempDir dir;
    const fs::path home = dir.path();
    WriteFile(home / ".pinerc",
              "# Updated by Alpine 2.26\npersonal-name=Ann Alpine\ninbox-path=" + (home / "incoming").string() +
                  "\nfolder-collections=\"My folders\" " + (home / "alpmail").string() + "/[]\ndefault-fcc=copies\n");
    WriteFile(home / "incoming", Received(0, "") + Received(1, "D"));
    WriteFile(home / "alpmail/copies-nov-2026",
              FolderData(1) + SentCopy("nov@example.com", "Sun, 15 Nov 2026 10:00:00 +0000", 1));
    WriteFile(home / "alpmail/copies",
              FolderData(2) + SentCopy("jan@example.com", "Sun, 3 Jan 2027 10:00:00 +0000", 1));
    // The MAIL spool and a ~/mail of the defaults are there too: the settings come first.
    WriteFile(home / "spool", Received(5, ""));
    WriteFile(home / "mail/sent-mail", FolderData(3));
    const Environment environment = FakeEnvironment({{"HOME", home.string()}, {"MAIL", (home / "spool").string()}});
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, (home / ".pinerc").string());
    EXPECT_EQ(found->inbox, home / "incoming");
    EXPECT_EQ(found->sent, home / "alpmail/copies");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Info().sentArchives, std::vector<fs::path>{home / "alpmail/copies-nov-2026"});
    EXPECT_EQ(Recipients(WalkFolder(*store->OpenSentItems())),
              (std::vector<std::string>{"nov@example.com", "jan@example.com"}));
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenInbox())), std::vector<std::string>{"sender0@example.net"});
    const std::vector<std::string> places = DescribeDefaultSearch(environment);
    EXPECT_NE(std::find(places.begin(), places.end(),
                        "alpine's settings " + (home / ".pinerc").string() + ": Inbox " + (home / "incoming").string() +
                            " (mbox), Sent " + (home / "alpmail/copies").string() + " (mbox)"),
              places.end())
        << ::testing::PrintToString(places);

    // Folders kept on a server only: the settings lead to no store, and the rules after them look on.
    WriteFile(home / ".pinerc", "inbox-path={imap.example.org}INBOX\nfolder-collections={imap.example.org}[]\n");
    const std::optional<FoundStore> elsewhere = FindDefaultStore(environment);
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(elsewhere->sent, home / "mail/sent-mail");
}

} // namespace
