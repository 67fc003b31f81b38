// SPDX-License-Identifier: GPL-3.0-or-later
// The listing a count of every folder reads from a store kind that opens an Inbox and a Sent folder
// only: what comes first, what is not read twice, who opens which folder.
#include "mailstore/local/ListedStore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mailstore::FolderEntry;

// A folder that remembers who opened it.
class NamedFolder final : public mailstore::Folder {
public:
    explicit NamedFolder(std::string name) : name(std::move(name)) {}
    std::unique_ptr<mailstore::ContentsTable> GetContentsTable() override { return nullptr; }
    std::unique_ptr<mailstore::Message> OpenEntry(const mailstore::EntryId&) override { return nullptr; }
    std::string name;
};

class PairStore final : public mailstore::Store {
public:
    PairStore() {
        m_info.kind = "mbox";
        m_info.inbox = "/m/inbox";
        m_info.sent = "/m/sent-mail";
        m_info.sentArchives = {"/m/sent-mail-dec-2026"};
    }
    std::unique_ptr<mailstore::Folder> OpenSentItems() override { return std::make_unique<NamedFolder>("own sent"); }
    std::unique_ptr<mailstore::Folder> OpenInbox() override { return std::make_unique<NamedFolder>("own inbox"); }
    std::vector<std::string> OwnAddresses() const override { return {"me@example.org"}; }
};

std::string NameOf(const std::unique_ptr<mailstore::Folder>& folder) {
    return folder ? static_cast<NamedFolder&>(*folder).name : "null";
}

TEST(ListedStore, SentThenInboxThenOthersByNameEachOnce) {
    std::unique_ptr<mailstore::Store> store = mailstore::WithEveryFolder(
        std::make_unique<PairStore>(),
        [](std::vector<FolderEntry>& others) {
            // As a directory listing gives them: unsorted, the Inbox, the Sent file and its archive among them.
            others = {{"zeta", "/m/zeta", false},
                      {"sent-mail", "/m/sent-mail", true},
                      {"Archive/2024", "/m/Archive/2024", true},
                      {"inbox", "/m/inbox", false},
                      {"sent-mail-dec-2026", "/m/sent-mail-dec-2026", false}};
            return true;
        },
        [](const FolderEntry& entry) { return std::make_unique<NamedFolder>("opener " + entry.name); },
        {"alias@example.org"});
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Info().kind, "mbox");

    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    const std::vector<FolderEntry> expected = {{"Sent", "/m/sent-mail", true},
                                               {"Inbox", "/m/inbox", false},
                                               {"Archive/2024", "/m/Archive/2024", false},
                                               {"zeta", "/m/zeta", false}};
    EXPECT_EQ(folders.size(), expected.size());
    for (std::size_t i = 0; i < std::min(folders.size(), expected.size()); ++i) {
        EXPECT_EQ(folders[i].name, expected[i].name) << i;
        EXPECT_EQ(folders[i].path, expected[i].path) << i;
        EXPECT_EQ(folders[i].sent, expected[i].sent) << i; // only the store's own Sent folder is marked
    }
    EXPECT_EQ(NameOf(store->OpenListedFolder(folders[0])), "own sent");
    EXPECT_EQ(NameOf(store->OpenListedFolder(folders[1])), "own inbox");
    EXPECT_EQ(NameOf(store->OpenListedFolder(folders[3])), "opener zeta");
    EXPECT_EQ(store->OwnAddresses(), (std::vector<std::string>{"me@example.org", "alias@example.org"}));
}

TEST(ListedStore, AListerThatFailsListsNothingAndAStoreWithoutSentStartsWithItsInbox) {
    auto failing = mailstore::WithEveryFolder(
        std::make_unique<PairStore>(), [](std::vector<FolderEntry>&) { return false; },
        [](const FolderEntry&) { return nullptr; });
    std::vector<FolderEntry> folders = {{"stale", "/x", false}};
    EXPECT_FALSE(failing->ListFolders(folders));
    EXPECT_TRUE(folders.empty());

    class InboxOnly final : public mailstore::Store {
    public:
        InboxOnly() { m_info.inbox = "/m/inbox"; }
        std::unique_ptr<mailstore::Folder> OpenSentItems() override { return nullptr; }
        std::unique_ptr<mailstore::Folder> OpenInbox() override { return std::make_unique<NamedFolder>("own inbox"); }
    };
    auto inboxOnly = mailstore::WithEveryFolder(
        std::make_unique<InboxOnly>(),
        [](std::vector<FolderEntry>& others) {
            others = {{"a", "/m/a", false}};
            return true;
        },
        [](const FolderEntry&) { return nullptr; });
    ASSERT_TRUE(inboxOnly->ListFolders(folders));
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].name, "Inbox");
    EXPECT_FALSE(folders[0].sent);
    EXPECT_EQ(folders[1].path, "/m/a");
    EXPECT_EQ(mailstore::WithEveryFolder(nullptr, {}, {}), nullptr);
}

} // namespace
