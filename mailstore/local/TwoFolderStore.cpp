// SPDX-License-Identifier: GPL-3.0-or-later
// A store of two folders, each opened by its own opener.
#include "mailstore/local/TwoFolderStore.h"

namespace mailstore {

namespace {

// Keeps two paths, a cache key and two openers, and runs an opener on each request for a folder,
// so construction opens nothing and no opened folder is kept between calls. Both openers get the
// same cache key.
class TwoFolderStore final : public Store {
public:
    TwoFolderStore(StoreInfo info, std::filesystem::path inbox, std::filesystem::path sent,
                   std::filesystem::path cacheKey, FolderOpener openInbox, FolderOpener openSent)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)), m_cacheKey(std::move(cacheKey)),
          m_openInbox(std::move(openInbox)), m_openSent(std::move(openSent)) {
        // m_info belongs to the base class, so it cannot be set in the initialiser list.
        m_info = std::move(info);
    }
    std::unique_ptr<Folder> OpenSentItems() override {
        // With an empty path the opener is not called at all, so a store without a Sent folder may
        // be given an empty function for it.
        return m_sent.empty() ? nullptr : m_openSent(m_sent, m_cacheKey);
    }
    std::unique_ptr<Folder> OpenInbox() override { return m_openInbox(m_inbox, m_cacheKey); }

private:
    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
    std::filesystem::path m_cacheKey;
    FolderOpener m_openInbox;
    FolderOpener m_openSent;
};

} // namespace

std::unique_ptr<Store> MakeTwoFolderStore(StoreInfo info, std::filesystem::path inbox, std::filesystem::path sent,
                                          std::filesystem::path cacheKey, FolderOpener openInbox,
                                          FolderOpener openSent) {
    return std::make_unique<TwoFolderStore>(std::move(info), std::move(inbox), std::move(sent), std::move(cacheKey),
                                            std::move(openInbox), std::move(openSent));
}

} // namespace mailstore
