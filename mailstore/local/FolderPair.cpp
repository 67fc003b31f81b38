// SPDX-License-Identifier: GPL-3.0-or-later
// Stores of two folders named one by one, each read by its own format.
#include "mailstore/local/FolderPair.h"

#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"
#include "mailstore/local/TwoFolderStore.h"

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
    StoreInfo info;
    info.kind = std::move(kind);
    info.location = location;
    if (!inbox.empty() && FindFolderFormat(inbox)) {
        info.inbox = inbox;
    }
    if (const std::optional<FolderFormat> format = sent.empty() ? std::nullopt : FindFolderFormat(sent)) {
        info.sent = sent;
        if (*format == FolderFormat::Mbox) {
            info.sentArchives = FindSentArchives(sent);
        }
    }
    if (info.inbox.empty() && info.sent.empty()) {
        return nullptr;
    }
    // The store's location names the summary cache of both folders.
    const auto open = [](const std::filesystem::path& path, const std::filesystem::path& cacheKey) {
        return path.empty() ? nullptr : OpenFolderByFormat(path, cacheKey);
    };
    // An mbox Sent file comes with its monthly archives.
    const auto openSent = [open](const std::filesystem::path& path, const std::filesystem::path& cacheKey) {
        return FindFolderFormat(path) == FolderFormat::Mbox ? OpenMboxSentFolder(path, cacheKey) : open(path, cacheKey);
    };
    return MakeTwoFolderStore(std::move(info), inbox, sent, location, open, openSent);
}

} // namespace mailstore
