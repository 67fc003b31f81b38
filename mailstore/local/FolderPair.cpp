// Stores of two folders named one by one, each read by its own format.
#include "mailstore/local/FolderPair.h"

#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"

#include <system_error>

namespace mailstore {

namespace {

bool IsEmptyFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with('.')) {
            return false;
        }
    }
    return !ec;
}

class FolderPairStore final : public Store {
public:
    FolderPairStore(std::filesystem::path inbox, std::filesystem::path sent, const std::filesystem::path& location,
                    std::string kind)
        : m_inbox(std::move(inbox)), m_sent(std::move(sent)) {
        m_info.kind = std::move(kind);
        m_info.location = location;
        if (!m_inbox.empty() && FindFolderFormat(m_inbox)) {
            m_info.inbox = m_inbox;
        }
        if (const std::optional<FolderFormat> format = m_sent.empty() ? std::nullopt : FindFolderFormat(m_sent)) {
            m_info.sent = m_sent;
            if (*format == FolderFormat::Mbox) {
                m_info.sentArchives = FindSentArchives(m_sent);
            }
        }
    }
    std::unique_ptr<Folder> OpenSentItems() override {
        // An mbox Sent file comes with its monthly archives.
        if (!m_sent.empty() && FindFolderFormat(m_sent) == FolderFormat::Mbox) {
            return OpenMboxSentFolder(m_sent, m_info.location);
        }
        return Open(m_sent);
    }
    std::unique_ptr<Folder> OpenInbox() override { return Open(m_inbox); }

private:
    std::unique_ptr<Folder> Open(const std::filesystem::path& path) const {
        // The store's location names the summary cache of both folders.
        return path.empty() ? nullptr : OpenFolderByFormat(path, m_info.location);
    }

    std::filesystem::path m_inbox;
    std::filesystem::path m_sent;
};

} // namespace

std::optional<FolderFormat> FindFolderFormat(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        if (IsMaildirFolder(path)) {
            return FolderFormat::Maildir;
        }
        if (IsMhFolder(path) || IsEmptyFolder(path)) {
            return FolderFormat::Mh;
        }
        return std::nullopt;
    }
    if (IsMboxFile(path)) {
        return FolderFormat::Mbox;
    }
    return std::nullopt;
}

const char* FolderFormatName(FolderFormat format) {
    switch (format) {
    case FolderFormat::Maildir:
        return "Maildir";
    case FolderFormat::Mh:
        return "MH";
    case FolderFormat::Mbox:
        return "mbox";
    }
    return "mbox";
}

std::unique_ptr<Folder> OpenFolderByFormat(const std::filesystem::path& path, const std::filesystem::path& store) {
    const std::optional<FolderFormat> format = FindFolderFormat(path);
    if (!format) {
        return nullptr;
    }
    switch (*format) {
    case FolderFormat::Maildir:
        return OpenMaildirFolder(path, store);
    case FolderFormat::Mh:
        return OpenMhFolder(path, store);
    case FolderFormat::Mbox:
        return OpenMboxFolder(path, store);
    }
    return nullptr;
}

std::unique_ptr<Store> OpenFolderPairStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                           const std::filesystem::path& location, std::string kind) {
    auto store = std::make_unique<FolderPairStore>(inbox, sent, location, std::move(kind));
    if (store->Info().inbox.empty() && store->Info().sent.empty()) {
        return nullptr;
    }
    return store;
}

} // namespace mailstore
