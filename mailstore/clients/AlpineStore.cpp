// SPDX-License-Identifier: GPL-3.0-or-later
// Finding alpine's folders through ~/.pinerc.
#include "mailstore/clients/AlpineStore.h"

#include "mailstore/clients/ClientAddresses.h"
#include "mailstore/clients/PineConfig.h"
#include "mailstore/local/FolderPair.h"

namespace mailstore {

namespace {

// Turns ~/.pinerc into a mail store and into a line of text about where was looked. Both public
// functions read the file through ReadPinerc() and resolve its folders through FoldersOf(), so the
// report names the folders that the search tests. FoldersOf() relies on the home directory being
// set, which a successful ReadPinerc() proves. A folder counts as present when FindFolderFormat()
// knows its format. Environment variables fill in what the file leaves open, and an empty one is
// treated as unset.
std::optional<std::string> Variable(const DiscoveryContext& context, const char* name) {
    if (!context.environment.get) {
        return std::nullopt;
    }
    std::optional<std::string> value = context.environment.get(name);
    return value && !value->empty() ? value : std::nullopt;
}

std::optional<PineConfig> ReadPinerc(const DiscoveryContext& context) {
    if (!context.home) {
        return std::nullopt;
    }
    std::string text;
    if (!ReadSmallFile(*context.home / ".pinerc", text)) {
        return std::nullopt;
    }
    return ParsePinerc(text);
}

// Dereferences context.home without a test, so call it only with a config that ReadPinerc()
// returned. An unset MAIL is passed on as an empty string.
PineFolders FoldersOf(const PineConfig& config, const DiscoveryContext& context) {
    return ResolvePineFolders(config, *context.home, Variable(context, "MAIL").value_or(""));
}

std::optional<PineFolders> ReadPineFolders(const DiscoveryContext& context) {
    const std::optional<PineConfig> config = ReadPinerc(context);
    if (!config) {
        return std::nullopt;
    }
    return FoldersOf(*config, context);
}

// Every folder of the local folder collections, never the postponed messages nor the form letters;
// the address alpine sends as (customized-hdrs' From, else user-id, or the login name, at
// user-domain) and the alt-addresses that are one address each, as written or as a regular expression.
FolderPairListing ListingOf(const PineConfig& config, const PineFolders& folders, const DiscoveryContext& context) {
    FolderPairListing listing;
    listing.listed = true;
    listing.trees = folders.collections;
    // An unset folder is an empty path and must not get into the list of folders to leave out.
    for (const std::filesystem::path& path : {folders.postponed, folders.formLetters}) {
        if (!path.empty()) {
            listing.leftOut.push_back(path);
        }
    }
    // A From header takes precedence even when no address can be read from it: the user and domain
    // are then not tried.
    if (const std::optional<std::string> from = PineFromHeader(config)) {
        listing.ownAddresses = AddressesOfValue(*from);
    } else if (config.userDomain) {
        std::optional<std::string> user = config.userId;
        if (!user) {
            user = Variable(context, "USER");
        }
        if (user) {
            listing.ownAddresses = AddressesOfValue(*user + "@" + *config.userDomain);
        }
    }
    for (const std::string& alternate : config.altAddresses) {
        // alpine compares an alternate as it is written first, then as a regular expression.
        if (const std::vector<std::string> plain = AddressesOfValue(alternate);
            plain.size() == 1 && plain.front() == alternate) {
            listing.ownAddresses.push_back(plain.front());
        } else if (std::optional<std::string> address = AddressOfPattern(alternate)) {
            // Reached when the text is not exactly its one parsed address. An alternate that gives
            // no address as a pattern either is dropped without notice.
            listing.ownAddresses.push_back(std::move(*address));
        }
    }
    return listing;
}

// Tells three cases apart for the report: an empty path, a folder whose format is known (shown in
// brackets), and a path at which no folder format was found.
std::string Shown(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return "none on this machine";
    }
    const std::optional<FolderFormat> format = FindFolderFormat(folder);
    return folder.string() + (format ? std::string(" (") + FolderFormatName(*format) + ")" : " (not there)");
}

} // namespace

// One of the two folders is enough for a store; the missing one keeps an empty path. Without
// either, the result is nothing, even though the file was read.
std::optional<FoundStore> FindAlpineStore(const DiscoveryContext& context) {
    const std::optional<PineConfig> config = ReadPinerc(context);
    if (!config) {
        return std::nullopt;
    }
    const std::optional<PineFolders> folders = FoldersOf(*config, context);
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
    // Without a local folder collection the home directory serves as the store's root.
    found.root = folders->collection.empty() ? *context.home : folders->collection;
    found.listing = ListingOf(*config, *folders, context);
    return found;
}

// Adds one line when the home directory is known, and none otherwise. Unlike FindAlpineStore() it
// also names folders that are not there, so that a user can see why no store was found.
void AlpinePlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (!context.home) {
        return;
    }
    const std::filesystem::path file = *context.home / ".pinerc";
    const std::optional<PineFolders> folders = ReadPineFolders(context);
    // An unreadable file is reported like a missing one, since ReadPinerc() returns nothing for
    // both.
    if (!folders) {
        places.push_back("alpine's settings " + file.string() + " (none)");
        return;
    }
    places.push_back("alpine's settings " + file.string() + ": Inbox " + Shown(folders->inbox) + ", Sent " +
                     Shown(folders->sent));
}

} // namespace mailstore
