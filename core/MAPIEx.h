// SPDX-License-Identifier: GPL-3.0-or-later
// CMAPIEx: the mail session of one analysis run, holding the store and the folder opened last, over
// the local mail stores of mailstore/.
#pragma once

#include "mailstore/MailSource.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CMAPIEx {
public:
    CMAPIEx() = default;
    // Releases the folder, then the store, then the session.
    ~CMAPIEx();
    CMAPIEx(const CMAPIEx&) = delete;
    CMAPIEx& operator=(const CMAPIEx&) = delete;

    // Prepares the mail layer for the process; true on success. Any thread.
    static bool Init();
    // Starts a new session; true on success.
    bool Login();
    // Opens the default store (or every one set with mailstore::SetStoreLocations, in order); true when
    // each opened. The first is the current store.
    bool OpenMessageStore();
    // The stores opened, and which of them the folders below come from; choosing another closes the
    // folder held.
    std::size_t StoreCount() const { return m_stores.size(); }
    bool SelectStore(std::size_t index);
    // Which store did not open, as the user named it; empty when none failed or it is not known.
    const std::string& FailedStore() const { return m_failedStore; }
    // Where that store is, when it was named and could not be opened (a refused login, an unreachable
    // server); nothing when it opened and cannot list its folders.
    const std::optional<mailstore::StoreLocation>& FailedLocation() const { return m_failedLocation; }
    // The current store's Sent folder, or null. The wrapper owns the folder it returns and keeps at most one:
    // a folder that opens replaces the one held before; a failed open leaves it.
    mailstore::Folder* OpenSentItems();
    // The store's Inbox, or null; held as OpenSentItems holds its folder.
    mailstore::Folder* OpenInbox();
    // Every folder of mail of the current store (mailstore::Store::ListFolders); false when its kind
    // does not list them. With every folder, the list OpenMessageStore made (listing a store's folders
    // may read every folder's summary), else listed now.
    bool ListFolders(std::vector<mailstore::FolderEntry>& folders);
    // The own addresses every open store's settings name (mailstore::Store::OwnAddresses).
    std::vector<std::string> OwnAddresses() const;
    // One of them, held as OpenSentItems holds its folder; null when it cannot be opened.
    mailstore::Folder* OpenListedFolder(const mailstore::FolderEntry& entry);
    // The folders the run reads (mailstore::ChosenFolderScope), as OpenMessageStore found them.
    mailstore::FolderScope FolderScope() const { return m_scope; }
    // The current store's account of itself; empty when no store is open.
    mailstore::StoreInfo StoreInfo() const;
    // Every open store's, in order.
    std::vector<mailstore::StoreInfo> StoreInfos() const;

private:
    mailstore::Folder* KeepFolder(std::unique_ptr<mailstore::Folder> folder);

    bool m_bSession = false;
    std::vector<std::unique_ptr<mailstore::Store>> m_stores;
    mailstore::Store* m_pStore = nullptr; // the current one of m_stores
    std::size_t m_index = 0;              // of m_pStore in m_stores
    // With every folder: each store's folders, as OpenMessageStore listed them.
    std::vector<std::vector<mailstore::FolderEntry>> m_listed;
    std::string m_failedStore;
    std::optional<mailstore::StoreLocation> m_failedLocation;
    mailstore::FolderScope m_scope = mailstore::FolderScope::InboxAndSent;
    std::unique_ptr<mailstore::Folder> m_pFolder;
};

// The wrapper of the current run; null between runs. Worker thread, inside g_csAnalyse.
extern std::unique_ptr<CMAPIEx> m_pMAPIMgr;

// What OpenMessageStore uses to open the store (one store) instead of mailstore::OpenStores, by tests with a
// store of their own and by the command-line report to learn whether the store opened. Null restores
// mailstore::OpenStore. Call between runs only; the opener runs on the worker thread.
using StoreOpener = std::function<std::unique_ptr<mailstore::Store>()>;
void SetStoreOpener(StoreOpener opener);
