// SPDX-License-Identifier: GPL-3.0-or-later
// A store with every folder of mail listed beside its Inbox and Sent folder.
#include "mailstore/local/ListedStore.h"

#include <algorithm>
#include <utility>

namespace mailstore {

namespace {

class ListedStore final : public Store {
public:
    ListedStore(std::unique_ptr<Store> store, FolderLister lister, ListedFolderOpener opener,
                std::vector<std::string> ownAddresses)
        : m_store(std::move(store)), m_lister(std::move(lister)), m_opener(std::move(opener)),
          m_ownAddresses(std::move(ownAddresses)) {
        m_info = m_store->Info();
    }

    std::unique_ptr<Folder> OpenSentItems() override { return m_store->OpenSentItems(); }
    std::unique_ptr<Folder> OpenInbox() override { return m_store->OpenInbox(); }

    bool ListFolders(std::vector<FolderEntry>& folders) override {
        folders.clear();
        std::vector<FolderEntry> others;
        if (!m_lister(others)) {
            return false;
        }
        if (!m_info.sent.empty()) {
            folders.push_back(FolderEntry{"Sent", m_info.sent, true});
        }
        if (!m_info.inbox.empty()) {
            folders.push_back(FolderEntry{"Inbox", m_info.inbox, false});
        }
        std::sort(others.begin(), others.end(),
                  [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
        for (FolderEntry& entry : others) {
            if (!IsReadAlready(entry.path)) {
                entry.sent = false;
                folders.push_back(std::move(entry));
            }
        }
        return true;
    }

    std::unique_ptr<Folder> OpenListedFolder(const FolderEntry& entry) override {
        if (!m_info.sent.empty() && entry.path == m_info.sent) {
            return m_store->OpenSentItems();
        }
        if (!m_info.inbox.empty() && entry.path == m_info.inbox) {
            return m_store->OpenInbox();
        }
        return m_opener(entry);
    }

    std::vector<std::string> OwnAddresses() const override {
        std::vector<std::string> addresses = m_store->OwnAddresses();
        addresses.insert(addresses.end(), m_ownAddresses.begin(), m_ownAddresses.end());
        return addresses;
    }

private:
    bool IsReadAlready(const std::filesystem::path& path) const {
        return path == m_info.inbox || (!m_info.sent.empty() && path == m_info.sent) ||
               std::find(m_info.sentArchives.begin(), m_info.sentArchives.end(), path) != m_info.sentArchives.end();
    }

    std::unique_ptr<Store> m_store;
    FolderLister m_lister;
    ListedFolderOpener m_opener;
    std::vector<std::string> m_ownAddresses;
};

} // namespace

std::unique_ptr<Store> WithEveryFolder(std::unique_ptr<Store> store, FolderLister lister, ListedFolderOpener opener,
                                       std::vector<std::string> ownAddresses) {
    if (!store) {
        return nullptr;
    }
    return std::make_unique<ListedStore>(std::move(store), std::move(lister), std::move(opener),
                                         std::move(ownAddresses));
}

} // namespace mailstore
