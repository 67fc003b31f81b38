// SPDX-License-Identifier: GPL-3.0-or-later
// The mail session of one run: a thin holder over mailstore::OpenStore that keeps the open store and
// at most one open folder, as the folder walk expects of it.
#include "core/MAPIEx.h"

#include "Util/Log.h"
#include "core/RunRecords.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/cache/SummaryCache.h"
#include "mailstore/headers/TextCodec.h"

#include <string>
#include <utility>

std::unique_ptr<CMAPIEx> m_pMAPIMgr;

namespace {

StoreOpener& Opener() {
    static StoreOpener opener;
    return opener;
}

// The summary cache says in the log when it was used, rebuilt or ignored.
void LogSummaryCache(std::string_view line) {
    std::u16string text;
    mailstore::AppendUtf8AsUtf16(line, text, line.size());
    LogAt("mailstore/SummaryCache", 0, text);
}

} // namespace

void SetStoreOpener(StoreOpener opener) {
    Opener() = std::move(opener);
}

CMAPIEx::~CMAPIEx() {
    m_pFolder.reset();
    m_pStore = nullptr;
    m_stores.clear();
    m_bSession = false;
}

bool CMAPIEx::Init() {
    // A network store's waits end as soon as the user stops the run.
    mailstore::SetStoreStopFlag(&g_bStopAnalyse);
    mailstore::SetSummaryCacheLogger(&LogSummaryCache);
    return true;
}

bool CMAPIEx::Login() {
    m_bSession = true;
    return true;
}

bool CMAPIEx::OpenMessageStore() {
    if (!m_bSession) {
        return false;
    }
    m_pFolder.reset();
    m_pStore = nullptr;
    m_index = 0;
    m_stores.clear();
    m_listed.clear();
    m_failedStore.clear();
    m_failedLocation.reset();
    bool opened = false;
    if (Opener()) {
        std::unique_ptr<mailstore::Store> store = Opener()();
        opened = store != nullptr;
        if (opened) {
            m_stores.push_back(std::move(store));
        }
    } else {
        opened = mailstore::OpenStores(m_stores, m_failedStore, &m_failedLocation);
    }
    // A store of the caller's own (a test's) is not the setting's: only --folders chooses for it.
    m_scope = Opener() ? mailstore::CurrentFolderScope().value_or(mailstore::FolderScope::InboxAndSent)
                       : mailstore::ChosenFolderScope(mailstore::SystemEnvironment());
    if (opened && m_scope == mailstore::FolderScope::All) {
        // Every folder is asked for: a store that cannot list its folders is not read by halves.
        for (const std::unique_ptr<mailstore::Store>& store : m_stores) {
            std::vector<mailstore::FolderEntry>& folders = m_listed.emplace_back();
            if (!store->ListFolders(folders)) {
                const mailstore::StoreInfo& info = store->Info();
                m_failedStore = info.location.string();
                mailstore::NoteStoreProblem(
                    {mailstore::StoreProblem::Kind::Unusable,
                     "every folder (--folders all) cannot be listed of the " +
                         (info.kind.empty() ? std::string("mail store") : info.kind) + " " + m_failedStore +
                         "; read its Inbox and Sent folder with --folders inbox" +
                         (info.everyFolderStore.empty()
                              ? std::string()
                              : ", or every folder beside them with --store " + info.everyFolderStore)});
                opened = false;
                break;
            }
        }
    }
    if (!opened) {
        // A store that does not open stops the whole run: none of the others is counted without it.
        m_stores.clear();
        m_listed.clear();
        return false;
    }
    m_pStore = m_stores.front().get();
    return true;
}

bool CMAPIEx::SelectStore(std::size_t index) {
    if (index >= m_stores.size()) {
        return false;
    }
    m_pFolder.reset();
    m_pStore = m_stores[index].get();
    m_index = index;
    return true;
}

mailstore::Folder* CMAPIEx::OpenSentItems() {
    if (!m_pStore) {
        return nullptr;
    }
    return KeepFolder(m_pStore->OpenSentItems());
}

mailstore::Folder* CMAPIEx::OpenInbox() {
    if (!m_pStore) {
        return nullptr;
    }
    return KeepFolder(m_pStore->OpenInbox());
}

bool CMAPIEx::ListFolders(std::vector<mailstore::FolderEntry>& folders) {
    folders.clear();
    if (m_pStore != nullptr && m_index < m_listed.size()) {
        folders = m_listed[m_index];
        return true;
    }
    return m_pStore != nullptr && m_pStore->ListFolders(folders);
}

std::vector<std::string> CMAPIEx::OwnAddresses() const {
    std::vector<std::string> addresses;
    for (const std::unique_ptr<mailstore::Store>& store : m_stores) {
        for (std::string& address : store->OwnAddresses()) {
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

mailstore::Folder* CMAPIEx::OpenListedFolder(const mailstore::FolderEntry& entry) {
    if (!m_pStore) {
        return nullptr;
    }
    return KeepFolder(m_pStore->OpenListedFolder(entry));
}

mailstore::StoreInfo CMAPIEx::StoreInfo() const {
    return m_pStore ? m_pStore->Info() : mailstore::StoreInfo{};
}

std::vector<mailstore::StoreInfo> CMAPIEx::StoreInfos() const {
    std::vector<mailstore::StoreInfo> infos;
    for (const std::unique_ptr<mailstore::Store>& store : m_stores) {
        infos.push_back(store->Info());
    }
    return infos;
}

mailstore::Folder* CMAPIEx::KeepFolder(std::unique_ptr<mailstore::Folder> folder) {
    if (!folder) {
        return nullptr;
    }
    m_pFolder = std::move(folder);
    return m_pFolder.get();
}
