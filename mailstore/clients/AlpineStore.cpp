// SPDX-License-Identifier: GPL-3.0-or-later
// Finding alpine's folders through ~/.pinerc.
#include "mailstore/clients/AlpineStore.h"

#include "mailstore/clients/PineConfig.h"
#include "mailstore/local/FolderPair.h"

namespace mailstore {

namespace {

std::optional<PineFolders> ReadPineFolders(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    std::string text;
    if (!ReadSmallFile(*context.home / ".pinerc", text)) {
        return std::nullopt;
    }
    std::filesystem::path spool;
    if (context.environment.get) {
        spool = context.environment.get("MAIL").value_or("");
    }
    return ResolvePineFolders(ParsePinerc(text), *context.home, spool);
}

std::string Shown(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return "none on this machine";
    }
    const std::optional<FolderFormat> format = FindFolderFormat(folder);
    return folder.string() + (format ? std::string(" (") + FolderFormatName(*format) + ")" : " (not there)");
}

} // namespace

std::optional<FoundStore> FindAlpineStore(const DiscoveryContext& context) {
    const std::optional<PineFolders> folders = ReadPineFolders(context);
    if (!folders) {
        return std::nullopt;
    }
    FoundStore found{FoundStore::Kind::FolderPair, {}, {}, (*context.home / ".pinerc").string()};
    if (!folders->inbox.empty() && FindFolderFormat(folders->inbox)) {
        found.inbox = folders->inbox;
    }
    if (!folders->sent.empty() && FindFolderFormat(folders->sent)) {
        found.sent = folders->sent;
    }
    if (found.inbox.empty() && found.sent.empty()) {
        return std::nullopt;
    }
    found.root = folders->collection.empty() ? *context.home : folders->collection;
    return found;
}

void AlpinePlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (!context.home) {
        return;
    }
    const std::filesystem::path file = *context.home / ".pinerc";
    const std::optional<PineFolders> folders = ReadPineFolders(context);
    if (!folders) {
        places.push_back("alpine's settings " + file.string() + " (none)");
        return;
    }
    places.push_back("alpine's settings " + file.string() + ": Inbox " + Shown(folders->inbox) + ", Sent " +
                     Shown(folders->sent));
}

} // namespace mailstore
