// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the default store: the order MAILDIR, ~/Maildir, the mail clients' stores (the default
// Thunderbird profile: classic, snap, flatpak; KMail) the most recently used first, MAIL; Thunderbird
// profiles with mbox and maildir accounts, IMAP accounts known by their summaries, their Sent folders;
// broken settings files; and OpenStore over the process environment, found afresh at every call.
#include "ClawsFixtures.h"
#include "MailstoreTestSupport.h"

#include "mailstore/StoreCandidates.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/clients/ThunderbirdProfile.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"
#include "mailstore/local/MhProfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

using namespace mailstore;
using namespace mailtest;
using namespace std::string_literals;

namespace {

std::string MboxMessage(std::string_view from, std::string_view extra = {}) {
    return "From - Tue Nov 14 22:13:20 2023\n" + std::string(extra) + "From: " + std::string(from) +
           "\nTo: me@example.org\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nbody\n\n";
}

// A Thunderbird data folder with one profile, "p.default", registered in profiles.ini.
fs::path MakeThunderbird(const fs::path& dataDir, const std::string& prefs) {
    const fs::path profile = dataDir / "p.default";
    WriteFile(dataDir / "profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\nDefault=1\n\n"
                                        "[General]\nStartWithLastProfile=1\nVersion=2\n");
    WriteFile(profile / "prefs.js", "// Mozilla User Preferences\n" + prefs);
    return profile;
}

// prefs.js of one Local Folders account with its identity.
std::string LocalFoldersPrefs(std::string_view extra = {}) {
    return "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
           "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
           "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
           "user_pref(\"mail.account.account1.server\", \"server1\");\n"
           "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
           "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
           "user_pref(\"mail.server.server1.type\", \"none\");\n"
           "user_pref(\"mail.server.server1.userName\", \"nobody\");\n" +
           std::string(extra);
}

// Hours before one moment fixed for the whole test program, so that paths set alike are alike.
void SetHoursAgo(const fs::path& path, int hours) {
    static const fs::file_time_type now = fs::file_time_type::clock::now();
    fs::last_write_time(path, now - std::chrono::hours(hours));
}

// ---- Thunderbird profiles ---------------------------------------------------------------------------

// An IMAP account without offline copies has summaries and no messages: its folders are found by
// their summaries and read from them.
TEST(ThunderbirdSummaryDiscoveryTest, ImapAccountWithSummariesOnly) {
    TempDir dir;
    const fs::path profile = MakeThunderbird(dir.path(), testsupport::ImapAccountPrefs());
    const fs::path server = profile / "ImapMail/imap.example.org";
    WriteFile(server / "INBOX.msf",
              MsfText({{1, "Ann <ann@example.org>", "Me <me@example.org>", 1700000000, 1700000100, 1}}));
    WriteFile(server / "Sent.msf",
              MsfText({{1, "Me <me@example.org>", "=?UTF-8?Q?Zo=C3=AB?= <zoe@example.org>, Bob <bob@example.org>",
                        1700000200, 0, 1},
                       {2, "Me <me@example.org>", "Cy <cy@example.org>", 1700000300, 0, 1}}));
    const std::optional<FoundStore> found = FindThunderbirdStore(profile);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->inbox, server / "INBOX");
    EXPECT_EQ(found->sent, server / "Sent");
    EXPECT_TRUE(found->summaries);
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    const std::vector<Walked> sentRows = WalkFolder(*sent);
    ASSERT_EQ(sentRows.size(), 2u);
    EXPECT_EQ(sentRows[0].displayTo, "Zoë; Bob");
    EXPECT_EQ(sentRows[0].senderName, "Me");
    EXPECT_EQ(sentRows[0].time, Unix(1700000200));
    EXPECT_EQ(sentRows[1].displayTo, "Cy");
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Walked> inboxRows = WalkFolder(*inbox);
    ASSERT_EQ(inboxRows.size(), 1u);
    EXPECT_EQ(inboxRows[0].senderAddress, "ann@example.org");
    EXPECT_EQ(inboxRows[0].time, Unix(1700000100)); // the received date, not the Date

    // Without any Inbox, summary or file, the account is no store; without a Sent summary it has no Sent.
    fs::remove(server / "Sent.msf");
    const std::optional<FoundStore> noSent = FindThunderbirdStore(profile);
    ASSERT_TRUE(noSent.has_value());
    EXPECT_TRUE(noSent->sent.empty());
    fs::remove(server / "INBOX.msf");
    EXPECT_EQ(FindThunderbirdStore(profile), std::nullopt);
}

// Every folder of such an account: the Inbox and Sent folder are read whatever flags their summaries
// hold (their summaries are not read for them), and so are the folders beneath them; another folder
// flagged Junk or Trash is left out with what lies beneath it.
TEST(ThunderbirdSummaryDiscoveryTest, EveryFolderReadsTheInboxAndSentWhateverTheirFlags) {
    TempDir dir;
    const fs::path profile = MakeThunderbird(dir.path(), testsupport::ImapAccountPrefs());
    const fs::path server = profile / "ImapMail/imap.example.org";
    const auto flagged = [](const std::string& from, const char* flags) {
        std::string text = MsfText({{1, from, "Me <me@example.org>", 1700000000, 0, 1}});
        const std::string infoRow = "[1(^A1^80)]";
        return text.replace(text.find(infoRow), infoRow.size(), "[1(^A1^80)(^88=" + std::string(flags) + ")]");
    };
    WriteFile(server / "INBOX.msf", flagged("Ann <ann@example.org>", "40001000"));
    WriteFile(server / "INBOX.sbd/Projects.msf", flagged("Bob <bob@example.org>", "0"));
    WriteFile(server / "Sent.msf", flagged("Me <me@example.org>", "100"));
    WriteFile(server / "Sent.sbd/2024.msf", flagged("Me <me@example.org>", "0"));
    WriteFile(server / "Spam.msf", flagged("Cy <cy@example.org>", "40000000"));
    WriteFile(server / "Spam.sbd/Kept.msf", flagged("Dee <dee@example.org>", "0"));
    const std::optional<FoundStore> found = FindThunderbirdStore(profile);
    ASSERT_TRUE(found.has_value());
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> names;
    for (const FolderEntry& folder : folders) {
        names.push_back(folder.name + (folder.sent ? " (sent)" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sent (sent)", "Inbox", "INBOX/Projects", "Sent/2024"}));
}

// Among the mail clients' stores the one used last wins, by the modification times of its Inbox and
// Sent folders; a Thunderbird folder's summary counts as the folder.
TEST(ThunderbirdSummaryDiscoveryTest, MostRecentlyUsedClientStoreWins) {
    TempDir home;
    const fs::path& h = home.path();
    const fs::path classic =
        MakeThunderbird(h / ".thunderbird", testsupport::ImapAccountPrefs()) / "ImapMail/imap.example.org";
    const fs::path snap =
        MakeThunderbird(h / "snap/thunderbird/common/.thunderbird", LocalFoldersPrefs()) / "Mail/Local Folders";
    const fs::path kmail = h / ".local/share/local-mail";
    WriteFile(classic / "INBOX.msf", MsfText({{1, "a@x", "me@x", 1700000000, 0, 1}}));
    WriteFile(classic / "Sent.msf", MsfText({{1, "me@x", "b@x", 1700000000, 0, 1}}));
    WriteFile(snap / "Inbox", MboxMessage("a@x"));
    WriteFile(snap / "Sent", MboxMessage("b@x"));
    MakeMaildirFolder(kmail / "inbox");
    MakeMaildirFolder(kmail / "sent-mail");
    for (const fs::path& p :
         {classic / "INBOX.msf", classic / "Sent.msf", snap / "Inbox", snap / "Sent", kmail / "inbox",
          kmail / "inbox/cur", kmail / "inbox/new", kmail / "inbox/tmp", kmail / "sent-mail", kmail / "sent-mail/cur",
          kmail / "sent-mail/new", kmail / "sent-mail/tmp"}) {
        SetHoursAgo(p, 10);
    }
    const Environment environment = FakeEnvironment({{"HOME", h.string()}});
    EXPECT_EQ(FindClientStores(environment, h).size(), 3u);

    struct Step {
        const char* what;
        fs::path touched;
        int hoursAgo;
        std::string origin;
        fs::path inbox;
    };
    const Step steps[] = {
        {"all alike: the first of the list", {}, 0, "thunderbird", classic / "INBOX"},
        {"mail sent with the snap Thunderbird", snap / "Sent", 5, "thunderbird", snap / "Inbox"},
        {"mail delivered into KMail's inbox", kmail / "inbox/new", 4, "kmail", kmail},
        {"the classic Thunderbird synced its Sent summary", classic / "Sent.msf", 3, "thunderbird", classic / "INBOX"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.touched.empty()) {
            SetHoursAgo(step.touched, step.hoursAgo);
        }
        const std::optional<FoundStore> found = FindDefaultStore(environment);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->origin, step.origin);
        EXPECT_EQ(found->inbox, step.inbox);
    }

    // KMail's folders follow XDG_DATA_HOME; a Maildir in ~/Maildir still comes before every client.
    const fs::path elsewhere = h / "data/local-mail";
    MakeMaildirFolder(elsewhere / "inbox");
    const std::vector<FoundStore> moved =
        FindClientStores(FakeEnvironment({{"HOME", h.string()}, {"XDG_DATA_HOME", (h / "data").string()}}), h);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved.back().inbox, elsewhere);
    MakeMaildirFolder(h / "Maildir");
    EXPECT_EQ(FindDefaultStore(environment)->origin, "~/Maildir");
}

class ThunderbirdTest : public ::testing::Test {
protected:
    TempDir m_dir;
    const fs::path& Root() const { return m_dir.path(); }
};

TEST_F(ThunderbirdTest, DefaultProfileFollowsInstallsThenDefaultFlagThenTheOnlyProfile) {
    struct Case {
        const char* label;
        const char* profilesIni;
        const char* installsIni; // nullptr: none
        std::vector<std::string> dirs;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"installs.ini wins",
         "[Profile0]\nPath=a\nDefault=1\n[Profile1]\nPath=b\n",
         "[ABCD]\nDefault=b\nLocked=1\n",
         {"a", "b"},
         "b"},
        {"Install section of profiles.ini",
         "[InstallABCD]\nDefault=b\n[Profile0]\nPath=a\nDefault=1\n[Profile1]\nPath=b\n",
         nullptr,
         {"a", "b"},
         "b"},
        {"an install's missing profile is passed over",
         "[Profile0]\nPath=a\nDefault=1\n[Profile1]\nPath=b\n",
         "[ABCD]\nDefault=gone\n",
         {"a", "b"},
         "a"},
        {"Default=1", "[Profile0]\nPath=a\n[Profile1]\nPath=b\nDefault=1\n", nullptr, {"a", "b"}, "b"},
        {"the only profile", "[Profile0]\nPath=a\n", nullptr, {"a"}, "a"},
        {"two profiles, none marked", "[Profile0]\nPath=a\n[Profile1]\nPath=b\n", nullptr, {"a", "b"}, std::nullopt},
        {"absolute path",
         "[Profile0]\nIsRelative=0\nPath=@ROOT@/elsewhere\nDefault=1\n",
         nullptr,
         {"elsewhere"},
         "elsewhere"},
        {"no profiles.ini", nullptr, nullptr, {"a"}, std::nullopt},
        {"garbage", "\x01\x02[[[\n=\n\xFF", nullptr, {"a"}, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path root = Root() / ("case" + std::to_string(n++));
        const fs::path dataDir = root / ".thunderbird";
        fs::create_directories(dataDir);
        for (const std::string& dir : c.dirs) {
            fs::create_directories((dir == "elsewhere" ? root : dataDir) / dir);
        }
        if (c.profilesIni != nullptr) {
            std::string text = c.profilesIni;
            if (const std::size_t at = text.find("@ROOT@"); at != std::string::npos) {
                text.replace(at, 6, root.string());
            }
            WriteFile(dataDir / "profiles.ini", text);
        }
        if (c.installsIni != nullptr) {
            WriteFile(dataDir / "installs.ini", c.installsIni);
        }
        const std::optional<fs::path> found = FindDefaultProfile(dataDir);
        if (!c.expected) {
            EXPECT_EQ(found, std::nullopt);
        } else {
            EXPECT_EQ(found, (*c.expected == "elsewhere" ? root : dataDir) / *c.expected);
        }
    }
}

TEST_F(ThunderbirdTest, MboxAccountWithSentFromTheIdentity) {
    struct Case {
        const char* label;
        std::string prefs;
        std::vector<std::string> files; // mbox files made under the profile
        std::string inbox;
        std::string sent; // "" none
    };
    const std::string imapPrefs =
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account2\");\n"
        "user_pref(\"mail.account.account2.identities\", \"id2,id3\");\n"
        "user_pref(\"mail.account.account2.server\", \"server2\");\n"
        "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]ImapMail/imap.example.org\");\n"
        "user_pref(\"mail.server.server2.hostname\", \"imap.example.org\");\n"
        "user_pref(\"mail.server.server2.type\", \"imap\");\n"
        "user_pref(\"mail.server.server2.userName\", \"me\");\n"
        "user_pref(\"mail.identity.id3.fcc_folder\", \"imap://me@imap.example.org/Wrong\");\n";
    const Case cases[] = {
        {"Local Folders, no fcc_folder",
         LocalFoldersPrefs(),
         {"Mail/Local Folders/Inbox", "Mail/Local Folders/Sent"},
         "Mail/Local Folders/Inbox",
         "Mail/Local Folders/Sent"},
        {"fcc_folder names another folder",
         LocalFoldersPrefs(
             "user_pref(\"mail.identity.id1.fcc_folder\", \"mailbox://nobody@Local%20Folders/Gesendet\");\n"),
         {"Mail/Local Folders/Inbox", "Mail/Local Folders/Sent", "Mail/Local Folders/Gesendet"},
         "Mail/Local Folders/Inbox",
         "Mail/Local Folders/Gesendet"},
        {"no Sent file", LocalFoldersPrefs(), {"Mail/Local Folders/Inbox"}, "Mail/Local Folders/Inbox", ""},
        {"IMAP subfolder of INBOX",
         imapPrefs + "user_pref(\"mail.identity.id2.fcc_folder\", \"imap://me@imap.example.org/INBOX/Sent\");\n",
         {"ImapMail/imap.example.org/INBOX", "ImapMail/imap.example.org/INBOX.sbd/Sent",
          "ImapMail/imap.example.org/Sent"},
         "ImapMail/imap.example.org/INBOX",
         "ImapMail/imap.example.org/INBOX.sbd/Sent"},
        {"Sent kept in Local Folders",
         imapPrefs + "user_pref(\"mail.identity.id2.fcc_folder\", \"mailbox://nobody@Local%20Folders/Sent\");\n" +
             "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
             "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
             "user_pref(\"mail.server.server1.userName\", \"nobody\");\n",
         {"ImapMail/imap.example.org/INBOX", "ImapMail/imap.example.org/Sent", "Mail/Local Folders/Sent"},
         "ImapMail/imap.example.org/INBOX",
         "Mail/Local Folders/Sent"},
        {"no default account: the first of the list",
         "user_pref(\"mail.accountmanager.accounts\", \"account9, account1\");\n"
         "user_pref(\"mail.account.account9.server\", \"server9\");\n"
         "user_pref(\"mail.server.server9.directory-rel\", \"[ProfD]Mail/pop.example.org\");\n",
         {"Mail/pop.example.org/Inbox"},
         "Mail/pop.example.org/Inbox",
         ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path profile = MakeThunderbird(Root() / ("case" + std::to_string(n++)), c.prefs);
        for (const std::string& file : c.files) {
            WriteFile(profile / file, MboxMessage(fs::path(file).filename().string() + "@example.org"));
        }
        const std::optional<FoundStore> found = FindThunderbirdStore(profile);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->kind, FoundStore::Kind::MboxFiles);
        EXPECT_EQ(found->inbox, profile / c.inbox);
        EXPECT_EQ(found->sent, c.sent.empty() ? fs::path() : profile / c.sent);
    }
}

TEST_F(ThunderbirdTest, OpensAnMboxProfileAndWalksItsFolders) {
    const fs::path profile = MakeThunderbird(Root(), LocalFoldersPrefs());
    WriteFile(profile / "Mail/Local Folders/Inbox",
              MboxMessage("one@example.org") + MboxMessage("expunged@example.org", "X-Mozilla-Status: 0009\n") +
                  MboxMessage("two@example.org", "X-Mozilla-Status: 0001\n"));
    WriteFile(profile / "Mail/Local Folders/Sent", MboxMessage("me@example.org"));
    const std::optional<FoundStore> found = FindThunderbirdStore(profile);
    ASSERT_TRUE(found.has_value());
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*sent)), std::vector<std::string>{"me@example.org"});
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), (std::vector<std::string>{"one@example.org", "two@example.org"}));
}

// An account whose mail folder lies outside the profile folder (an absolute "directory", as
// Thunderbird writes it for a folder moved elsewhere) is the profile's: the name the store setting
// keeps for it is the profile, which opens the same account with its folders.
TEST_F(ThunderbirdTest, AMailFolderOutsideTheProfileIsNamedByTheProfile) {
    const fs::path local = Root() / "elsewhere/Local Folders";
    const fs::path profile =
        MakeThunderbird(Root() / "thunderbird", "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                                                "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
                                                "user_pref(\"mail.account.account1.identities\", \"id1\");\n"
                                                "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                                                "user_pref(\"mail.identity.id1.useremail\", \"me@example.org\");\n"
                                                "user_pref(\"mail.server.server1.directory\", \"" +
                                                    local.string() +
                                                    "\");\n"
                                                    "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
                                                    "user_pref(\"mail.server.server1.type\", \"none\");\n");
    WriteFile(local / "Inbox", MboxMessage("in@example.org"));
    WriteFile(local / "Sent", MboxMessage("me@example.org"));
    WriteFile(local / "Archives", MboxMessage("kept@example.org"));
    const std::optional<FoundStore> found = FindThunderbirdStore(profile);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->inbox, local / "Inbox");
    const std::optional<StoreLocation> named = LocationOfFoundStore(*found);
    ASSERT_EQ(named, StoreLocation(StoreLocation::Kind::Thunderbird, profile));
    const std::unique_ptr<Store> store = OpenStoreAt(*named);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Info().inbox, local / "Inbox");
    EXPECT_EQ(store->Info().sent, local / "Sent");
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> names;
    for (const FolderEntry& folder : folders) {
        names.push_back(folder.name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "Archives"), names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(store->OwnAddresses(), std::vector<std::string>{"me@example.org"});
}

TEST_F(ThunderbirdTest, MaildirStoreAccount) {
    const fs::path profile = MakeThunderbird(
        Root(), LocalFoldersPrefs(
                    "user_pref(\"mail.server.server1.storeContractID\", \"@mozilla.org/msgstore/maildirstore;1\");\n"
                    "user_pref(\"mail.identity.id1.fcc_folder\", \"mailbox://nobody@Local%20Folders/Sent\");\n"));
    const fs::path local = profile / "Mail/Local Folders";
    MakeMaildirFolder(local / "Inbox");
    MakeMaildirFolder(local / "Sent");
    // Thunderbird's maildir files carry no info part.
    WriteFile(local / "Inbox/cur/1700000000123", Mail("in@example.org", "me@example.org", ""));
    WriteFile(local / "Sent/cur/1700000000456", Mail("me@example.org", "you@example.org", ""));
    const std::optional<FoundStore> found = FindThunderbirdStore(profile);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind, FoundStore::Kind::MaildirFolders);
    EXPECT_EQ(found->inbox, local / "Inbox");
    EXPECT_EQ(found->sent, local / "Sent");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Walked> walked = WalkFolder(*inbox);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].senderAddress, "in@example.org");
    // Milliseconds where a maildir name has seconds: still the right day.
    EXPECT_EQ(walked[0].time, Unix(1700000000));
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*sent)), std::vector<std::string>{"me@example.org"});
}

// A POP3 account deferred to Local Folders (the "Global Inbox" of the account wizard) delivers into
// Local Folders/Inbox and leaves its own Inbox empty: the deferral is followed to its end, and the Sent
// folder is still the identity's. Prefs as Thunderbird 153 writes them for such an account.
TEST_F(ThunderbirdTest, DeferredPop3AccountReadsTheInboxItIsDeferredTo) {
    const std::string popPrefs = "user_pref(\"mail.accountmanager.accounts\", \"account2,account1\");\n"
                                 "user_pref(\"mail.accountmanager.defaultaccount\", \"account2\");\n"
                                 "user_pref(\"mail.accountmanager.localfoldersserver\", \"server1\");\n"
                                 "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                                 "user_pref(\"mail.account.account2.identities\", \"id2\");\n"
                                 "user_pref(\"mail.account.account2.server\", \"server2\");\n"
                                 "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                                 "user_pref(\"mail.server.server1.hostname\", \"Local Folders\");\n"
                                 "user_pref(\"mail.server.server1.type\", \"none\");\n"
                                 "user_pref(\"mail.server.server1.userName\", \"nobody\");\n"
                                 "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]Mail/pop.example.org\");\n"
                                 "user_pref(\"mail.server.server2.hostname\", \"pop.example.org\");\n"
                                 "user_pref(\"mail.server.server2.type\", \"pop3\");\n"
                                 "user_pref(\"mail.server.server2.userName\", \"me\");\n";
    const std::string toLocal = "user_pref(\"mail.server.server2.deferred_to_account\", \"account1\");\n";
    const std::string fccLocal =
        "user_pref(\"mail.identity.id2.fcc_folder\", \"mailbox://nobody@Local%20Folders/Sent\");\n";
    const std::string fccOwn = "user_pref(\"mail.identity.id2.fcc_folder\", \"mailbox://me@pop.example.org/Sent\");\n";
    // A third account, itself deferred to Local Folders, that the default account is deferred to.
    const std::string viaThird = "user_pref(\"mail.account.account3.server\", \"server3\");\n"
                                 "user_pref(\"mail.server.server3.directory-rel\", \"[ProfD]Mail/pop2.example.org\");\n"
                                 "user_pref(\"mail.server.server3.deferred_to_account\", \"account1\");\n"
                                 "user_pref(\"mail.server.server2.deferred_to_account\", \"account3\");\n";
    struct Case {
        const char* label;
        std::string prefs;
        std::string inbox; // "" nothing found
        std::string sent;
        std::string error; // a part of the error
    };
    const Case cases[] = {
        {"deferred to Local Folders, Sent there", popPrefs + toLocal + fccLocal, "Mail/Local Folders/Inbox",
         "Mail/Local Folders/Sent", ""},
        {"deferred, Sent in the account's own folder", popPrefs + toLocal + fccOwn, "Mail/Local Folders/Inbox",
         "Mail/pop.example.org/Sent", ""},
        {"deferred through a second deferred account", popPrefs + viaThird + fccLocal, "Mail/Local Folders/Inbox",
         "Mail/Local Folders/Sent", ""},
        {"not deferred: its own Inbox", popPrefs + fccOwn, "Mail/pop.example.org/Inbox", "Mail/pop.example.org/Sent",
         ""},
        {"deferred to an account that does not exist",
         popPrefs + fccLocal + "user_pref(\"mail.server.server2.deferred_to_account\", \"account9\");\n", "", "",
         "mail.server.server2.deferred_to_account names the account \"account9\", which does not exist"},
        {"deferred back and forth",
         popPrefs + fccLocal + toLocal + "user_pref(\"mail.server.server1.deferred_to_account\", \"account2\");\n", "",
         "", "mail.server.server1.deferred_to_account names the account \"account2\""},
        {"deferred to itself",
         popPrefs + fccLocal + "user_pref(\"mail.server.server2.deferred_to_account\", \"account2\");\n", "", "",
         "mail.server.server2.deferred_to_account"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path profile = MakeThunderbird(Root() / ("case" + std::to_string(n++)), c.prefs);
        std::string local;
        for (int i = 0; i < 18; ++i) {
            local += MboxMessage("sender" + std::to_string(i) + "@example.org");
        }
        WriteFile(profile / "Mail/Local Folders/Inbox", local);
        WriteFile(profile / "Mail/Local Folders/Sent", MboxMessage("me@example.org"));
        WriteFile(profile / "Mail/pop.example.org/Inbox", "");
        WriteFile(profile / "Mail/pop.example.org/Sent", MboxMessage("me@pop.example.org"));
        WriteFile(profile / "Mail/pop2.example.org/Inbox", "");
        std::string error;
        const std::optional<FoundStore> found = FindThunderbirdStore(profile, &error);
        if (c.inbox.empty()) {
            EXPECT_EQ(found, std::nullopt);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // Named with --store, the store cannot be opened, and the reason names the pref.
            ASSERT_FALSE(TakeStoreProblem().has_value());
            EXPECT_EQ(OpenStoreAt(StoreLocation{StoreLocation::Kind::Thunderbird, profile}), nullptr);
            const std::optional<StoreProblem> problem = TakeStoreProblem();
            ASSERT_TRUE(problem.has_value());
            EXPECT_NE(problem->message.find(c.error), std::string::npos) << problem->message;
            continue;
        }
        ASSERT_TRUE(found.has_value()) << error;
        EXPECT_EQ(error, "");
        EXPECT_EQ(found->inbox, profile / c.inbox);
        EXPECT_EQ(found->sent, profile / c.sent);
        const std::unique_ptr<Store> store = OpenFoundStore(*found);
        ASSERT_NE(store, nullptr);
        const std::unique_ptr<Folder> inbox = store->OpenInbox();
        ASSERT_NE(inbox, nullptr);
        EXPECT_EQ(WalkFolder(*inbox).size(), c.inbox == "Mail/Local Folders/Inbox" ? 18u : 0u);
    }
    // Found by the discovery, a profile whose deferral loops names it among the places looked at.
    TempDir home;
    MakeThunderbird(home.path() / ".thunderbird", popPrefs + fccLocal + toLocal +
                                                      "user_pref(\"mail.server.server1.deferred_to_account\", "
                                                      "\"account2\");\n");
    Environment environment{[&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") {
            return home.path().string();
        }
        return std::nullopt;
    }};
    const std::vector<std::string> places = DescribeDefaultSearch(environment);
    EXPECT_TRUE(std::any_of(places.begin(), places.end(), [](const std::string& place) {
        return place.find("deferred_to_account") != std::string::npos;
    })) << ::testing::PrintToString(places);
}

TEST_F(ThunderbirdTest, BrokenOrIncompletePrefsFindNothing) {
    const std::string cases[] = {
        "",
        "\x00\x01\x02\xFF garbage((("s,
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\"",     // cut off
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n", // no server
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
        "user_pref(\"mail.account.account1.server\", \"server1\");\n", // no folder
        "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"
        "user_pref(\"mail.account.account1.server\", \"server1\");\n"
        "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Gone\");\n", // no Inbox there
        std::string(200000, '\\'),
    };
    int n = 0;
    for (const std::string& prefs : cases) {
        SCOPED_TRACE(n);
        const fs::path profile = MakeThunderbird(Root() / ("case" + std::to_string(n++)), prefs);
        EXPECT_EQ(FindThunderbirdStore(profile), std::nullopt);
    }
    EXPECT_EQ(FindThunderbirdStore(Root() / "no-such-profile"), std::nullopt);
}

// ---- the discovery order ----------------------------------------------------------------------------

enum Part : unsigned {
    kMaildirEnv = 1,       // MAILDIR names a Maildir
    kMaildirEnvBad = 2,    // MAILDIR names something else
    kHomeMaildir = 4,      // ~/Maildir is a Maildir
    kHomeMaildirEmpty = 8, // ~/Maildir is an empty folder
    kTbClassic = 16,
    kTbSnap = 32,
    kTbFlatpak = 64,
    kTbBroken = 128, // ~/.thunderbird with a default profile whose prefs.js is garbage
    kMailMbox = 256,
    kMailMaildir = 512,
};

TEST(StoreDiscoveryTest, FirstMatchOfTheOrderWins) {
    struct Case {
        unsigned parts;
        std::optional<std::string> origin; // nothing: no store
        std::string inbox;                 // relative to the fake home
        std::string sent;
    };
    const Case cases[] = {
        {kMaildirEnv | kHomeMaildir | kTbClassic | kMailMbox, "MAILDIR", "env-maildir", "env-maildir/.Sent"},
        {kMaildirEnvBad | kHomeMaildir | kTbClassic, "~/Maildir", "Maildir", "Maildir/.Sent"},
        {kHomeMaildir | kTbClassic | kMailMbox, "~/Maildir", "Maildir", "Maildir/.Sent"},
        {kHomeMaildirEmpty | kTbClassic | kTbSnap | kMailMbox, "thunderbird",
         ".thunderbird/p.default/Mail/Local Folders/Inbox", ".thunderbird/p.default/Mail/Local Folders/Sent"},
        {kTbSnap | kTbFlatpak, "thunderbird", "snap/thunderbird/common/.thunderbird/p.default/Mail/Local Folders/Inbox",
         "snap/thunderbird/common/.thunderbird/p.default/Mail/Local Folders/Sent"},
        {kTbFlatpak | kMailMbox, "thunderbird",
         ".var/app/org.mozilla.Thunderbird/.thunderbird/p.default/Mail/Local Folders/Inbox",
         ".var/app/org.mozilla.Thunderbird/.thunderbird/p.default/Mail/Local Folders/Sent"},
        {kTbBroken | kTbSnap, "thunderbird", "snap/thunderbird/common/.thunderbird/p.default/Mail/Local Folders/Inbox",
         "snap/thunderbird/common/.thunderbird/p.default/Mail/Local Folders/Sent"},
        {kHomeMaildirEmpty | kTbBroken | kMailMbox, "MAIL", "spool/me", ""},
        {kMailMaildir, "MAIL", "mailbox", ""},
        {kMaildirEnvBad | kHomeMaildirEmpty | kTbBroken, std::nullopt, "", ""},
        {0, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parts);
        TempDir home;
        const fs::path& h = home.path();
        std::map<std::string, std::string> variables{{"HOME", h.string()}};
        const auto makeMaildir = [](const fs::path& root) {
            MakeMaildirFolder(root);
            MakeMaildirFolder(root / ".Sent");
        };
        // Of several clients' stores the most recently used wins: here the classic profile was used
        // last, then the snap one, then the flatpak one.
        const auto makeTb = [](const fs::path& dataDir, int hoursAgo) {
            const fs::path profile = MakeThunderbird(dataDir, LocalFoldersPrefs());
            WriteFile(profile / "Mail/Local Folders/Inbox", MboxMessage("a@x"));
            WriteFile(profile / "Mail/Local Folders/Sent", MboxMessage("b@x"));
            SetHoursAgo(profile / "Mail/Local Folders/Inbox", hoursAgo);
            SetHoursAgo(profile / "Mail/Local Folders/Sent", hoursAgo);
        };
        if (c.parts & kMaildirEnv) {
            makeMaildir(h / "env-maildir");
            variables["MAILDIR"] = (h / "env-maildir").string();
        }
        if (c.parts & kMaildirEnvBad) {
            fs::create_directories(h / "not-a-maildir");
            variables["MAILDIR"] = (h / "not-a-maildir").string();
        }
        if (c.parts & kHomeMaildir) {
            makeMaildir(h / "Maildir");
        }
        if (c.parts & kHomeMaildirEmpty) {
            fs::create_directories(h / "Maildir");
        }
        if (c.parts & kTbClassic) {
            makeTb(h / ".thunderbird", 1);
        }
        if (c.parts & kTbSnap) {
            makeTb(h / "snap/thunderbird/common/.thunderbird", 2);
        }
        if (c.parts & kTbFlatpak) {
            makeTb(h / ".var/app/org.mozilla.Thunderbird/.thunderbird", 3);
        }
        if (c.parts & kTbBroken) {
            MakeThunderbird(h / ".thunderbird", "\x01\x02 not javascript");
        }
        if (c.parts & kMailMbox) {
            WriteFile(h / "spool/me", MboxMessage("spool@x"));
            variables["MAIL"] = (h / "spool/me").string();
        }
        if (c.parts & kMailMaildir) {
            MakeMaildirFolder(h / "mailbox");
            MakeMaildirFolder(h / "mailbox/.Sent"); // MAIL is a mailbox: no Sent folder however it looks
            variables["MAIL"] = (h / "mailbox").string();
        }
        const std::optional<FoundStore> found = FindDefaultStore(FakeEnvironment(variables));
        if (!c.origin) {
            EXPECT_EQ(found, std::nullopt);
            EXPECT_EQ(OpenDefaultStore(FakeEnvironment(variables)), nullptr);
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->origin, *c.origin);
        if (found->kind == FoundStore::Kind::MaildirRoot) {
            const std::optional<MaildirLayout> layout = FindMaildirLayout(found->inbox);
            ASSERT_TRUE(layout.has_value());
            EXPECT_EQ(layout->inbox, h / c.inbox);
            EXPECT_EQ(layout->sent, h / c.sent);
        } else {
            EXPECT_EQ(found->inbox, h / c.inbox);
            EXPECT_EQ(found->sent, c.sent.empty() ? fs::path() : h / c.sent);
        }
        const std::unique_ptr<Store> store = OpenDefaultStore(FakeEnvironment(variables));
        ASSERT_NE(store, nullptr);
        EXPECT_NE(store->OpenInbox(), nullptr);
        EXPECT_EQ(store->OpenSentItems() != nullptr, !c.sent.empty());
        // The store tells what it found, as the user is told it.
        EXPECT_EQ(store->Info().origin, *c.origin);
        EXPECT_EQ(store->Info().inbox, h / c.inbox);
        EXPECT_EQ(store->Info().sent, c.sent.empty() ? fs::path() : h / c.sent);
    }
}

TEST(StoreDiscoveryTest, SaysWhereItLookedAndWhatAStoreFound) {
    EXPECT_EQ(DescribeDefaultSearch(FakeEnvironment({{"HOME", "/home/ann"}, {"MAIL", "/var/mail/ann"}})),
              (std::vector<std::string>{
                  "MAILDIR (not set)", "~/Maildir (/home/ann/Maildir)",
                  "the default Thunderbird profile in /home/ann/.thunderbird, "
                  "/home/ann/snap/thunderbird/common/.thunderbird, "
                  "/home/ann/.var/app/org.mozilla.Thunderbird/.thunderbird",
                  "KMail's local folders in /home/ann/.local/share/local-mail",
                  "Evolution's accounts in /home/ann/.config/evolution/sources",
                  "Geary's accounts in /home/ann/.local/share/geary",
                  "Claws Mail's folder list in /home/ann/.claws-mail/folderlist.xml",
                  "Sylpheed's folder list in /home/ann/.sylpheed-2.0/folderlist.xml",
                  "Balsa's settings in /home/ann/.balsa/config",
                  "neomutt's and mutt's configuration: none of /home/ann/.config/neomutt/neomuttrc, "
                  "/home/ann/.config/neomutt/muttrc, /home/ann/.config/mutt/neomuttrc, /home/ann/.config/mutt/muttrc, "
                  "/home/ann/.neomutt/neomuttrc, /home/ann/.neomutt/muttrc, /home/ann/.mutt/neomuttrc, "
                  "/home/ann/.mutt/muttrc, /home/ann/.neomuttrc, /home/ann/.muttrc",
                  "alpine's settings /home/ann/.pinerc (none)", "nmh's profile /home/ann/.mh_profile",
                  "folders of mbox files in /home/ann/mail, /home/ann/Mail", "MH folders in /home/ann/Mail",
                  "Dovecot sdbox or mdbox stores in /home/ann/dbox, /home/ann/mdbox, /home/ann/sdbox",
                  "MAIL (/var/mail/ann): no such file"}));

    // A KMail user whose mail is all in Akonadi is told that it is not read.
    TempDir kmail;
    fs::create_directories(kmail.path() / ".local/share/akonadi/db_data");
    const Environment akonadiOnly = FakeEnvironment({{"HOME", kmail.path().string()}});
    const std::string akonadiLine = "KMail's IMAP mail in Akonadi's database (" +
                                    (kmail.path() / ".local/share/akonadi").string() +
                                    "): not read; KMail's local folders are";
    std::vector<std::string> places = DescribeDefaultSearch(akonadiOnly);
    EXPECT_NE(std::find(places.begin(), places.end(), akonadiLine), places.end()) << ::testing::PrintToString(places);
    MakeMaildirFolder(kmail.path() / ".local/share/local-mail/inbox");
    places = DescribeDefaultSearch(akonadiOnly);
    EXPECT_EQ(std::find(places.begin(), places.end(), akonadiLine), places.end());

    TempDir dir;
    MakeMaildirFolder(dir.path() / "Maildir");
    std::unique_ptr<Store> store = OpenStoreAt(StoreLocation{StoreLocation::Kind::Maildir, dir.path() / "Maildir", {}});
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(DescribeStore(store->Info()), "Maildir " + (dir.path() / "Maildir").string() +
                                                ": no Sent folder found, Inbox " + (dir.path() / "Maildir").string());
    MakeMaildirFolder(dir.path() / "Maildir/.Sent Items");
    store = OpenStoreAt(StoreLocation{StoreLocation::Kind::Maildir, dir.path() / "Maildir", {}});
    store->SetOrigin("MAILDIR");
    EXPECT_EQ(DescribeStore(store->Info()),
              "Maildir " + (dir.path() / "Maildir").string() + " (MAILDIR): Sent folder " +
                  (dir.path() / "Maildir/.Sent Items").string() + ", Inbox " + (dir.path() / "Maildir").string());

    WriteFile(dir.path() / "in.mbox", MboxMessage("a@x"));
    store = OpenStoreAt(StoreLocation{StoreLocation::Kind::Mbox, dir.path() / "in.mbox", dir.path() / "missing"});
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Info().kind, "mbox");
    EXPECT_EQ(store->Info().inbox, dir.path() / "in.mbox");
    EXPECT_EQ(store->Info().sent, fs::path());
}

// OpenStore reads the real environment, and finds the store again at every call.
TEST(OpenStoreTest, FollowsTheEnvironmentAndTheSetLocation) {
    TempDir home;
    const fs::path& h = home.path();
    const ScopedEnv homeEnv("HOME", h.string());
    const ScopedEnv maildirEnv("MAILDIR", std::nullopt);
    const ScopedEnv mailEnv("MAIL", (h / "spool").string());
    SetStoreLocation(std::nullopt);

    EXPECT_EQ(OpenStore(), nullptr); // nothing there yet

    WriteFile(h / "spool", MboxMessage("spool@x"));
    std::unique_ptr<Store> store = OpenStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->OpenSentItems(), nullptr); // MAIL has an Inbox only
    std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), std::vector<std::string>{"spool@x"});

    MakeMaildirFolder(h / "Maildir");
    WriteFile(h / "Maildir/new/1700000000.a", Mail("maildir@x", "me@x", ""));
    store = OpenStore();
    ASSERT_NE(store, nullptr);
    inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), std::vector<std::string>{"maildir@x"});

    // A named store comes before the default one; clearing it brings the default back.
    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation("mbox:" + (h / "spool").string(), location, error)) << error;
    SetStoreLocation(location);
    store = OpenStore();
    ASSERT_NE(store, nullptr);
    inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), std::vector<std::string>{"spool@x"});

    ASSERT_TRUE(ParseStoreLocation("maildir:" + (h / "nowhere").string(), location, error));
    SetStoreLocation(location);
    EXPECT_EQ(OpenStore(), nullptr); // a named store that is not there is not replaced by the default

    const fs::path profile = MakeThunderbird(h / "tb", LocalFoldersPrefs());
    WriteFile(profile / "Mail/Local Folders/Inbox", MboxMessage("tb@x"));
    for (const fs::path& named : {profile, h / "tb"}) { // the profile, or the data folder holding it
        ASSERT_TRUE(ParseStoreLocation("thunderbird:" + named.string(), location, error));
        SetStoreLocation(location);
        store = OpenStore();
        ASSERT_NE(store, nullptr) << named;
        inbox = store->OpenInbox();
        ASSERT_NE(inbox, nullptr);
        EXPECT_EQ(SenderAddresses(WalkFolder(*inbox)), std::vector<std::string>{"tb@x"});
    }

    SetStoreLocation(std::nullopt);
    fs::remove_all(h / "Maildir");
    fs::remove(h / "spool");
    EXPECT_EQ(OpenStore(), nullptr);
}

// The desktop program opens its store through OpenStore too: the setting file comes before the
// discovery, and the set location (--store) before the setting.
TEST(OpenStoreTest, TheSettingFileComesBeforeTheDiscoveryAndAfterTheSetLocation) {
    TempDir home;
    const fs::path& h = home.path();
    const ScopedEnv homeEnv("HOME", h.string());
    const ScopedEnv maildirEnv("MAILDIR", std::nullopt);
    const ScopedEnv mailEnv("MAIL", std::nullopt);
    const ScopedEnv configEnv("XDG_CONFIG_HOME", (h / "config").string());
    SetStoreLocation(std::nullopt);
    MakeMaildirFolder(h / "Maildir");
    WriteFile(h / "Maildir/new/1700000000.a", Mail("maildir@x", "me@x", ""));
    WriteFile(h / "elsewhere/inbox", MboxMessage("setting@x"));
    const auto inboxSenders = [] {
        const std::unique_ptr<Store> store = OpenStore();
        std::unique_ptr<Folder> inbox = store ? store->OpenInbox() : nullptr;
        return inbox ? SenderAddresses(WalkFolder(*inbox)) : std::vector<std::string>{"<none>"};
    };
    EXPECT_EQ(inboxSenders(), std::vector<std::string>{"maildir@x"});
    WriteFile(h / "config/quillet/store", "mbox:" + (h / "elsewhere/inbox").string() + "\n");
    EXPECT_EQ(inboxSenders(), std::vector<std::string>{"setting@x"});
    EXPECT_EQ(ChooseStore(SystemEnvironment()).origin, (h / "config/quillet/store").string());

    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation("maildir:" + (h / "Maildir").string(), location, error));
    SetStoreLocation(location);
    EXPECT_EQ(inboxSenders(), std::vector<std::string>{"maildir@x"});
    SetStoreLocation(std::nullopt);

    // A setting that cannot be used reads nothing, and says why.
    WriteFile(h / "config/quillet/store", "elsewhere/inbox\n");
    EXPECT_EQ(inboxSenders(), std::vector<std::string>{"<none>"});
    const StoreChoice choice = ChooseStore(SystemEnvironment());
    EXPECT_NE(DescribeChoice(choice).find("the store setting cannot be used"), std::string::npos);
}

// What the desktop reads on its window's thread before a run: the named store only. A store the
// discovery would find is not looked for, and a setting that cannot be used names nothing.
TEST(OpenStoreTest, TheNamedLocationIsTheSetOneElseTheSettingsAndNeverADiscoveredOne) {
    TempDir home;
    const fs::path& h = home.path();
    MakeMaildirFolder(h / "Maildir");
    std::vector<std::string> asked;
    const Environment environment{[&](const char* name) -> std::optional<std::string> {
        asked.emplace_back(name);
        if (std::string_view(name) == "HOME") {
            return h.string();
        }
        if (std::string_view(name) == "MAILDIR") {
            return (h / "Maildir").string();
        }
        return std::nullopt;
    }};
    SetStoreLocation(std::nullopt);
    SetImapAccountOverrides({});
    EXPECT_EQ(NamedStoreLocation(environment), std::nullopt);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "MAILDIR"), 0);
    ASSERT_NE(ChooseStore(environment).found, std::nullopt); // the discovery would have found the Maildir

    WriteFile(h / ".config/quillet/store", "imap://me@imap.example.org\nca-file = /etc/ca.pem\n");
    ImapAccountOverrides overrides;
    overrides.passwordCommand = "pass mail";
    SetImapAccountOverrides(overrides);
    std::optional<StoreLocation> named = NamedStoreLocation(environment);
    ASSERT_NE(named, std::nullopt);
    EXPECT_EQ(named, ChooseStore(environment).location);
    EXPECT_EQ(named->imap.host, "imap.example.org");
    EXPECT_EQ(named->imap.caFile, "/etc/ca.pem");
    EXPECT_EQ(named->imap.passwordCommand, "pass mail"); // the options of the command line still override
    SetImapAccountOverrides({});

    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation("maildir:" + (h / "Maildir").string(), location, error));
    SetStoreLocation(location);
    EXPECT_EQ(NamedStoreLocation(environment), location);
    SetStoreLocation(std::nullopt);

    WriteFile(h / ".config/quillet/store", "imap://me@imap.example.org\nunknown = 1\n");
    EXPECT_EQ(NamedStoreLocation(environment), std::nullopt);
    EXPECT_NE(ChooseStore(environment).problem, "");
}

// Folders of mbox files as Dovecot and mutt keep them: which file is the Inbox and which the Sent folder.
TEST(MboxTreeTest, InboxAndSentFileByName) {
    const std::string russian = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-"; // Отправленные
    struct Case {
        const char* what;
        std::vector<std::string> files;   // mbox files in the folder
        std::vector<std::string> others;  // other files ("name/" a folder)
        bool spool;                       // a MAIL spool is given
        std::optional<std::string> inbox; // nothing: no store
        std::string sent;
    };
    const Case cases[] = {
        {"Sent before sent-mail before a localised name",
         {"inbox", russian, "sent-mail", "Sent"},
         {},
         false,
         "inbox",
         "Sent"},
        {"mutt's sent-mail", {"inbox", "sent-mail", "Drafts"}, {}, false, "inbox", "sent-mail"},
        {"Dovecot's modified UTF-7 name with a comma", {"inbox", russian, "Drafts"}, {}, false, "inbox", russian},
        {"INBOX and a German name", {"INBOX", "Gesendet"}, {}, false, "INBOX", "Gesendet"},
        {"the Inbox is the spool", {"Sent Messages"}, {}, true, "<spool>", "Sent Messages"},
        {"no Inbox at all", {"Sent"}, {}, false, std::nullopt, ""},
        {"a Sent folder of folders and a Sent file beside it",
         {"inbox", "Sent Items"},
         {"Sent/"},
         false,
         "inbox",
         "Sent Items"},
        {"a Sent file that is no mbox", {"inbox"}, {"Sent"}, false, "inbox", ""},
        {"Dovecot's index and a lock file", {"inbox"}, {".imap/", "Sent.lock", ".subscriptions"}, false, "inbox", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path tree = dir.path() / "mail";
        fs::create_directories(tree);
        for (const std::string& name : c.files) {
            WriteFile(tree / name, MboxMessage("x@y"));
        }
        for (const std::string& name : c.others) {
            if (name.ends_with("/")) {
                fs::create_directories(tree / name);
            } else {
                WriteFile(tree / name, "not an mbox\n");
            }
        }
        const fs::path spool = dir.path() / "spool";
        WriteFile(spool, MboxMessage("spool@y"));
        const std::optional<MboxTreeLayout> layout = FindMboxTreeLayout(tree, c.spool ? spool : fs::path());
        ASSERT_EQ(layout.has_value(), c.inbox.has_value());
        if (!layout) {
            continue;
        }
        EXPECT_EQ(layout->inbox, *c.inbox == "<spool>" ? spool : tree / *c.inbox);
        EXPECT_EQ(layout->sent, c.sent.empty() ? fs::path() : tree / c.sent);
    }
}

TEST(MboxTreeTest, FoundInTheHomeFolderAndNamedByMboxDir) {
    TempDir home;
    const fs::path& h = home.path();
    WriteFile(h / "Mail/inbox", MboxMessage("in@x"));
    WriteFile(h / "Mail/sent, 2024", MboxMessage("out@x")); // no Sent name: not the Sent folder
    WriteFile(h / "Mail/sent", MboxMessage("me@x"));
    const std::optional<FoundStore> found = FindDefaultStore(FakeEnvironment({{"HOME", h.string()}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "~/mail or ~/Mail (mbox files)");
    EXPECT_EQ(DescribeFoundStore(*found), "mbox-dir:" + (h / "Mail").string());
    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation(DescribeFoundStore(*found), location, error)) << error;
    EXPECT_EQ(location.kind, StoreLocation::Kind::MboxDir);
    const std::unique_ptr<Store> store = OpenStoreAt(location);
    ASSERT_NE(store, nullptr);
    // The store is the folder, whichever way it was found, not its Inbox file.
    EXPECT_EQ(store->Info().location, h / "Mail");
    EXPECT_EQ(OpenFoundStore(*found)->Info().location, h / "Mail");
    EXPECT_EQ(store->Info().inbox, h / "Mail/inbox");
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenSentItems())), std::vector<std::string>{"me@x"});
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenInbox())), std::vector<std::string>{"in@x"});
}

// ---- MH ----------------------------------------------------------------------------------------------

TEST(MhTest, MessageNumbersAreTheDecimalNames) {
    EXPECT_EQ(MhMessageNumbers({"3", "1", "12", ".mh_sequences", ".claws_mark", ".claws_cache", "12a", "007", "0", "-1",
                                "4294967295", "4294967296", "", ",5", "2~"}),
              (std::vector<std::uint32_t>{1, 3, 12, 4294967295u}));
}

TEST(MhTest, ProfilePathAndInbox) {
    struct Case {
        std::string_view bytes;
        std::string path;
        std::string inbox;
    };
    const Case cases[] = {
        {"Path: Mail\n", "Mail", ""},
        {"path:   /srv/mh  \r\nInbox: in\n", "/srv/mh", "in"},
        {"Editor: vi\nPath: Mail\nPath: Other\n", "Mail", ""},
        {"Path:\n  Mail\n", "Mail", ""},
        {"Pathology: x\nNo colon here\n", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const MhProfile profile = ParseMhProfile(c.bytes);
        EXPECT_EQ(profile.path, c.path) << c.bytes;
        EXPECT_EQ(profile.inbox, c.inbox) << c.bytes;
    }
}

// The profile's folders that hold no mail to count, and the user's addresses, however they are written.
TEST(MhTest, ProfileFoldersLeftOutAndAddresses) {
    struct Case {
        std::string_view bytes;
        std::vector<std::string> leftOut;
        std::vector<std::string> addresses;
    };
    const Case cases[] = {
        {"Path: Mail\nDraft-Folder: drafts\n", {"drafts"}, {}},
        {"draft-folder: +outgoing/wip \nDraft-Folder: other\n", {"+outgoing/wip"}, {}},
        {"rmmproc: /usr/bin/mh/refile -src +inbox +gone\n", {"+gone"}, {}},
        {"rmmproc: refile +trash -src +inbox\nDraft-Folder: /srv/drafts\n", {"/srv/drafts", "+trash"}, {}},
        // A command of the user's own moves nothing nmh can tell; refile without a folder none.
        {"rmmproc: /home/me/bin/keep +trash\nrmmproc: refile\n", {}, {}},
        {"rmmproc: refile -src +trash\n", {}, {}},
        {"Local-Mailbox: Me Myself <me@home.example>\nAlternate-Mailboxes: old@work.example,\n  *@wild.example "
         "second@x.example\n",
         {},
         {"me@home.example", "old@work.example", "second@x.example"}},
        {"Local-Mailbox: me@home.example\nAlternate-Mailboxes: no-address, also*@x.example\n", {}, {"me@home.example"}},
    };
    for (const Case& c : cases) {
        const MhProfile profile = ParseMhProfile(c.bytes);
        EXPECT_EQ(profile.leftOut, c.leftOut) << c.bytes;
        EXPECT_EQ(profile.addresses, c.addresses) << c.bytes;
    }
}

// Every folder of an MH root: subdirectories at any depth (one named by a number, as an archive of a
// year is), without what is no MH folder (hidden directories, links, maildir folders) and without the
// folders left out by name or by the profile, with all beneath them.
TEST(MhTest, EveryFolderOfAMailRootFoundByTheProfile) {
    TempDir home;
    const fs::path& h = home.path();
    const fs::path mail = h / "Mail";
    WriteFile(h / ".mh_profile", "Path: Mail\nDraft-Folder: +wip\nAlternate-Mailboxes: me@work.example\n");
    WriteFile(mail / "inbox/1", Mail("in@x", "me@x", ""));
    WriteFile(mail / "sent/1", Mail("me@x", "you@x", ""));
    WriteFile(mail / "archive/2023/4", Mail("old@x", "me@x", ""));
    WriteFile(mail / "archive/2023/5", Mail("me@work.example", "you@x", ""));
    WriteFile(mail / "archive/2023/q1/1", Mail("q1@x", "me@x", ""));
    WriteFile(mail / "wip/1", Mail("me@x", "you@x", ""));
    WriteFile(mail / "wip/sub/1", Mail("me@x", "you@x", ""));
    WriteFile(mail / "Papierkorb/1", Mail("thrown@x", "me@x", ""));
    WriteFile(mail / "lists/Spam/1", Mail("spam@x", "me@x", ""));
    WriteFile(mail / "lists/dev/1", Mail("dev@x", "me@x", ""));
    WriteFile(mail / ".hidden/1", Mail("hidden@x", "me@x", ""));
    MakeMaildirFolder(mail / "maildir");
    fs::create_directory_symlink(mail / "archive", mail / "linked");
    const std::optional<FoundStore> found = FindDefaultStore(FakeEnvironment({{"HOME", h.string()}}));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "nmh's ~/.mh_profile");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> names;
    for (const FolderEntry& folder : folders) {
        names.push_back(folder.name + (folder.sent ? " (sent)" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sent (sent)", "Inbox", "archive", "archive/2023", "archive/2023/q1",
                                               "lists", "lists/dev"}));
    ASSERT_EQ(folders.size(), 7u);
    EXPECT_EQ(folders[3].path, mail / "archive/2023");
    const std::unique_ptr<Folder> archive = store->OpenListedFolder(folders[3]);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*archive)), (std::vector<std::string>{"old@x", "me@work.example"}));
    EXPECT_EQ(store->OwnAddresses(), std::vector<std::string>{"me@work.example"});
    // The default run's folders are as they were.
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenInbox())), std::vector<std::string>{"in@x"});
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenSentItems())), std::vector<std::string>{"me@x"});
}

// A folder with gaps in its numbers, files that are no messages, and a message without any date.
TEST(MhTest, FolderRowsInNumberOrderAndFoundByTheProfileOrTheirShape) {
    TempDir home;
    const fs::path& h = home.path();
    const fs::path inbox = h / "Mail/inbox";
    WriteFile(inbox / "10", Mail("ten@x", "me@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    WriteFile(inbox / "2", Mail("two@x", "me@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    WriteFile(inbox / "7", Mail("seven@x", "me@x", ""));
    WriteFile(inbox / ".mh_sequences", "unseen: 7-10\n");
    WriteFile(inbox / ".claws_mark", std::string("\x02\0\0\0", 4));
    WriteFile(inbox / "12a", Mail("not@x", "me@x", ""));
    WriteFile(inbox / "5~", Mail("backup@x", "me@x", ""));
    fs::create_directories(inbox / "3"); // a subfolder, not a message
    // A message linked in from elsewhere is one; a link to nothing is none.
    WriteFile(h / "elsewhere", Mail("linked@x", "me@x", "Wed, 15 Nov 2023 08:00:00 +0000"));
    fs::create_symlink(h / "elsewhere", inbox / "11");
    fs::create_symlink(h / "nothing", inbox / "12");
    WriteFile(h / "Mail/sent/1", Mail("me@x", "you@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    WriteFile(h / "Mail/drafts/1", Mail("draft@x", "you@x", ""));
    const std::int64_t sevenSeconds = 1600000000;
    const auto seven = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(sevenSeconds)));
    fs::last_write_time(inbox / "7", seven);

    const std::optional<FoundStore> byShape = FindDefaultStore(FakeEnvironment({{"HOME", h.string()}}));
    ASSERT_TRUE(byShape.has_value());
    EXPECT_EQ(byShape->origin, "~/Mail (MH folders)");
    EXPECT_EQ(byShape->inbox, inbox);
    EXPECT_EQ(byShape->sent, h / "Mail/sent");

    const std::unique_ptr<Store> store = OpenFoundStore(*byShape);
    ASSERT_NE(store, nullptr);
    const std::vector<Walked> rows = WalkFolder(*store->OpenInbox());
    EXPECT_EQ(SenderAddresses(rows), (std::vector<std::string>{"two@x", "seven@x", "ten@x", "linked@x"}));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].time, Unix(sevenSeconds)); // no Received: and no Date: the file's time
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenSentItems())), std::vector<std::string>{"me@x"});

    // nmh's profile names another root and Inbox, and comes before the shape of ~/Mail.
    WriteFile(h / ".mh_profile", "Path: nmh-mail\nInbox: incoming\n");
    WriteFile(h / "nmh-mail/incoming/1", Mail("nmh@x", "me@x", ""));
    const std::optional<FoundStore> byProfile = FindDefaultStore(FakeEnvironment({{"HOME", h.string()}}));
    ASSERT_TRUE(byProfile.has_value());
    EXPECT_EQ(byProfile->origin, "nmh's ~/.mh_profile");
    EXPECT_EQ(byProfile->inbox, h / "nmh-mail/incoming");
    EXPECT_EQ(byProfile->sent, fs::path());

    StoreLocation location;
    std::string error;
    ASSERT_TRUE(ParseStoreLocation("mh:" + (h / "Mail").string(), location, error)) << error;
    const std::unique_ptr<Store> named = OpenStoreAt(location);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->Info().sent, h / "Mail/sent");
    EXPECT_EQ(SenderAddresses(WalkFolder(*named->OpenInbox())).size(), 4u);
}

// Claws Mail and Sylpheed are mail clients like the others: their folder list names the MH mailbox, the
// default account may name a Sent folder of its own, and the client used last wins.
TEST(ClawsDiscoveryTest, FolderListsOfClawsMailAndSylpheed) {
    TempDir home;
    const fs::path& h = home.path();
    // Claws Mail's first-start folder list with a folder the user made, which the account sends into.
    std::string clawsList(kClawsFolderList);
    clawsList.insert(clawsList.rfind("    </folder>"), kClawsUserFolderItem);
    WriteFile(h / ".claws-mail/folderlist.xml", clawsList);
    WriteFile(h / ".claws-mail/accountrc", ClawsAccountText(1, true, "1", "#mh/Mailbox/Outgoing"));
    const fs::path mail = h / "Mail";
    WriteFile(mail / "inbox/1", Mail("welcome@claws.example", "me@x", "Tue, 14 Nov 2023 22:13:20 +0000"));
    WriteFile(mail / "inbox/3", Mail("friend@x", "me@x", "Wed, 15 Nov 2023 08:00:00 +0000"));
    WriteFile(mail / "inbox/.mh_sequences", "");
    WriteFile(mail / "inbox/.claws_mark", std::string("\x02\0\0\0", 4));
    WriteFile(mail / "Outgoing/1", std::string(kClawsSentCopy));
    fs::create_directories(mail / "sent");
    const Environment environment = FakeEnvironment({{"HOME", h.string()}});

    std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "claws-mail"); // before the rule that knows ~/Mail by its shape
    EXPECT_EQ(found->kind, FoundStore::Kind::MhFolders);
    EXPECT_EQ(found->inbox, mail / "inbox");
    EXPECT_EQ(found->sent, mail / "Outgoing");
    EXPECT_EQ(found->root, mail);
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(SenderAddresses(WalkFolder(*store->OpenInbox())),
              (std::vector<std::string>{"welcome@claws.example", "friend@x"}));
    const std::vector<Walked> sentRows = WalkFolder(*store->OpenSentItems());
    EXPECT_EQ(SenderAddresses(sentRows), std::vector<std::string>{"tester@example.org"});
    ASSERT_EQ(sentRows.size(), 1u);
    EXPECT_EQ(sentRows[0].time, Unix(1797932633)); // its Date:, past the queue's lines
    EXPECT_EQ(store->Info().origin, "claws-mail");
    // Every folder: the account's Sent folder, the Inbox, then Claws Mail's own Sent folder (its type
    // "outbox"), which the account does not send into; queue, trash and draft are left out by their
    // type, and the account's address is the user's.
    fs::create_directories(mail / "queue");
    fs::create_directories(mail / "trash");
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].path, mail / "Outgoing");
    EXPECT_TRUE(folders[0].sent);
    EXPECT_EQ(folders[1].path, mail / "inbox");
    EXPECT_EQ(folders[2].name, "sent");
    EXPECT_EQ(folders[2].path, mail / "sent");
    EXPECT_FALSE(folders[2].sent);
    EXPECT_EQ(store->OwnAddresses(), std::vector<std::string>{"tester@example.org"});

    // Sylpheed's first-start settings, its mailbox elsewhere; used more recently than Claws Mail.
    std::string sylpheedList(kSylpheedFolderList);
    sylpheedList.replace(sylpheedList.find("path=\"Mail\""), 11, "path=\"" + (h / "sylpheed mail").string() + "\"");
    WriteFile(h / ".sylpheed-2.0/folderlist.xml", sylpheedList);
    WriteFile(h / ".sylpheed-2.0/accountrc", std::string(kSylpheedAccounts));
    WriteFile(h / "sylpheed mail/inbox/1", Mail("a@x", "me@x", ""));
    fs::create_directories(h / "sylpheed mail/sent");
    for (const fs::path& folder : {mail / "inbox", mail / "Outgoing"}) {
        SetHoursAgo(folder, 5);
    }
    SetHoursAgo(h / "sylpheed mail/inbox", 1);
    SetHoursAgo(h / "sylpheed mail/sent", 1);
    EXPECT_EQ(FindClientStores(environment, h).size(), 2u);
    found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "sylpheed");
    EXPECT_EQ(found->inbox, h / "sylpheed mail/inbox");
    EXPECT_EQ(found->sent, h / "sylpheed mail/sent");
    SetHoursAgo(mail / "Outgoing", 0);
    EXPECT_EQ(FindDefaultStore(environment)->origin, "claws-mail");

    // A folder list whose Inbox folder is not there, or that cannot be read, finds nothing: the next
    // rule decides.
    fs::remove_all(h / "sylpheed mail");
    WriteFile(h / ".claws-mail/folderlist.xml", clawsList.substr(0, 200));
    found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->origin, "~/Mail (MH folders)");
    EXPECT_TRUE(FindClientStores(environment, h).empty());
}

} // namespace
