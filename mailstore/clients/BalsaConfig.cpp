// SPDX-License-Identifier: GPL-3.0-or-later
// Reading Balsa's ~/.balsa/config for its Inbox and Sentbox.
#include "mailstore/clients/BalsaConfig.h"

#include "mailstore/clients/KeyFile.h"
#include "mailstore/local/FolderPair.h"

namespace mailstore {

BalsaConfig ParseBalsaConfig(std::string_view text) {
    BalsaConfig config;
    std::optional<BalsaMailbox>* current = nullptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = TrimKeyFileBlanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const std::string_view group =
                line.substr(1, line.find(']') == std::string_view::npos ? 0 : line.find(']') - 1);
            current = group == "mailbox-Inbox" ? &config.inbox : group == "mailbox-Sentbox" ? &config.sentbox : nullptr;
            if (current != nullptr) {
                // A group given again replaces the first, as GLib's key file reader merges them.
                current->emplace();
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        if (current == nullptr || eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = TrimKeyFileBlanks(line.substr(0, eq));
        const std::string value = UnescapeKeyFileValue(TrimKeyFileBlanks(line.substr(eq + 1)));
        if (key == "Path") {
            (*current)->path = value;
        } else if (key == "Type") {
            (*current)->type = value;
        }
    }
    return config;
}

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
    return found;
}

} // namespace mailstore
