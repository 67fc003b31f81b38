// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's summary databases and account key files: folders.db as Evolution 3.46 writes it, the
// Sent folder as the account's identity names it (also in another store), folder names that must be
// quoted, newer and broken folders beside readable ones, and the --store evolution: forms.
#include "MailstoreTestSupport.h"
#include "SqliteTestSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/clients/EvolutionSources.h"
#include "mailstore/clients/EvolutionStore.h"
#include "mailstore/clients/EvolutionStoreSummary.h"
#include "mailstore/headers/HeaderDecode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace mailtest;
using namespace mailstore;

TEST(EvolutionSourcesTest, KeyFilesAndFolderNames) {
    const std::vector<KeyFileGroup> file = ParseKeyFile("# comment\n"
                                                        "stray=before any group\n"
                                                        "[Data Source]\r\n"
                                                        "DisplayName = My\\sMail\\\\box\n"
                                                        "Name[de]=Post\n"
                                                        "broken line\n"
                                                        "[Mail Submission]\n"
                                                        "SentFolder=folder://local/Sent%20Items\n");
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(KeyFileValue(file, "Data Source", "DisplayName"), "My Mail\\box");
    EXPECT_EQ(KeyFileValue(file, "Data Source", "Name[de]"), "Post");
    EXPECT_EQ(KeyFileValue(file, "Data Source", "stray"), std::nullopt);
    EXPECT_EQ(KeyFileValue(file, "Nope", "x"), std::nullopt);

    const struct {
        const char* uri;
        std::optional<std::pair<std::string, std::string>> parsed;
    } cases[] = {
        {"folder://local/Sent", std::pair<std::string, std::string>{"local", "Sent"}},
        {"folder://1a2b3c/INBOX/Sent%20Items", std::pair<std::string, std::string>{"1a2b3c", "INBOX/Sent Items"}},
        {"folder://acc/%D0%9E%D1%82", std::pair<std::string, std::string>{"acc", "От"}},
        {"folder://acc/100%", std::pair<std::string, std::string>{"acc", "100%"}},
        {"folder://acc/", std::nullopt},
        {"folder:///Sent", std::nullopt},
        {"imap://acc/Sent", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<EvolutionFolderName> name = ParseEvolutionFolderUri(c.uri);
        ASSERT_EQ(name.has_value(), c.parsed.has_value()) << c.uri;
        if (name) {
            EXPECT_EQ(name->store, c.parsed->first) << c.uri;
            EXPECT_EQ(name->folder, c.parsed->second) << c.uri;
        }
    }
}

class EvolutionStoreTest : public ::testing::Test {
protected:
    EvolutionStoreTest() : m_paths(MakeEvolutionPaths(m_dir.path(), "", "", "")) {}

    void WriteSource(const std::string& uid, const std::string& text) {
        WriteFile(m_paths.sources / (uid + ".source"), text);
    }
    // An IMAP account as Evolution's account editor writes it, with its identity and transport.
    void WriteImapAccount(const std::string& uid, const std::string& name, const std::string& sentFolder,
                          bool enabled = true) {
        WriteSource(uid,
                    "[Data Source]\nDisplayName=" + name + "\nEnabled=" + (enabled ? "true" : "false") +
                        "\nParent=\n\n[Mail Account]\nBackendName=imapx\nIdentityUid=" + uid +
                        "-identity\n\n[Authentication]\nHost=127.0.0.1\nUser=me\n\n[Imapx Backend]\nCheckAll=true\n");
        WriteSource(uid + "-identity", "[Data Source]\nDisplayName=me@example.org\nEnabled=true\nParent=" + uid +
                                           "\n\n[Mail Identity]\nAddress=me@example.org\nName=Me\n\n[Mail "
                                           "Submission]\nSentFolder=" +
                                           sentFolder + "\nTransportUid=" + uid + "-transport\nUseSentFolder=true\n");
        WriteSource(uid + "-transport",
                    "[Data Source]\nDisplayName=x\nParent=" + uid + "\n\n[Mail Transport]\nBackendName=smtp\n");
    }
    fs::path CacheDb(const std::string& uid) const { return m_paths.cache / uid / "folders.db"; }
    fs::path LocalDb() const { return m_paths.local / "folders.db"; }

    std::unique_ptr<Store> OpenAccount(const std::string& location) {
        std::string error;
        const std::optional<EvolutionAccount> account = ResolveEvolutionLocation(location, m_paths, error);
        EXPECT_TRUE(account) << error;
        if (!account) {
            return nullptr;
        }
        std::unique_ptr<Store> store = OpenEvolutionStore(*account, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    TempDir m_dir;
    EvolutionPaths m_paths;
};

TEST_F(EvolutionStoreTest, ImapAccountWithItsSentFolderInTheLocalFolders) {
    WriteImapAccount("1f2e3d", "Work", "folder://local/Sent");
    {
        CamelWriter cache(CacheDb("1f2e3d"));
        cache.AddFolder("INBOX");
        cache.AddFolder("Sent"); // the server's, which this account's identity does not use
        cache.AddRow("INBOX",
                     {"4", "Jürgen <j@ex.de>", "Me <me@example.org>, \"Doe, J\" <jd@x.org>", 1700000300, 1700000350});
        cache.AddRow("INBOX", {"1", "\"Doe, Jane\" <jane@example.org>", "me@example.org", 1700000000, 0});
        cache.AddRow("INBOX", {"2", "gone@example.org", "me@example.org", 1700000100, 1700000100, /*deleted=*/true});
        cache.AddRow("INBOX", {"3", std::nullopt, std::nullopt, 0, 0});
        cache.AddRow("Sent", {"1", "server@example.org", "x@y.z", 1, 1});
    }
    {
        CamelWriter local(LocalDb());
        local.AddFolder("Sent");
        local.AddFolder("Drafts");
        local.AddRow("Sent", {"1700001000.1_1.host", "Me <me@example.org>", "Zoë <zoe@example.org>", 1700001000, 0});
    }
    const std::unique_ptr<Store> store = OpenAccount("Work");
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    const std::vector<Walked> in = WalkFolder(*inbox);
    ASSERT_EQ(in.size(), 3u) << "a row flagged deleted is not counted";
    EXPECT_EQ(in[0].senderName, "Jürgen");
    EXPECT_EQ(in[0].displayTo, "Me; Doe, J");
    EXPECT_EQ(in[0].time, Unix(1700000350)) << "dreceived where it is non-zero";
    EXPECT_EQ(in[1].senderName, "Doe, Jane");
    EXPECT_EQ(in[1].time, Unix(1700000000)) << "dsent where dreceived is 0";
    EXPECT_TRUE(in[2].opened);
    EXPECT_EQ(in[2].result, PropsResult::Warning);
    EXPECT_FALSE(in[2].time);

    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    const std::vector<Walked> out = WalkFolder(*sent);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].displayTo, "Zoë");
    EXPECT_EQ(out[0].time, Unix(1700001000));
}

// Folder names come from the database and only enter statements quoted; a folder Evolution wrote
// with a newer summary, or a broken Sent database, leaves the other folders readable.
TEST_F(EvolutionStoreTest, HostileNamesNewerVersionsAndBrokenFolders) {
    const std::string odd = "In\"box'; DROP TABLE folders; --";
    WriteImapAccount("acc", "Odd", "folder://acc/" + odd);
    {
        CamelWriter cache(CacheDb("acc"));
        cache.AddFolder("INBOX", "15.0");
        cache.AddFolder(odd);
        cache.AddRow(odd, {"1", "a@b.c", "d@e.f", 1600000000, 0});
    }
    std::string error;
    EXPECT_EQ(OpenEvolutionFolder({CacheDb("acc"), "INBOX"}, error), nullptr);
    EXPECT_NE(error.find("newer Evolution (summary version 15"), std::string::npos) << error;
    std::unique_ptr<Folder> folder = OpenEvolutionFolder({CacheDb("acc"), odd}, error);
    ASSERT_NE(folder, nullptr) << error;
    EXPECT_EQ(WalkFolder(*folder).size(), 1u);
    EXPECT_EQ(OpenEvolutionFolder({CacheDb("acc"), "Missing"}, error), nullptr);
    EXPECT_NE(error.find("no folder 'Missing'"), std::string::npos) << error;
    std::vector<std::string> names;
    ASSERT_TRUE(ListEvolutionFolders(CacheDb("acc"), names, error)) << error;
    EXPECT_EQ(names.size(), 2u) << "nothing was dropped";

    // A Sent folder in a store whose database is garbage: the Inbox is still read.
    WriteImapAccount("two", "Two", "folder://local/Sent");
    {
        CamelWriter cache(CacheDb("two"));
        cache.AddFolder("INBOX");
        cache.AddRow("INBOX", {"1", "a@b.c", "d@e.f", 1600000000, 0});
    }
    WriteFile(LocalDb(), std::string(8192, 'x'));
    const std::unique_ptr<Store> store = OpenAccount("two");
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr) << "offered, so that the walk tells why it cannot be read";
    EXPECT_EQ(sent->GetContentsTable(), nullptr);
    EXPECT_NE(sent->LastError().find(LocalDb().string() + ": file is not a database"), std::string::npos)
        << sent->LastError();
    EXPECT_NE(store->Info().sent.string().find("Sent"), std::string::npos);
    const std::unique_ptr<Folder> inbox = store->OpenInbox();
    ASSERT_NE(inbox, nullptr);
    EXPECT_EQ(WalkFolder(*inbox).size(), 1u);
}

TEST_F(EvolutionStoreTest, AccountsFoundNamedAndPassedOver) {
    WriteImapAccount("aaa", "Home", "folder://aaa/INBOX/Sent%20Items");
    WriteImapAccount("bbb", "Off", "folder://bbb/Sent", /*enabled=*/false);
    WriteImapAccount("ccc", "Never synced", "folder://ccc/Sent");
    WriteSource("ddd", "[Data Source]\nDisplayName=Exchange\n\n[Mail Account]\nBackendName=owa\n");
    WriteSource("vfolder", "[Data Source]\nDisplayName=Search Folders\n\n[Mail Account]\nBackendName=vfolder\n");
    WriteSource("junk", std::string("\0\xff[[[==", 7));
    {
        CamelWriter cache(CacheDb("aaa"));
        cache.AddFolder("INBOX");
        cache.AddFolder("INBOX/Sent Items");
        cache.AddFolder("Sent");
    }
    CamelWriter(CacheDb("bbb")).AddFolder("INBOX");
    std::string passedOver;
    const std::vector<EvolutionAccount> accounts = ReadEvolutionAccounts(m_paths, &passedOver);
    ASSERT_EQ(accounts.size(), 1u) << passedOver;
    EXPECT_EQ(accounts[0].uid, "aaa");
    ASSERT_TRUE(accounts[0].sent);
    EXPECT_EQ(accounts[0].sent->name, "INBOX/Sent Items") << "the identity's choice over the name list";
    EXPECT_NE(passedOver.find("'Off' (bbb) is disabled"), std::string::npos) << passedOver;
    EXPECT_NE(passedOver.find("'Never synced' (ccc): no "), std::string::npos) << passedOver;
    EXPECT_NE(passedOver.find("kind 'owa'"), std::string::npos) << passedOver;

    std::string error;
    for (const std::string& location :
         {std::string("aaa"), std::string("Home"), (m_paths.cache / "aaa").string(), CacheDb("aaa").string()}) {
        const std::optional<EvolutionAccount> account = ResolveEvolutionLocation(location, m_paths, error);
        ASSERT_TRUE(account) << location << ": " << error;
        EXPECT_EQ(account->uid, "aaa") << location;
        ASSERT_TRUE(account->sent) << location;
    }
    // A folders.db of no account: the Sent folder by its name.
    const fs::path loose = m_dir.path() / "copy" / "folders.db";
    {
        CamelWriter copy(loose);
        copy.AddFolder("INBOX");
        copy.AddFolder("Gesendet");
        copy.AddRow("Gesendet", {"1", "me@example.org", "x@y.z", 1600000000, 0});
    }
    const std::unique_ptr<Store> store = OpenAccount(loose.parent_path().string());
    ASSERT_NE(store, nullptr);
    const std::unique_ptr<Folder> sent = store->OpenSentItems();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(WalkFolder(*sent).size(), 1u);

    EXPECT_FALSE(ResolveEvolutionLocation("Nobody", m_paths, error));
    EXPECT_NE(error.find("no Evolution account or folders.db 'Nobody'"), std::string::npos) << error;
}

// Evolution writes its local folders ("On This Computer") at every start, after the accounts' sync: the
// discovery takes Evolution's own choice among its accounts, one whose store opens, whose identity
// names its Sent folder, with mail, before the one written last.
TEST_F(EvolutionStoreTest, TheAccountThatSendsAndHoldsMailBeforeTheLocalFoldersWrittenLast) {
    WriteImapAccount("aaa", "Home", "folder://aaa/Sent");
    WriteSource("local", "[Data Source]\nDisplayName=On This Computer\nEnabled=true\nParent=\n\n"
                         "[Mail Account]\nBackendName=maildir\nIdentityUid=\n");
    {
        CamelWriter cache(CacheDb("aaa"));
        cache.AddFolder("INBOX");
        cache.AddFolder("Sent");
        for (int n = 0; n < 3; ++n) {
            cache.AddRow("INBOX", {std::to_string(n + 1), "friend@example.net", "me@example.org", 1600000000 + n,
                                   1600000100 + n});
        }
        cache.AddRow("Sent", {"1", "me@example.org", "friend@example.net", 1600000200, 0});
    }
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(CacheDb("aaa"), now - std::chrono::hours(2));
    const Environment environment = FakeEnvironment({{"HOME", m_dir.path().string()}});
    struct Case {
        const char* label;
        std::function<void()> local; // writes the local folders' database
        fs::path chosen;
    };
    const Case cases[] = {
        {"the local folders, empty, written last",
         [&] {
             CamelWriter local(LocalDb());
             for (const char* name : {"Inbox", "Outbox", "Sent", "Drafts", "Templates", "Junk", "Trash"}) {
                 local.AddFolder(name);
             }
         },
         CacheDb("aaa")},
        {"the local folders without an Inbox, written last",
         [&] {
             CamelWriter local(LocalDb());
             local.AddFolder("Outbox");
         },
         CacheDb("aaa")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(LocalDb().parent_path());
        c.local();
        ASSERT_EQ(ReadEvolutionAccounts(m_paths).size(), 2u);
        const std::optional<FoundStore> found = FindDefaultStore(environment);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->origin, "evolution");
        EXPECT_EQ(found->inbox, c.chosen);
        const std::unique_ptr<Store> store = OpenFoundStore(*found);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(WalkFolder(*store->OpenInbox()).size(), 3u);
        EXPECT_EQ(WalkFolder(*store->OpenSentItems()).size(), 1u);
    }
    // The account's database broken: the local folders, which open, are Evolution's store.
    WriteFile(CacheDb("aaa"), "not a database");
    fs::remove_all(LocalDb().parent_path());
    CamelWriter(LocalDb()).AddFolder("Inbox");
    const std::optional<EvolutionAccount> chosen = ChooseEvolutionAccount(ReadEvolutionAccounts(m_paths));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->uid, "local");
    // Neither opens: no Evolution store at all, so the discovery looks further.
    fs::remove_all(LocalDb().parent_path());
    CamelWriter(LocalDb()).AddFolder("Outbox");
    EXPECT_EQ(ChooseEvolutionAccount(ReadEvolutionAccounts(m_paths)), std::nullopt);
}

} // namespace

namespace {

// The conversation ids of a folder's rows, in walk order, read with conversation decoding on.
std::vector<std::uint64_t> ConversationIds(Folder& folder) {
    SetConversationDecoding(true);
    std::vector<std::uint64_t> ids;
    const std::unique_ptr<ContentsTable> table = folder.GetContentsTable();
    EXPECT_NE(table, nullptr);
    for (std::vector<EntryId> rows; table && table->QueryRows(1, rows) && rows.size() == 1;) {
        const std::unique_ptr<Message> message = folder.OpenEntry(rows[0]);
        std::vector<PropValue> values;
        if (message) {
            message->GetProps(&PR_CONVERSATION_FIELDS, 1, values);
        }
        ids.push_back(values.size() == 1 && values[0].tag == PR_CONVERSATION_FIELDS ? values[0].conversation.id : 0);
    }
    SetConversationDecoding(false);
    return ids;
}

} // namespace

// Every folder of an account: its settings' Drafts, Templates, Trash and Junk folders are left out
// whatever their names (and what lies beneath them), other folders by the name list; the Sent folder
// its identity names first, even from the local folders; the addresses of every identity of the
// account. Listed folders give Evolution's id hash, so that a copy is known in another folder; the
// Inbox and Sent folder of a default run do not.
TEST_F(EvolutionStoreTest, EveryFolderLeftOutByTheAccountsRolesThenByNames) {
    WriteSource("acc", "[Data Source]\nDisplayName=Work\nEnabled=true\nParent=\n\n[Mail Account]\n"
                       "BackendName=imapx\nIdentityUid=acc-id\n\n[Imapx Backend]\nCheckAll=true\n"
                       "UseRealTrashPath=true\nRealTrashPath=Bin Of Mine\nUseRealJunkPath=true\n"
                       "RealJunkPath=folder://acc/Filtered/Spamtonne\n");
    WriteSource("acc-id", "[Data Source]\nDisplayName=me\nEnabled=true\nParent=acc\n\n[Mail Identity]\n"
                          "Address=me@home.example\nAliases=Me Work <Me.Work@Office.example>, \"Me, too\" "
                          "<me@home.example>, alias@x.example\nName=Me\n\n[Mail Composition]\n"
                          "DraftsFolder=folder://acc/Meine%20Entw%C3%BCrfe\nTemplatesFolder=folder://local/Templates\n"
                          "\n[Mail Submission]\nSentFolder=folder://local/Sent\nUseSentFolder=true\n");
    // A second identity of the same account, and one of another account.
    WriteSource("acc-id2", "[Data Source]\nDisplayName=list\nParent=acc\n\n[Mail Identity]\nAddress=list@x.example\n"
                           "\n[Mail Composition]\nTemplatesFolder=folder://acc/Vorlagen%20alt\n");
    WriteSource("other-id", "[Data Source]\nDisplayName=o\nParent=other\n\n[Mail Identity]\nAddress=no@x.example\n");
    // A real Trash path the backend does not use is no role: its folder is counted.
    WriteSource("acc2", "[Data Source]\nDisplayName=Home\nParent=\n\n[Mail Account]\nBackendName=imapx\n\n"
                        "[Imapx Backend]\nUseRealTrashPath=false\nRealTrashPath=Kept\n");
    {
        CamelWriter cache(CacheDb("acc"));
        for (const char* name : {"INBOX", "Archive", "Archive/2023", "Archive/2023/Q4", "Bin Of Mine",
                                 "Bin Of Mine/Old", "Filtered", "Filtered/Spamtonne", "Meine Entwürfe", "Vorlagen alt",
                                 "Papierkorb/alt", "INBOX/Trash", "Projects/Junk mail", "Sent", "Outbox"}) {
            cache.AddFolder(name);
        }
        cache.AddRow("INBOX", {"1", "a@x.example", "me@home.example", 1600000000, 0, false, "2361911071 2311558212 0"});
        cache.AddRow("INBOX", {"2", "b@x.example", "me@home.example", 1600000100, 0, false, "0 0 0"});
        cache.AddRow("Archive",
                     {"7", "a@x.example", "me@home.example", 1600000000, 0, false, "2361911071 2311558212 0"});
        cache.AddRow("Archive", {"8", "c@x.example", "me@home.example", 1600000200, 0, false, std::nullopt});
        cache.AddRow("Archive", {"9", "d@x.example", "me@home.example", 1600000300, 0, false, "12 bad"});
    }
    CamelWriter(CacheDb("acc2")).AddFolder("INBOX");
    CamelWriter(CacheDb("acc2")).AddFolder("Kept");
    CamelWriter(LocalDb()).AddFolder("Sent");

    const std::unique_ptr<Store> store = OpenAccount("Work");
    ASSERT_NE(store, nullptr);
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> names;
    for (const FolderEntry& entry : folders) {
        names.push_back(entry.name + (entry.sent ? " (sent)" : ""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sent (sent)", "Inbox", "Archive", "Archive/2023", "Archive/2023/Q4",
                                               "Filtered", "Sent"}))
        << "the server's Sent folder is a folder like any other when the identity names another";
    EXPECT_EQ(folders[0].path, LocalDb().string() + ": Sent");
    EXPECT_EQ(store->OwnAddresses(), (std::vector<std::string>{"me@home.example", "Me.Work@Office.example",
                                                               "alias@x.example", "list@x.example"}));

    const std::unique_ptr<Folder> inbox = store->OpenListedFolder(folders[1]);
    const std::unique_ptr<Folder> archive = store->OpenListedFolder(folders[2]);
    ASSERT_NE(inbox, nullptr);
    ASSERT_NE(archive, nullptr);
    const std::uint64_t copy = (std::uint64_t{2361911071} << 32) | 2311558212;
    EXPECT_EQ(ConversationIds(*inbox), (std::vector<std::uint64_t>{copy, 0}));
    EXPECT_EQ(ConversationIds(*archive), (std::vector<std::uint64_t>{copy, 0, 0}))
        << "no id kept, or one that is no pair of numbers, is no id";
    EXPECT_EQ(ConversationIds(*store->OpenInbox()), (std::vector<std::uint64_t>{0, 0}))
        << "a default run's Inbox gives no ids, as before";

    const std::unique_ptr<Store> home = OpenAccount("Home");
    ASSERT_NE(home, nullptr);
    ASSERT_TRUE(home->ListFolders(folders));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1].name, "Kept");
    EXPECT_TRUE(home->OwnAddresses().empty());
}

namespace {

// The .ev-store-summary Evolution 3.46 wrote for an account of our real test: eight folders, the
// server's \\Trash "Rundablage" of type Trash (flags 3080), the others of none.
constexpr char kStoreSummary[] =
    "\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x00\x00\x00\x02\x86\x49\x4e\x42"
    "\x4f\x58\x88\x80\x98\x82\x2e\x86\x49\x4e\x42\x4f\x58\x00\x00\x00\x01\x8b\x52\x75"
    "\x6e\x64\x61\x62\x6c\x61\x67\x65\x18\x88\x80\x84\x82\x2e\x8b\x52\x75\x6e\x64\x61\x62\x6c\x61\x67\x65\x00\x00\x00"
    "\x01\x8a\x53\x70\x61\x6d\x74\x6f\x6e\x6e\x65\x88\x80\x84\x82\x2e\x8a\x53\x70\x61"
    "\x6d\x74\x6f\x6e\x6e\x65\x00\x00\x00\x01\x8c\x42\x69\x6e\x20\x4f\x66\x20\x4d\x69\x6e\x65\x88\x80\x84\x82\x2e\x8c"
    "\x42\x69\x6e\x20\x4f\x66\x20\x4d\x69\x6e\x65\x00\x00\x00\x01\x85\x53\x65\x6e\x74"
    "\x88\x80\x89\x82\x2e\x85\x53\x65\x6e\x74\x00\x00\x00\x01\x88\x41\x72\x63\x68\x69\x76\x65\x84\x80\x84\x82\x2e\x88"
    "\x41\x72\x63\x68\x69\x76\x65\x00\x00\x00\x01\x8d\x41\x72\x63\x68\x69\x76\x65\x2f"
    "\x32\x30\x32\x30\x88\x80\x84\x82\x2e\x8d\x41\x72\x63\x68\x69\x76\x65\x2e\x32\x30\x32\x30\x00\x00\x00\x01\x87\x44"
    "\x72\x61\x66\x74\x73\x88\x80\x84\x82\x2e\x87\x44\x72\x61\x66\x74\x73\x00\x00\x00"
    "\x01";
const std::string_view kSummaryBytes(kStoreSummary, sizeof kStoreSummary - 1);

} // namespace

// Evolution's store summary: the folders' types as the server's marks made them, read from the bytes
// Evolution wrote; anything cut, of another version or with more after the records gives nothing.
TEST(EvolutionStoreSummaryTest, FolderTypesFromTheBytesEvolutionWrote) {
    const auto folders = ParseEvolutionStoreSummary(kSummaryBytes);
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->size(), 8u);
    EXPECT_EQ(EvolutionFolderTypeOf(folders->at("Rundablage")), EvolutionFolderType::Trash);
    EXPECT_EQ(EvolutionFolderTypeOf(folders->at("Archive/2020")), EvolutionFolderType::Normal);
    EXPECT_EQ(EvolutionFolderTypeOf(folders->at("INBOX")), EvolutionFolderType::Normal);

    std::string newer(kSummaryBytes);
    newer[3] = 3;
    std::string more(kSummaryBytes);
    more += '\0';
    std::string endless(kSummaryBytes);
    endless[kSummaryBytes.size() - 11] = '\xff'; // the last mailbox name's length runs past the end
    for (const std::string_view bytes :
         {kSummaryBytes.substr(0, 20), kSummaryBytes.substr(0, kSummaryBytes.size() - 1), kSummaryBytes.substr(0, 100),
          std::string_view(newer), std::string_view(more), std::string_view(endless), std::string_view("garbage")}) {
        EXPECT_FALSE(ParseEvolutionStoreSummary(bytes)) << bytes.size();
    }
}

// An account whose server marks a folder Trash under a name no list knows: left out, with its
// subfolder, as the store summary beside its folders.db says.
TEST_F(EvolutionStoreTest, EveryFolderLeftOutByTheServersMarks) {
    WriteImapAccount("acc", "Work", "folder://acc/Sent");
    {
        CamelWriter cache(CacheDb("acc"));
        for (const char* name : {"INBOX", "Sent", "Rundablage", "Rundablage/alt", "Archive", "Archive/2020"}) {
            cache.AddFolder(name);
        }
    }
    WriteFile(CacheDb("acc").parent_path() / ".ev-store-summary", kSummaryBytes);
    const std::unique_ptr<Store> store = OpenAccount("Work");
    ASSERT_NE(store, nullptr);
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> names;
    for (const FolderEntry& entry : folders) {
        names.push_back(entry.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Sent", "Inbox", "Archive", "Archive/2020"}));
    // A summary that cannot be read leaves the folders to their names.
    WriteFile(CacheDb("acc").parent_path() / ".ev-store-summary", kSummaryBytes.substr(0, 50));
    ASSERT_TRUE(OpenAccount("Work")->ListFolders(folders));
    EXPECT_EQ(folders.size(), 6u);
}
