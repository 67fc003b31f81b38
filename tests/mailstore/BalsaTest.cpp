// SPDX-License-Identifier: GPL-3.0-or-later
// Balsa's ~/.balsa/config: its [mailbox-Inbox] and [mailbox-Sentbox] found by the client discovery
// (the store used last among the clients), the mailboxes read by their format; without the settings,
// Balsa's ~/mail with its sentbox found by the Sent names. The settings as Balsa 2.6.4 writes them at
// its first start.
#include "MailstoreTestSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/clients/BalsaConfig.h"
#include "mailstore/local/MaildirStore.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace mailstore;
using namespace mailtest;

namespace {

// The start of ~/.balsa/config as Balsa 2.6.4's first-start assistant writes it (HOME standing for the
// home folder), with the POP3 server it was given.
std::string FirstStartConfig(const fs::path& home) {
    std::string text = "[mailbox-1]\nServer=127.0.0.1\nAnonymous=false\nRememberPasswd=false\nNeedClientCert=false\n"
                       "Security=2\nCheck=true\nDelete=true\nDisableApop=false\nEnablePipe=false\nFilter=false\n"
                       "FilterCmd=procmail -f -\nType=LibBalsaMailboxPOP3\nName=127.0.0.1\n\n"
                       "[mailbox-Inbox]\nPath=HOME/mailbox\nType=LibBalsaMailboxMbox\nName=Inbox\n\n"
                       "[mailbox-Outbox]\nPath=HOME/mail/outbox\nType=LibBalsaMailboxMbox\nName=Outbox\n\n"
                       "[mailbox-Sentbox]\nPath=HOME/mail/sentbox\nType=LibBalsaMailboxMbox\nName=Sentbox\n\n"
                       "[mailbox-Draftbox]\nPath=HOME/mail/draftbox\nType=LibBalsaMailboxMbox\nName=Draftbox\n\n"
                       "[mailbox-Trash]\nPath=HOME/mail/trash\nType=LibBalsaMailboxMbox\nName=Trash\n\n"
                       "[Notifications]\nGtkUIManager=true\nLibBalsaAddressView=true\n\n"
                       "[address-book-1]\nPath=HOME/.balsa/addressbook.ldif\nType=LibBalsaAddressBookLdif\n"
                       "Name=Address Book\n\n"
                       "[identity]\nCurrentIdentity=Default Identity\n\n"
                       "[identity-Default Identity]\nFullName=Ann Balsa\nAddress=ann@example.org\n";
    for (std::size_t at = text.find("HOME"); at != std::string::npos; at = text.find("HOME", at)) {
        text.replace(at, 4, home.string());
        at += home.string().size();
    }
    return text;
}

std::string MboxMessage(const std::string& from, const std::string& date) {
    return "From " + from + " Mon Jan  4 10:00:00 2027\nFrom: " + from + "\nTo: someone@example.net\nDate: " + date +
           "\nSubject: s\n\nbody\n\n";
}

// Balsa's first-start files: the Inbox ~/mailbox and ~/mail/{outbox,sentbox,draftbox,trash}, all mbox.
void MakeBalsaHome(const fs::path& home) {
    WriteFile(home / ".balsa/config", FirstStartConfig(home));
    WriteFile(home / "mailbox", MboxMessage("one@example.net", "Mon, 4 Jan 2027 10:00:00 +0000") +
                                    MboxMessage("two@example.net", "Tue, 5 Jan 2027 10:00:00 +0000"));
    WriteFile(home / "mail/sentbox", MboxMessage("ann@example.org", "Wed, 6 Jan 2027 10:00:00 +0000"));
    for (const char* name : {"outbox", "draftbox", "trash"}) {
        WriteFile(home / "mail" / name, "");
    }
}

TEST(BalsaConfigTest, ReadsTheInboxAndSentboxGroups) {
    struct Case {
        const char* label;
        std::string text;
        std::string inbox; // "" none
        std::string sent;
        bool local;
    };
    const Case cases[] = {
        {"as Balsa writes it", FirstStartConfig("/home/ann"), "/home/ann/mailbox", "/home/ann/mail/sentbox", true},
        {"escaped spaces, CR LF",
         "[mailbox-Inbox]\r\nPath=\\s/home/ann/My\\sMail/in\\\\box\r\nType=LibBalsaMailboxMaildir\r\n"
         "[mailbox-Sentbox]\r\nType=LibBalsaMailboxMh\r\nPath=/home/ann/Mail/sent\r\n",
         " /home/ann/My Mail/in\\box", "/home/ann/Mail/sent", true},
        {"only the two groups count", "[mailbox-Outbox]\nPath=/home/ann/mail/outbox\n[mailbox-Inboxes]\nPath=/x\n", "",
         "", false},
        {"an IMAP Sentbox", "[mailbox-Sentbox]\nPath=Sent\nType=LibBalsaMailboxImap\nServer=imap.example.org\n", "",
         "Sent", false},
        {"garbage", std::string("\x00[mailbox-Inbox\nPath", 20), "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const BalsaConfig config = ParseBalsaConfig(c.text);
        EXPECT_EQ(config.inbox ? config.inbox->path : "", c.inbox);
        EXPECT_EQ(config.sentbox ? config.sentbox->path : "", c.sent);
        EXPECT_EQ(config.sentbox.has_value() && IsLocalBalsaMailbox(*config.sentbox), c.local);
    }
}

// Every mailbox group with its name, the local mail folder and the identities' addresses; which
// mailboxes a count of every folder leaves out.
TEST(BalsaConfigTest, EveryMailboxTheMailFolderAndTheIdentities) {
    const BalsaConfig config = ParseBalsaConfig(
        FirstStartConfig("/home/ann") +
        "\n[mailbox-4]\nPath=/home/ann/Projekte\nType=LibBalsaMailboxMaildir\nName=Projekte\n"
        "[Globals]\nMailDir=/home/ann/mail\n[identity-Work]\nAddress=ann@work.example\n[identity-Empty]\nFullName=x\n"
        "[mailbox-4]\nPath=/home/ann/Projekte2\nType=LibBalsaMailboxMh\nName=Projekte\n"
        "[mailbox-5]\nPath=/home/ann/old\nType=LibBalsaMailboxMbox\nName=Papierkorb\n");
    std::vector<std::string> groups;
    for (const BalsaMailbox& mailbox : config.mailboxes) {
        groups.push_back(mailbox.group + (IsLeftOutBalsaMailbox(mailbox) ? " (left out)" : ""));
    }
    EXPECT_EQ(groups, (std::vector<std::string>{"1", "Inbox", "Outbox (left out)", "Sentbox", "Draftbox (left out)",
                                                "Trash (left out)", "4", "5 (left out)"}));
    // A group given again replaces the first.
    EXPECT_EQ(config.mailboxes[6].path, "/home/ann/Projekte2");
    EXPECT_EQ(config.mailboxes[6].type, "LibBalsaMailboxMh");
    EXPECT_FALSE(IsLocalBalsaMailbox(config.mailboxes[0])); // the POP3 server
    EXPECT_EQ(config.localMailDir, "/home/ann/mail");
    EXPECT_EQ(config.identityAddresses, (std::vector<std::string>{"ann@example.org", "ann@work.example"}));
    EXPECT_EQ(config.inbox->name, "Inbox");
}

TEST(BalsaConfigTest, FirstStartLayoutIsFoundAsAClientStore) {
    TempDir dir;
    const fs::path home = dir.path();
    MakeBalsaHome(home);
    const Environment environment = FakeEnvironment({{"HOME", home.string()}});
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "balsa");
    EXPECT_EQ(found->inbox, home / "mailbox");
    EXPECT_EQ(found->sent, home / "mail/sentbox");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenInbox())),
              (std::vector<std::string>{"one@example.net", "two@example.net"}));
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenSentItems())), std::vector<std::string>{"ann@example.org"});

    // Beside another client, the one whose folders changed last wins.
    const auto now = fs::file_time_type::clock::now();
    WriteFile(home / ".claws-mail/folderlist.xml",
              "<?xml version=\"1.0\"?>\n<folderlist>\n<folder type=\"mh\" name=\"Mailbox\" path=\"Mail\">\n"
              "<folderitem type=\"inbox\" name=\"inbox\" path=\"inbox\"/>\n"
              "<folderitem type=\"outbox\" name=\"sent\" path=\"sent\"/>\n</folder>\n</folderlist>\n");
    WriteFile(home / "Mail/inbox/1", Mail("claws@example.net", "me@example.org", ""));
    fs::create_directories(home / "Mail/sent");
    for (const fs::path& path : {home / "Mail/inbox", home / "Mail/sent"}) {
        fs::last_write_time(path, now - std::chrono::hours(2));
    }
    fs::last_write_time(home / "mailbox", now - std::chrono::hours(1));
    EXPECT_EQ(FindDefaultStore(environment)->origin, "balsa");
    fs::last_write_time(home / "mailbox", now - std::chrono::hours(3));
    fs::last_write_time(home / "mail/sentbox", now - std::chrono::hours(3));
    EXPECT_EQ(FindDefaultStore(environment)->origin, "claws-mail");
}

// Without the settings (or with them unreadable), ~/mail is a folder of mbox files whose sentbox is
// the Sent folder by its name, and MAIL=~/mailbox the Inbox.
TEST(BalsaConfigTest, WithoutItsSettingsTheSentboxIsASentName) {
    TempDir dir;
    const fs::path home = dir.path();
    MakeBalsaHome(home);
    fs::remove(home / ".balsa/config");
    const Environment environment = FakeEnvironment({{"HOME", home.string()}, {"MAIL", (home / "mailbox").string()}});
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->inbox, home / "mailbox");
    EXPECT_EQ(found->sent, home / "mail/sentbox");
    EXPECT_GE(SentFolderRank("sentbox"), 0);
}

} // namespace
