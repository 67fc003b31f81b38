// SPDX-License-Identifier: GPL-3.0-or-later
// Reading Balsa's ~/.balsa/config for its Inbox and Sentbox.
#include "mailstore/clients/BalsaConfig.h"

#include "mailstore/clients/ClientAddresses.h"
#include "mailstore/clients/KeyFile.h"
#include "mailstore/local/FolderPair.h"
#include "mailstore/local/MaildirStore.h"

#include <algorithm>

namespace mailstore {

namespace {

// No settings file holds more; the groups after them are passed over.
constexpr std::size_t kMaxGroups = 1024;

} // namespace

// Goes through the text line by line, with `mailbox`, `identity` and `general` telling which kind
// of group is open. A group header resets these three and sets at most one, so keys of other
// groups fall through unused. Malformed lines are skipped; parsing has no failure result.
BalsaConfig ParseBalsaConfig(std::string_view text) {
    BalsaConfig config;
    // Points into config.mailboxes, which may move its elements when it grows. That holds because
    // a mailbox is added only at a group header, where this pointer is cleared and then set anew.
    BalsaMailbox* mailbox = nullptr; // in the group being read
    bool general = false;
    std::string* identity = nullptr;
    // A group given again replaces the first, as GLib's key file reader merges them.
    std::vector<std::string> identityGroups;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = TrimKeyFileBlanks(text.substr(0, end));
        // A last line without a newline uses up the rest of the text, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // For "[mailbox-Inbox]" the bracket is at 14, so 13 characters from 1 on are taken:
            // "mailbox-Inbox". Without a closing bracket the name is empty, and the keys that
            // follow belong to no known group.
            const std::string_view group =
                line.substr(1, line.find(']') == std::string_view::npos ? 0 : line.find(']') - 1);
            mailbox = nullptr;
            identity = nullptr;
            general = group == "Globals";
            if (group.starts_with("mailbox-")) {
                const std::string name(group.substr(8));
                auto it = std::find_if(config.mailboxes.begin(), config.mailboxes.end(),
                                       [&](const BalsaMailbox& m) { return m.group == name; });
                if (it != config.mailboxes.end()) {
                    *it = BalsaMailbox{{}, {}, name, {}};
                    // The repeated group keeps its first place in the order but none of its
                    // earlier values.
                    mailbox = &*it;
                } else if (config.mailboxes.size() < kMaxGroups) {
                    // Beyond the cap `mailbox` stays null, so the new group's keys are ignored,
                    // while groups already known can still be replaced.
                    mailbox = &config.mailboxes.emplace_back(BalsaMailbox{{}, {}, name, {}});
                }
            } else if (group.starts_with("identity-")) {
                const std::string name(group.substr(9));
                auto it = std::find(identityGroups.begin(), identityGroups.end(), name);
                if (it != identityGroups.end()) {
                    // identityGroups and config.identityAddresses run in parallel, one index for
                    // both. That is why empty addresses are removed after the loop and not during
                    // it.
                    identity = &config.identityAddresses[static_cast<std::size_t>(it - identityGroups.begin())];
                    identity->clear();
                } else if (identityGroups.size() < kMaxGroups) {
                    identityGroups.push_back(name);
                    identity = &config.identityAddresses.emplace_back();
                }
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = TrimKeyFileBlanks(line.substr(0, eq));
        // Splits at the first "=", so a value may contain more of them. Blanks are trimmed before
        // the escapes are undone, so that a blank written as an escape is kept.
        const std::string value = UnescapeKeyFileValue(TrimKeyFileBlanks(line.substr(eq + 1)));
        if (mailbox != nullptr) {
            if (key == "Path") {
                mailbox->path = value;
            } else if (key == "Type") {
                mailbox->type = value;
            } else if (key == "Name") {
                mailbox->name = value;
            }
        } else if (identity != nullptr && key == "Address") {
            *identity = value;
        } else if (general && key == "MailDir") {
            config.localMailDir = value;
        }
    }
    // An identity without an address names none.
    config.identityAddresses.erase(std::remove(config.identityAddresses.begin(), config.identityAddresses.end(), ""),
                                   config.identityAddresses.end());
    // Done after the loop, because a later group of the same name may have replaced the values.
    // Group names are unique in the list, so at most one entry fits each of the two.
    for (const BalsaMailbox& m : config.mailboxes) {
        if (m.group == "Inbox") {
            config.inbox = m;
        } else if (m.group == "Sentbox") {
            config.sentbox = m;
        }
    }
    return config;
}

// Judges by the group, then the shown name, then the last part of the path: for
// "/home/ann/mail/trash" that is "trash".
bool IsLeftOutBalsaMailbox(const BalsaMailbox& mailbox) {
    return mailbox.group == "Draftbox" || mailbox.group == "Outbox" || mailbox.group == "Trash" ||
           IsLeftOutFolderName(mailbox.name) ||
           (!mailbox.path.empty() && IsLeftOutFolderName(std::filesystem::path(mailbox.path).filename().string()));
}

// A relative path is refused as well, since nothing here says what it would be relative to.
bool IsLocalBalsaMailbox(const BalsaMailbox& mailbox) {
    return (mailbox.type == "LibBalsaMailboxMbox" || mailbox.type == "LibBalsaMailboxMaildir" ||
            mailbox.type == "LibBalsaMailboxMh") &&
           !mailbox.path.empty() && mailbox.path.front() == '/';
}

std::optional<FoundStore> FindBalsaStore(const std::filesystem::path& home) {
    std::string text;
    if (!ReadSmallFile(home / ".balsa" / "config", text)) {
        return std::nullopt;
    }
    const BalsaConfig config = ParseBalsaConfig(text);
    // Each folder is read by the format it has on disk, as Balsa's own Type= says it is kept.
    const auto folder = [](const std::optional<BalsaMailbox>& mailbox) {
        // Also refuses a mailbox that is configured but has no folder of a known format on disk.
        if (!mailbox || !IsLocalBalsaMailbox(*mailbox) || !FindFolderFormat(mailbox->path)) {
            return std::filesystem::path();
        }
        return std::filesystem::path(mailbox->path);
    };
    FoundStore found{FoundStore::Kind::FolderPair, folder(config.inbox), folder(config.sentbox), "balsa"};
    if (found.inbox.empty() && found.sent.empty()) {
        return std::nullopt;
    }
    found.root = home / ".balsa";
    FolderPairListing& listing = found.listing;
    listing.listed = true;
    for (const BalsaMailbox& mailbox : config.mailboxes) {
        // Mailboxes on servers are skipped. The Inbox and Sentbox are part of config.mailboxes and
        // so are listed here as well, under the same rule as the others.
        if (IsLocalBalsaMailbox(mailbox)) {
            (IsLeftOutBalsaMailbox(mailbox) ? listing.leftOut : listing.folders).emplace_back(mailbox.path);
        }
    }
    if (config.localMailDir && !config.localMailDir->empty() && config.localMailDir->front() == '/') {
        listing.trees.emplace_back(*config.localMailDir);
    }
    // One Address= value may hold several addresses or none; the ones found are added in the order
    // of the file.
    for (const std::string& address : config.identityAddresses) {
        for (std::string& own : AddressesOfValue(address)) {
            listing.ownAddresses.push_back(std::move(own));
        }
    }
    return found;
}

} // namespace mailstore
