// SPDX-License-Identifier: GPL-3.0-or-later
// Claws Mail's and Sylpheed's folder list and accounts: which MH folders are the Inbox and the Sent
// folder of the default account, from the files the programs write, with the account settings that
// move the Sent folder elsewhere, several mailboxes, and files that are broken.
#include "ClawsFixtures.h"

#include "mailstore/clients/ClawsConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using namespace mailstore;
using namespace mailtest;

namespace mailstore {
void PrintTo(const ClawsLayout& layout, std::ostream* out) {
    *out << "{root \"" << layout.root << "\", inbox \"" << layout.inbox << "\", sent \"" << layout.sent << "\"}";
}
} // namespace mailstore

namespace {

// A folder item line as Claws Mail writes it, with the attributes that say nothing here left out.
std::string Item(std::string_view path, std::string_view type = {}, std::string_view inner = {}) {
    std::string line = "<folderitem threaded=\"1\" path=\"" + std::string(path) + "\" name=\"" +
                       std::string(path.substr(path.rfind('/') + 1)) + "\"" +
                       (type.empty() ? "" : " type=\"" + std::string(type) + "\"");
    return inner.empty() ? line + " />\n" : line + ">\n" + std::string(inner) + "</folderitem>\n";
}

std::string Mailbox(std::string_view type, std::string_view name, std::string_view path, std::string_view items) {
    return "<folder type=\"" + std::string(type) + "\" path=\"" + std::string(path) + "\" name=\"" + std::string(name) +
           "\">\n" + std::string(items) + "</folder>\n";
}

std::string FolderList(std::string_view mailboxes) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<folderlist config_version=\"4\">\n" + std::string(mailboxes) +
           "</folderlist>\n";
}

// Claws Mail marks the user's own folders type="normal".
const std::string kDefaultItems = Item("inbox", "inbox") + Item("sent", "outbox") + Item("Outgoing", "normal") +
                                  Item("lists", "normal", Item("lists/sent-copies", "normal")) + Item("trash", "trash");

TEST(ClawsConfigTest, InboxAndSentOfTheDefaultAccount) {
    struct Case {
        const char* what;
        std::string folderList;
        std::string accounts;
        std::optional<ClawsLayout> layout;
    };
    const std::string mailbox = FolderList(Mailbox("mh", "Mailbox", "Mail", kDefaultItems));
    const Case cases[] = {
        {"Claws Mail's first start", std::string(kClawsFolderList), ClawsAccountText(1, true),
         ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"Sylpheed's first start: inbox=inbox is a path in the first mailbox", std::string(kSylpheedFolderList),
         std::string(kSylpheedAccounts), ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"no account yet: the mailbox's own folders", std::string(kClawsFolderList), "",
         ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"the account's own Sent folder", mailbox, ClawsAccountText(1, true, "1", "#mh/Mailbox/Outgoing"),
         ClawsLayout{"Mail", "Mail/inbox", "Mail/Outgoing"}},
        {"a subfolder as the Sent folder", mailbox, ClawsAccountText(1, true, "1", "#mh/Mailbox/lists/sent-copies"),
         ClawsLayout{"Mail", "Mail/inbox", "Mail/lists/sent-copies"}},
        {"sent_folder without set_sent_folder does not count", mailbox,
         ClawsAccountText(1, true, "0", "#mh/Mailbox/Outgoing"), ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"a Sent folder on an IMAP server: the local one", mailbox, ClawsAccountText(1, true, "1", "#imap/office/Sent"),
         ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"a Sent folder the list does not hold: the default one", mailbox,
         ClawsAccountText(1, true, "1", "#mh/Mailbox/gone"), ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"a Sent folder of a mailbox the list does not hold", mailbox,
         ClawsAccountText(1, true, "1", "#mh/Other/Outgoing"), ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"the account marked default, not the first", mailbox,
         ClawsAccountText(1, false, "1", "#mh/Mailbox/trash") + ClawsAccountText(2, true, "1", "#mh/Mailbox/Outgoing"),
         ClawsLayout{"Mail", "Mail/inbox", "Mail/Outgoing"}},
        {"no account marked default: the first", mailbox,
         ClawsAccountText(1, false, "1", "#mh/Mailbox/Outgoing") + ClawsAccountText(2, false, "1", "#mh/Mailbox/trash"),
         ClawsLayout{"Mail", "Mail/inbox", "Mail/Outgoing"}},
        {"an absolute mailbox path", FolderList(Mailbox("mh", "Mailbox", "/srv/mail/ann", kDefaultItems)),
         ClawsAccountText(1, true), ClawsLayout{"/srv/mail/ann", "/srv/mail/ann/inbox", "/srv/mail/ann/sent"}},
        {"the account's Inbox in a second mailbox, the Sent folder of the first",
         FolderList(Mailbox("imap", "office", "", Item("INBOX", "inbox") + Item("Sent", "outbox")) +
                    Mailbox("mh", "Mailbox", "Mail", kDefaultItems) +
                    Mailbox("mh", "Archive 2020", "old/Mail", Item("inbox", "inbox") + Item("sent", "outbox"))),
         ClawsAccountText(1, true, "0", "", "#mh/Archive 2020/inbox"),
         ClawsLayout{"old/Mail", "old/Mail/inbox", "Mail/sent"}},
        {"an IMAP account's Inbox: the local one",
         FolderList(Mailbox("imap", "office", "", Item("INBOX", "inbox")) +
                    Mailbox("mh", "Mailbox", "Mail", kDefaultItems)),
         ClawsAccountText(1, true, "0", "", "#imap/office/INBOX"), ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"a mailbox without a Sent folder", FolderList(Mailbox("mh", "Mailbox", "Mail", Item("inbox", "inbox"))),
         ClawsAccountText(1, true), ClawsLayout{"Mail", "Mail/inbox", ""}},
        {"IMAP mailboxes only", FolderList(Mailbox("imap", "office", "", Item("INBOX", "inbox"))),
         ClawsAccountText(1, true), std::nullopt},
        {"an account's Inbox need not have the Inbox role",
         FolderList(Mailbox("mh", "Mailbox", "Mail", Item("sent", "outbox") + Item("inbox"))),
         ClawsAccountText(1, true), ClawsLayout{"Mail", "Mail/inbox", "Mail/sent"}},
        {"no account and no folder with the Inbox role",
         FolderList(Mailbox("mh", "Mailbox", "Mail", Item("sent", "outbox") + Item("inbox"))), "", std::nullopt},
        {"an MH mailbox without a path", FolderList(Mailbox("mh", "Mailbox", "", kDefaultItems)),
         ClawsAccountText(1, true), std::nullopt},
        {"folder items outside a mailbox", FolderList(Item("inbox", "inbox")), "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::optional<std::vector<ClawsMailbox>> mailboxes = ParseClawsFolderList(c.folderList, error);
        ASSERT_TRUE(mailboxes.has_value()) << error;
        EXPECT_EQ(ResolveClawsLayout(*mailboxes, ParseClawsAccounts(c.accounts)), c.layout);
    }
}

TEST(ClawsConfigTest, FolderListAsWritten) {
    std::string error;
    const std::optional<std::vector<ClawsMailbox>> claws = ParseClawsFolderList(kClawsFolderList, error);
    ASSERT_TRUE(claws.has_value()) << error;
    EXPECT_EQ(
        *claws,
        (std::vector<ClawsMailbox>{
            {"mh",
             "Mailbox",
             "Mail",
             {{"sent", "outbox"}, {"queue", "queue"}, {"trash", "trash"}, {"inbox", "inbox"}, {"draft", "draft"}}}}));
    // Entities in names and paths are decoded; subfolders keep their whole path.
    const std::optional<std::vector<ClawsMailbox>> escaped = ParseClawsFolderList(
        FolderList(Mailbox("mh", "Mail &amp; more", "M&#228;il", Item("inbox", "inbox", Item("inbox/a&lt;b")))), error);
    ASSERT_TRUE(escaped.has_value()) << error;
    EXPECT_EQ(*escaped, (std::vector<ClawsMailbox>{
                            {"mh", "Mail & more", "M\xC3\xA4il", {{"inbox", "inbox"}, {"inbox/a<b", ""}}}}));
}

// The folders a count of every folder reads: roles first, then names where there is no role, and
// everything beneath a folder left out.
TEST(ClawsConfigTest, MailFoldersByRoleElseByName) {
    struct Case {
        const char* what;
        std::string items;
        std::vector<std::string> spam;
        std::vector<std::string> read;
    };
    const Case cases[] = {
        {"Claws Mail's first start: the Inbox and the Sent folder (type outbox)", "", {}, {"sent", "inbox"}},
        {"roles under names no list knows",
         Item("pending", "queue") + Item("Rubbish", "trash") + Item("wip", "draft") + Item("Verdacht", "junk"),
         {},
         {}},
        {"a folder beneath the Trash goes with it, whatever its own type",
         Item("Rubbish", "trash", Item("Rubbish/kept", "normal", Item("Rubbish/kept/deeper", "normal"))),
         {},
         {}},
        {"names where there is no role, with or without type=\"normal\"",
         Item("Drafts", "normal") + Item("Papierkorb") + Item("queue", "normal") + Item("Work") +
             Item("Archive", "normal", Item("Archive/2023", "normal") + Item("Archive/Trash", "normal")),
         {},
         {"Work", "Archive", "Archive/2023"}},
        {"a role over a name: the user's Sent folder called Drafts, an Inbox called Junk",
         Item("Drafts", "outbox") + Item("Junk", "inbox"),
         {},
         {"Drafts", "Junk"}},
        {"the spam plugin's folder, by its identifier in this mailbox only",
         Item("Unwanted", "normal", Item("Unwanted/old")) + Item("Other"),
         {"#mh/Mailbox/Unwanted", "#mh/Elsewhere/Other"},
         {"Other"}},
        {"a subfolder whose path only starts like a left-out one",
         Item("trash", "trash") + Item("trashy", "normal"),
         {},
         {"trashy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        const std::optional<std::vector<ClawsMailbox>> mailboxes =
            c.items.empty() ? ParseClawsFolderList(kClawsFolderList, error)
                            : ParseClawsFolderList(FolderList(Mailbox("mh", "Mailbox", "Mail", c.items)), error);
        ASSERT_TRUE(mailboxes.has_value()) << error;
        std::vector<std::string> read;
        for (const ClawsFolder& folder : ClawsMailFolders(mailboxes->front(), c.spam)) {
            EXPECT_EQ(folder.path, "Mail/" + folder.name);
            read.push_back(folder.name);
        }
        EXPECT_EQ(read, c.read);
    }
}

TEST(ClawsConfigTest, SpamFoldersOfThePlugins) {
    EXPECT_EQ(ParseClawsSpamFolders("[Common]\nsave_folder=#mh/Mailbox/not-spam\n\n[Bogofilter]\r\nprocess_emails=1\r\n"
                                    "save_folder=#mh/Mailbox/Spam\r\n[SpamAssassin]\nsave_folder=\n[Bsfilter]\n"
                                    "save_folder=#mh/Mailbox/Bs\n[AttachWarner]\nsave_folder=#mh/Mailbox/no\n"),
              (std::vector<std::string>{"#mh/Mailbox/Spam", "#mh/Mailbox/Bs"}));
    EXPECT_TRUE(ParseClawsSpamFolders("").empty());
}

TEST(ClawsConfigTest, BrokenFolderListsAreRefusedWithOneLine) {
    const std::string cut(kClawsFolderList.substr(0, kClawsFolderList.size() / 2));
    const std::string cases[] = {
        cut,
        "",
        "not xml at all",
        std::string(kSylpheedFolderList) + "<folderlist>",
        "<folderlist><folder type=\"mh\" path=\"Mail\" name=\"\xff\xfe\"></folder></folderlist>",
        "<folderlist><folder type=\"mh\" path=\"Mail\"></folderitem></folderlist>",
        std::string("<folderlist>\0</folderlist>", 25),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        std::string error;
        EXPECT_EQ(ParseClawsFolderList(text, error), std::nullopt);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(ClawsConfigTest, AccountsLineByLine) {
    // CRLF line ends, keys before any section, comments and junk lines are passed over; a later key of
    // one section wins as the programs read it.
    const std::vector<ClawsAccount> accounts =
        ParseClawsAccounts("is_default=1\r\n[Account: 1]\r\nset_sent_folder=1\r\nsent_folder=#mh/Mailbox/x\r\n"
                           "address=Me@Home.example \r\nset_draft_folder=1\r\ndraft_folder=#mh/Mailbox/wip\r\n"
                           "set_queue_folder=0\r\nqueue_folder=#mh/Mailbox/not-set\r\ntrash_folder=#mh/Mailbox/bin\r\n"
                           "set_trash_folder=1\r\nset_sent_folder_x=1\r\n"
                           "no equals sign\r\n=\r\n[Account: 2\r\nis_default=1\r\ninbox=#mh/Mailbox/in\r\n"
                           "[Account: 7]\r\nis_default=yes\r\nsent_folder=a=b\r\nsent_folder=c\r\n");
    // An account's own drafts, queue and trash folders count where their set_ key is on, in either order.
    EXPECT_EQ(
        accounts,
        (std::vector<ClawsAccount>{
            {true, "#mh/Mailbox/in", true, "#mh/Mailbox/x", "Me@Home.example", {"#mh/Mailbox/wip", "#mh/Mailbox/bin"}},
            {false, "", false, "c", "", {}}}));
    EXPECT_TRUE(ParseClawsAccounts("").empty());
    EXPECT_TRUE(ParseClawsAccounts("[Account: 1").empty());
}

} // namespace
