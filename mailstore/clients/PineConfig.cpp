// SPDX-License-Identifier: GPL-3.0-or-later
// Reading alpine's ~/.pinerc for the folders it names.
#include "mailstore/clients/PineConfig.h"

#include "mailstore/headers/TextCodec.h"

namespace mailstore {

namespace {

// No one keeps more headers or addresses; the rest of a longer list is passed over.
constexpr std::size_t kMaxListItems = 256;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// A value's double quotes removed ("a b" → a b); a backslash keeps the next character, as alpine's
// own reader does.
std::string Unquote(std::string_view value) {
    std::string out;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted && i + 1 < value.size()) {
            out += value[++i];
        } else {
            out += c;
        }
    }
    return out;
}

// The items of a list value, split at commas outside double quotes.
std::vector<std::string_view> ListItems(std::string_view value) {
    std::vector<std::string_view> items;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"') {
            quoted = !quoted;
        } else if (value[i] == '\\' && quoted) {
            ++i;
        } else if (value[i] == ',' && !quoted) {
            items.push_back(Trim(value.substr(start, i - start)));
            start = i + 1;
        }
    }
    items.push_back(Trim(value.substr(start)));
    return items;
}

// A folder collection "Nickname" path/[] (or path/[pattern]) as its folder: the nickname, the last
// blank-separated word, is left off when there are two words; so is the pattern in brackets.
std::string CollectionFolder(std::string_view item) {
    std::string_view path = item;
    // The nickname comes first and may be quoted; the folder is what follows it.
    if (!path.empty() && path.front() == '"') {
        const std::size_t close = path.find('"', 1);
        if (close != std::string_view::npos) {
            path = Trim(path.substr(close + 1));
        }
    } else if (const std::size_t blank = path.find_first_of(" \t"); blank != std::string_view::npos) {
        path = Trim(path.substr(blank + 1));
    }
    std::string folder = Unquote(path);
    if (const std::size_t open = folder.rfind('['); open != std::string::npos && folder.back() == ']') {
        folder.erase(open);
    }
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

bool OnServer(std::string_view name) {
    return !name.empty() && name.front() == '{';
}

// A mailbox name as c-client resolves a local one: absolute, "~/" from the home folder, else relative to
// `base`.
std::filesystem::path LocalName(const std::string& name, const std::filesystem::path& home,
                                const std::filesystem::path& base) {
    if (name.starts_with('/')) {
        return name;
    }
    if (name == "~") {
        return home;
    }
    if (name.starts_with("~/")) {
        return home / name.substr(2);
    }
    return base / name;
}

} // namespace

PineConfig ParsePinerc(std::string_view text) {
    PineConfig config;
    // Lines joined into variables first: a line that starts with a blank continues the one before.
    std::vector<std::pair<std::string, std::string>> variables;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == ' ' || line.front() == '\t') {
            if (!variables.empty()) {
                variables.back().second += std::string(Trim(line));
            }
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        variables.emplace_back(std::string(Trim(line.substr(0, eq))), std::string(Trim(line.substr(eq + 1))));
    }
    for (const auto& [name, value] : variables) {
        // An empty value leaves the variable at its default; a later line wins, as in alpine.
        if (name == "inbox-path") {
            config.inboxPath = value.empty() ? std::nullopt : std::optional<std::string>(Unquote(value));
        } else if (name == "default-fcc") {
            config.defaultFcc = value.empty() ? std::nullopt : std::optional<std::string>(Unquote(value));
        } else if (name == "postponed-folder") {
            config.postponedFolder = value.empty() ? std::nullopt : std::optional<std::string>(Unquote(value));
        } else if (name == "form-letter-folder") {
            config.formLetterFolder = value.empty() ? std::nullopt : std::optional<std::string>(Unquote(value));
        } else if (name == "user-id") {
            config.userId = value.empty() ? std::nullopt : std::optional<std::string>(Unquote(value));
        } else if (name == "user-domain") {
            config.userDomain = value.empty() ? std::nullopt : std::optional<std::string>(Unquote(value));
        } else if (name == "customized-hdrs" || name == "alt-addresses") {
            std::vector<std::string>& list = name == "alt-addresses" ? config.altAddresses : config.customizedHeaders;
            list.clear();
            for (const std::string_view item : ListItems(value)) {
                if (!item.empty() && list.size() < kMaxListItems) {
                    list.push_back(Unquote(item));
                }
            }
        } else if (name == "folder-collections") {
            config.folderCollections.clear();
            for (const std::string_view item : ListItems(value)) {
                if (!item.empty()) {
                    config.folderCollections.push_back(CollectionFolder(item));
                }
            }
        }
    }
    return config;
}

PineFolders ResolvePineFolders(const PineConfig& config, const std::filesystem::path& home,
                               const std::filesystem::path& spool) {
    PineFolders folders;
    const std::string collection = config.folderCollections.empty() ? "mail" : config.folderCollections.front();
    if (!OnServer(collection)) {
        folders.collection = LocalName(collection, home, home);
    }
    if (!config.inboxPath) {
        folders.inbox = spool;
    } else if (*config.inboxPath == "inbox" || *config.inboxPath == "INBOX") {
        folders.inbox = spool; // c-client's name for the spool
    } else if (!OnServer(*config.inboxPath) && !config.inboxPath->starts_with('#')) {
        folders.inbox = LocalName(*config.inboxPath, home, home);
    }
    for (const std::string& item : config.folderCollections) {
        if (!OnServer(item) && !item.starts_with('#')) {
            folders.collections.push_back(LocalName(item, home, home));
        }
    }
    if (config.folderCollections.empty()) {
        folders.collections.push_back(folders.collection);
    }
    // A folder named by itself, as default-fcc is: absolute or from the home folder, else in the
    // first collection; empty on a server or when there is no collection here.
    const auto folderOf = [&](const std::string& name) -> std::filesystem::path {
        if (name.empty() || OnServer(name) || name.starts_with('#')) {
            return {};
        }
        if (name.starts_with('/') || name.starts_with("~")) {
            return LocalName(name, home, home);
        }
        if (folders.collection.empty()) {
            return {};
        }
        return LocalName(name.starts_with('=') ? name.substr(1) : name, home, folders.collection);
    };
    folders.postponed = folderOf(config.postponedFolder.value_or("postponed-msgs"));
    if (config.formLetterFolder) {
        folders.formLetters = folderOf(*config.formLetterFolder);
    }
    const std::string fcc = config.defaultFcc.value_or("sent-mail");
    if (!fcc.empty() && !OnServer(fcc) && !fcc.starts_with('#')) {
        if (fcc.starts_with('/') || fcc.starts_with("~")) {
            folders.sent = LocalName(fcc, home, home);
        } else if (!folders.collection.empty()) {
            folders.sent = LocalName(fcc.starts_with('=') ? fcc.substr(1) : fcc, home, folders.collection);
        }
    }
    return folders;
}

std::optional<std::string> PineFromHeader(const PineConfig& config) {
    for (const std::string& header : config.customizedHeaders) {
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos &&
            EqualsIgnoreAsciiCase(Trim(std::string_view(header).substr(0, colon)), "from")) {
            const std::string_view value = Trim(std::string_view(header).substr(colon + 1));
            if (!value.empty()) {
                return std::string(value);
            }
        }
    }
    return std::nullopt;
}

} // namespace mailstore
