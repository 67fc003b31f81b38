// SPDX-License-Identifier: GPL-3.0-or-later
// KMail's local folders: every folder with its subfolders in .NAME.directory, KMail's own folders
// (outbox, drafts, trash, templates) and folders of other left-out names with what lies beneath them
// left out, and the addresses of ~/.config/emailidentities, whether the discovery finds the folders
// or they are named as a Maildir.
#include "MailstoreTestSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/clients/KMailStore.h"

#include <gtest/gtest.h>

namespace {

using namespace mailtest;
using namespace mailstore;

TEST(KMailStoreTest, IdentitiesOfEveryIdentityGroup) {
    const struct {
        const char* label;
        const char* text;
        std::vector<std::string> addresses;
    } cases[] = {
        {"two identities with aliases",
         "[General]\nDefault Identity=12\n\n[Identity #0]\nEmail Address=me@home.example\nEmail Aliases=Me "
         "<me.work@office.example>,alias@x.example\nIdentity=Home\nName=Me\nDrafts=7\n\n[Identity #1]\n"
         "Email Address=Me@Home.example\nEmail Aliases=\n",
         {"me@home.example", "me.work@office.example", "alias@x.example", "Me@Home.example"}},
        {"no identity groups", "[General]\nEmail Address=not@an.identity\n", {}},
        {"garbage", "\x01\xff[[Identity #0\n==\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseKMailIdentities(c.text), c.addresses) << c.label;
    }
}

class KMailFoldersTest : public ::testing::Test {
protected:
    KMailFoldersTest() : m_home(m_dir.path() / "home"), m_root(m_home / ".local/share/local-mail") {
        for (const char* folder :
             {"inbox", "sent-mail", "outbox", "drafts", "trash", "templates", "Archive", ".Archive.directory/2023",
              ".Archive.directory/.2023.directory/Q4", ".inbox.directory/Projects", ".inbox.directory/Papierkorb",
              ".inbox.directory/.Papierkorb.directory/alt", ".trash.directory/old", "Spam"}) {
            MakeMaildirFolder(m_root / folder);
        }
        // A folder that holds only subfolders, and a directory that is no folder.
        std::filesystem::create_directories(m_root / ".Lists.directory/dev/cur");
        std::filesystem::create_directories(m_root / "notes");
        WriteFile(m_home / ".config/emailidentities",
                  "[Identity #0]\nEmail Address=me@home.example\nEmail Aliases=alias@x.example\n");
    }
    static std::vector<std::string> Names(Store& store) {
        std::vector<FolderEntry> folders;
        EXPECT_TRUE(store.ListFolders(folders));
        std::vector<std::string> names;
        for (const FolderEntry& entry : folders) {
            names.push_back(entry.name + (entry.sent ? " (sent)" : ""));
            EXPECT_NE(store.OpenListedFolder(entry), nullptr) << entry.name;
        }
        return names;
    }

    TempDir m_dir;
    std::filesystem::path m_home;
    std::filesystem::path m_root;
};

TEST_F(KMailFoldersTest, EveryFolderAndTheIdentitiesFoundOrNamed) {
    const std::vector<std::string> expected{"Sent (sent)",     "Inbox",     "Archive",       "Archive/2023",
                                            "Archive/2023/Q4", "Lists/dev", "inbox/Projects"};
    const std::optional<FoundStore> found = FindDefaultStore(FakeEnvironment({{"HOME", m_home.string()}}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->origin, "kmail");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Names(*store), expected);
    EXPECT_EQ(store->OwnAddresses(), (std::vector<std::string>{"me@home.example", "alias@x.example"}));
    EXPECT_EQ(store->Info().inbox, m_root / "inbox");

    // Named as a Maildir (as the store chooser writes it), the same folders and addresses.
    const ScopedEnv home("HOME", m_home.string());
    const ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    const std::unique_ptr<Store> named = OpenStoreAt(StoreLocation(StoreLocation::Kind::Maildir, m_root));
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(Names(*named), expected);
    EXPECT_EQ(named->OwnAddresses().size(), 2u);
    // Another Maildir stays a Maildir of its own layout.
    MakeMaildirFolder(m_dir.path() / "other" / "inbox");
    const std::unique_ptr<Store> other =
        OpenStoreAt(StoreLocation(StoreLocation::Kind::Maildir, m_dir.path() / "other"));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(other->OwnAddresses().empty());
}

} // namespace
