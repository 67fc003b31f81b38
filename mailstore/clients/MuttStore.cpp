// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the store of mutt's or neomutt's configuration, and saying what was read.
#include "mailstore/clients/MuttStore.h"

#include "mailstore/clients/ClientAddresses.h"
#include "mailstore/local/FolderPair.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"

#include <algorithm>
#include <system_error>

namespace mailstore {

namespace {

std::filesystem::path ConfigHome(const DiscoveryContext& context) {
    if (context.environment.get) {
        if (const std::optional<std::string> value = context.environment.get("XDG_CONFIG_HOME");
            value && !value->empty()) {
            return *value;
        }
    }
    return *context.home / ".config";
}

bool IsFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// neomutt's user files in its own order; `own` is false for those that mutt reads too.
struct Candidate {
    std::filesystem::path path;
    bool own;
};
std::vector<Candidate> NeomuttFiles(const DiscoveryContext& context) {
    const std::filesystem::path config = ConfigHome(context);
    const std::filesystem::path& home = *context.home;
    return {{config / "neomutt/neomuttrc", true}, {config / "neomutt/muttrc", true},
            {config / "mutt/neomuttrc", true},    {config / "mutt/muttrc", false},
            {home / ".neomutt/neomuttrc", true},  {home / ".neomutt/muttrc", true},
            {home / ".mutt/neomuttrc", true},     {home / ".mutt/muttrc", false},
            {home / ".neomuttrc", true},          {home / ".muttrc", false}};
}

std::vector<std::filesystem::path> MuttFiles(const DiscoveryContext& context) {
    const std::filesystem::path& home = *context.home;
    return {home / ".muttrc", home / ".mutt/muttrc", ConfigHome(context) / "mutt/muttrc"};
}

MuttContext MuttContextOf(const DiscoveryContext& context, const MuttConfigFile& file) {
    MuttContext mutt;
    mutt.reader = file.reader;
    mutt.home = context.home ? context.home->string() : std::string();
    const Environment& environment = context.environment;
    mutt.variable = [&environment](std::string_view name) -> std::optional<std::string> {
        return environment.get ? environment.get(std::string(name).c_str()) : std::nullopt;
    };
    mutt.file = file.path.string();
    // ReadSmallFile reads regular files only: a FIFO or a device that `source` names is passed over.
    mutt.readFile = [](const std::string& path) -> std::optional<std::string> {
        std::string text;
        if (!ReadSmallFile(path, text)) {
            return std::nullopt;
        }
        return text;
    };
    return mutt;
}

std::optional<MuttConfig> ReadMuttConfig(const MuttConfigFile& file, const DiscoveryContext& context) {
    std::string text;
    if (!ReadSmallFile(file.path, text)) {
        return std::nullopt;
    }
    return ParseMuttConfig(text, MuttContextOf(context, file));
}

// A value that is a local path; empty for a URL (imaps://), a relative path or nothing.
std::string LocalPath(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->front() != '/' || value->find("://") != std::string::npos) {
        return {};
    }
    return *value;
}

std::optional<std::string> ValueOr(const MuttValue& value, std::optional<std::string> otherwise) {
    switch (value.state) {
    case MuttValue::State::Set:
        return value.value;
    case MuttValue::State::NotPlain:
        return std::nullopt;
    case MuttValue::State::Default:
        break;
    }
    return otherwise;
}

std::optional<std::string> NonEmptyVariable(const DiscoveryContext& context, const char* name) {
    if (!context.environment.get) {
        return std::nullopt;
    }
    std::optional<std::string> value = context.environment.get(name);
    return value && !value->empty() ? value : std::nullopt;
}

// One folder variable as the user reads it: its value and what it is on disk.
std::string DescribeVariable(const char* name, const MuttValue& value, const std::string& resolved) {
    std::string text = name;
    switch (value.state) {
    case MuttValue::State::NotPlain:
        return text + " not read (not a plain path)";
    case MuttValue::State::Default:
        text += " (mutt's default)";
        break;
    case MuttValue::State::Set:
        if (value.value.empty()) {
            return text + " unset";
        }
        break;
    }
    if (resolved.empty()) {
        return value.state == MuttValue::State::Default ? text + ": none"
                                                        : text + " " + value.value + " (not a local folder)";
    }
    const std::optional<FolderFormat> format = FindFolderFormat(resolved);
    if (format) {
        return text + " " + resolved + " (" + FolderFormatName(*format) + ")";
    }
    std::error_code ec;
    return text + " " + resolved +
           (std::filesystem::exists(resolved, ec) ? " (not a Maildir, MH folder or mbox file)" : " (not there)");
}

// The folder mutt's `+` names, read as a store of its own: a Maildir tree (what mbsync or offlineimap
// keep for mutt), an MH root or a folder of mbox files, each as its own rule lays it out.
struct FolderTree {
    const char* shape;
    std::filesystem::path inbox;
    std::filesystem::path sent;
};
std::optional<FolderTree> FindFolderTree(const std::string& folder) {
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        return std::nullopt;
    }
    if (const std::optional<MaildirLayout> maildir = FindMaildirLayout(folder)) {
        return FolderTree{"a Maildir tree", maildir->inbox, maildir->sent};
    }
    if (const std::optional<MhLayout> mh = FindMhLayout(folder)) {
        return FolderTree{"MH folders", mh->inbox, mh->sent};
    }
    if (const std::optional<MboxTreeLayout> mbox = FindMboxTreeLayout(folder, {})) {
        return FolderTree{"mbox files", mbox->inbox, mbox->sent};
    }
    return std::nullopt;
}

// What the store is: the spool and the record where they are on disk, else the folder's own Inbox and
// Sent folder in place of one the file leaves to mutt's default or keeps off this machine (a record on
// the IMAP server, an unset one). A local path the user named stands even when it is missing or not
// readable, and a value not read is no reason to guess either.
struct MuttStoreFolders {
    std::filesystem::path inbox;
    std::filesystem::path sent;
    std::optional<FolderTree> tree; // when it gave either
};
MuttStoreFolders StoreFoldersOf(const MuttConfig& config, const MuttFolders& folders) {
    const auto take = [](const std::string& path) {
        return !path.empty() && FindFolderFormat(path) ? std::filesystem::path(path) : std::filesystem::path();
    };
    const auto mayFill = [](const MuttValue& value, const std::string& path) {
        return value.state == MuttValue::State::Default || (value.state == MuttValue::State::Set && path.empty());
    };
    MuttStoreFolders store;
    store.inbox = take(folders.inbox);
    store.sent = take(folders.sent);
    const bool fillInbox = store.inbox.empty() && mayFill(config.spoolfile, folders.inbox);
    const bool fillSent = store.sent.empty() && mayFill(config.record, folders.sent);
    if (!fillInbox && !fillSent) {
        return store;
    }
    std::optional<FolderTree> tree = FindFolderTree(folders.folder);
    if (!tree || ((!fillInbox || tree->inbox.empty()) && (!fillSent || tree->sent.empty()))) {
        return store;
    }
    if (fillInbox) {
        store.inbox = tree->inbox;
    }
    if (fillSent) {
        store.sent = tree->sent;
    }
    store.tree = std::move(tree);
    return store;
}

// True when a mailbox of `mailboxes` is one a count of every folder leaves out by its name: its own, or
// beneath $folder any of its folders' (Maildir++ ".A.B" by each part), as the walk of $folder judges them.
bool IsLeftOutMailbox(const std::filesystem::path& mailbox, const std::string& folder) {
    const auto leftOut = [](const std::string& part) {
        if (part.starts_with('.') && part.size() > 1) {
            for (std::size_t start = 1; start <= part.size();) {
                const std::size_t dot = std::min(part.find('.', start), part.size());
                if (IsLeftOutFolderName(ShownFolderName(part.substr(start, dot - start)))) {
                    return true;
                }
                start = dot + 1;
            }
            return false;
        }
        return IsLeftOutFolderName(ShownFolderName(part));
    };
    const std::filesystem::path path = mailbox.lexically_normal();
    const std::filesystem::path relative =
        folder.empty() ? std::filesystem::path()
                       : path.lexically_relative(std::filesystem::path(folder).lexically_normal());
    if (relative.empty() || relative.begin()->string() == "..") {
        return leftOut(path.filename().string());
    }
    for (const std::filesystem::path& part : relative) {
        if (leftOut(part.string())) {
            return true;
        }
    }
    return false;
}

// Every folder of mail the configuration names: those beneath $folder, the mbox that read mail is
// moved to when the file sets it, each local mailbox `mailboxes` lists (its own folder, not a tree),
// never the postponed messages nor the trash; the addresses of `from`,
// `my_hdr From:` and the alternates that are an address written as a regular expression.
FolderPairListing ListingOf(const MuttConfig& config, const MuttFolders& folders, const DiscoveryContext& context) {
    const std::string home = context.home ? context.home->string() : std::string();
    FolderPairListing listing;
    listing.listed = true;
    if (!folders.folder.empty()) {
        listing.trees.emplace_back(folders.folder);
    }
    if (const std::string mbox = LocalPath(ValueOr(config.mbox, std::nullopt)); !mbox.empty()) {
        listing.folders.emplace_back(mbox);
    }
    for (const std::string& mailbox : config.mailboxes) {
        if (const std::string path = LocalPath(mailbox); !path.empty()) {
            (IsLeftOutMailbox(path, folders.folder) ? listing.leftOut : listing.folders).emplace_back(path);
        }
    }
    for (const std::string& path :
         {LocalPath(ValueOr(config.postponed, home + "/postponed")), LocalPath(ValueOr(config.trash, std::nullopt))}) {
        if (!path.empty()) {
            listing.leftOut.emplace_back(path);
        }
    }
    const auto addAll = [&](std::string_view value) {
        for (std::string& address : AddressesOfValue(value)) {
            listing.ownAddresses.push_back(std::move(address));
        }
    };
    if (config.from.state == MuttValue::State::Set) {
        addAll(config.from.value);
    }
    addAll(config.headerFrom);
    for (const std::string& pattern : config.alternates) {
        if (std::optional<std::string> address = AddressOfPattern(pattern)) {
            listing.ownAddresses.push_back(std::move(*address));
        }
    }
    return listing;
}

} // namespace

std::vector<MuttConfigFile> FindMuttConfigFiles(const DiscoveryContext& context) {
    std::vector<MuttConfigFile> files;
    if (!context.home) {
        return files;
    }
    std::optional<Candidate> neomutt;
    for (const Candidate& candidate : NeomuttFiles(context)) {
        if (IsFile(candidate.path)) {
            neomutt = candidate;
            break;
        }
    }
    std::optional<std::filesystem::path> mutt;
    for (const std::filesystem::path& path : MuttFiles(context)) {
        if (IsFile(path)) {
            mutt = path;
            break;
        }
    }
    if (neomutt && mutt && neomutt->path == *mutt) {
        files.push_back(MuttConfigFile{"neomutt's and mutt's", *mutt, MuttReader::Either});
        return files;
    }
    // A file only neomutt reads was written for neomutt: its user runs neomutt.
    if (neomutt && neomutt->own) {
        files.push_back(MuttConfigFile{"neomutt's", neomutt->path, MuttReader::Neomutt});
    }
    if (mutt) {
        files.push_back(MuttConfigFile{"mutt's", *mutt, MuttReader::Mutt});
    }
    if (neomutt && !neomutt->own) {
        files.push_back(MuttConfigFile{"neomutt's", neomutt->path, MuttReader::Neomutt});
    }
    return files;
}

MuttFolders ResolveMuttFolders(const MuttConfig& config, const DiscoveryContext& context) {
    MuttFolders folders;
    folders.named = config.folder.state != MuttValue::State::Default ||
                    config.spoolfile.state != MuttValue::State::Default ||
                    config.record.state != MuttValue::State::Default;
    const std::string home = context.home ? context.home->string() : std::string();
    folders.folder = LocalPath(ValueOr(config.folder, home + "/Mail"));
    // mutt's spool when spoolfile is not set: MAIL, else MAILDIR.
    std::optional<std::string> spool = NonEmptyVariable(context, "MAIL");
    if (!spool) {
        spool = NonEmptyVariable(context, "MAILDIR");
    }
    folders.inbox = LocalPath(ValueOr(config.spoolfile, spool));
    folders.sent = LocalPath(ValueOr(config.record, home + "/sent"));
    return folders;
}

std::optional<FoundStore> FindMuttStore(const DiscoveryContext& context) {
    for (const MuttConfigFile& file : FindMuttConfigFiles(context)) {
        const std::optional<MuttConfig> config = ReadMuttConfig(file, context);
        if (!config) {
            continue;
        }
        const MuttFolders folders = ResolveMuttFolders(*config, context);
        if (!folders.named) {
            continue;
        }
        const MuttStoreFolders store = StoreFoldersOf(*config, folders);
        if (store.inbox.empty() && store.sent.empty()) {
            continue;
        }
        FoundStore found{FoundStore::Kind::FolderPair, store.inbox, store.sent, file.path.string()};
        found.root = folders.folder;
        found.listing = ListingOf(*config, folders, context);
        return found;
    }
    return std::nullopt;
}

void MuttPlaces(const DiscoveryContext& context, std::vector<std::string>& places) {
    if (!context.home) {
        return;
    }
    const std::vector<MuttConfigFile> files = FindMuttConfigFiles(context);
    if (files.empty()) {
        std::string looked;
        for (const Candidate& candidate : NeomuttFiles(context)) {
            looked += (looked.empty() ? "" : ", ") + candidate.path.string();
        }
        places.push_back("neomutt's and mutt's configuration: none of " + looked);
        return;
    }
    for (const MuttConfigFile& file : files) {
        std::string line = std::string(file.program) + " configuration " + file.path.string();
        const std::optional<MuttConfig> config = ReadMuttConfig(file, context);
        if (!config) {
            places.push_back(line + " (cannot be read)");
            continue;
        }
        for (std::size_t i = 0; i < config->sourced.size(); ++i) {
            line += (i == 0 ? " with " : ", ") + config->sourced[i];
        }
        const MuttFolders folders = ResolveMuttFolders(*config, context);
        if (!folders.named) {
            places.push_back(line + ": names no folder, spoolfile or record");
            continue;
        }
        line +=
            ": " + DescribeVariable("spoolfile", config->spoolfile, folders.inbox) + ", " +
            DescribeVariable("record", config->record, folders.sent) +
            (config->mboxType.state == MuttValue::State::Set ? ", mbox_type " + config->mboxType.value : std::string());
        if (const MuttStoreFolders store = StoreFoldersOf(*config, folders); store.tree) {
            line += "; the folder " + folders.folder + " holds " + store.tree->shape + " (Inbox " +
                    (store.tree->inbox.empty() ? std::string("none") : store.tree->inbox.string()) + ", Sent " +
                    (store.tree->sent.empty() ? std::string("none") : store.tree->sent.string()) + ")";
        }
        places.push_back(line);
    }
}

} // namespace mailstore
