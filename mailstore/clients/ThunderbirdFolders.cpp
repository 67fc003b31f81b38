// SPDX-License-Identifier: GPL-3.0-or-later
// A Thunderbird account's folder tree, its folder flags and the folders a count of every folder reads.
#include "mailstore/clients/ThunderbirdFolders.h"

#include "mailstore/DiscoveryContext.h"
#include "mailstore/clients/MorkReader.h"
#include "mailstore/clients/ThunderbirdSummary.h"
#include "mailstore/local/ListedStore.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

namespace mailstore {

namespace {

// Deep enough for any tree a user makes; a folder linked into itself ends here.
constexpr int kMaxDepth = 16;
// One entry per folder of every account: a few hundred KiB even for thousands of folders.
constexpr std::uintmax_t kMaxFolderCacheBytes = 64 * 1024 * 1024;

constexpr std::string_view kSummarySuffix = ".msf";
constexpr std::string_view kSubfolderSuffix = ".sbd";

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool IsDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool IsRegular(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string Canonical(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : canonical.string();
}

// The flags Thunderbird keeps of each folder: its folder cache first, as Thunderbird itself reads it
// at start, then the folder's own summary for a folder the cache does not know (one made by a
// Thunderbird that did not get to write its cache). The cache is folderCache.json where it exists,
// even when it cannot be read: Thunderbird takes panacea.dat only into a profile without one, so one
// beside folderCache.json is what an older Thunderbird left behind.
class FolderFlags {
public:
    explicit FolderFlags(const std::filesystem::path& profileDir) {
        if (profileDir.empty()) {
            return;
        }
        const std::filesystem::path json = profileDir / "folderCache.json";
        std::error_code ec;
        const bool hasJson = std::filesystem::exists(json, ec);
        std::string text;
        if (hasJson ? ReadSmallFile(json, text, kMaxFolderCacheBytes)
                    : ReadSmallFile(profileDir / "panacea.dat", text, kMaxFolderCacheBytes)) {
            if (auto parsed = hasJson ? ParseFolderCacheJson(text) : ParsePanaceaDat(text)) {
                m_cache = std::move(*parsed);
            }
        }
    }

    std::optional<std::uint32_t> Of(const std::filesystem::path& msf) {
        if (const auto it = m_cache.find(msf.string()); it != m_cache.end()) {
            return it->second;
        }
        if (!m_cache.empty()) {
            // The cache names the folders by the paths Thunderbird opened the profile by, which may
            // differ from ours by a link or a relative part.
            if (m_canonical.empty()) {
                for (const auto& [path, flags] : m_cache) {
                    m_canonical.emplace(Canonical(path), flags);
                }
            }
            if (const auto it = m_canonical.find(Canonical(msf)); it != m_canonical.end()) {
                return it->second;
            }
        }
        return ReadSummaryFolderFlags(msf);
    }

private:
    std::map<std::string, std::uint32_t, std::less<>> m_cache;
    std::map<std::string, std::uint32_t> m_canonical;
};

struct Walk {
    const ThunderbirdFolderTree& tree;
    FolderFlags flags;
    std::vector<FolderEntry>& out;
};

bool IsVirtual(const Walk& walk, const std::filesystem::path& folder) {
    return std::find(walk.tree.virtualFolders.begin(), walk.tree.virtualFolders.end(), folder) !=
           walk.tree.virtualFolders.end();
}

// The folders in `dir` (a server folder or a folder's ".sbd" directory) and beneath them.
bool AddFolders(Walk& walk, const std::filesystem::path& dir, const std::string& shownPrefix, int depth) {
    // Each folder by its name: its messages (an mbox file or a maildir folder), its summary, its
    // subfolders' directory, any of which may be missing.
    struct Parts {
        bool messages = false;
        bool summary = false;
        bool subfolders = false;
    };
    std::map<std::string, Parts> folders;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        return false;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return false;
        }
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') {
            continue;
        }
        if (EndsWith(name, kSummarySuffix)) {
            folders[name.substr(0, name.size() - kSummarySuffix.size())].summary = IsRegular(it->path());
        } else if (EndsWith(name, kSubfolderSuffix) && IsDirectory(it->path())) {
            folders[name.substr(0, name.size() - kSubfolderSuffix.size())].subfolders = true;
        } else if (walk.tree.maildir ? IsMaildirFolder(it->path()) : IsMboxFile(it->path())) {
            // Thunderbird's own files beside the folders (msgFilterRules.dat, popstate.dat) are
            // neither mbox files nor maildir folders.
            folders[name].messages = true;
        }
    }
    for (const auto& [name, parts] : folders) {
        const std::filesystem::path folder = dir / name;
        const bool anyway =
            std::find(walk.tree.readAnyway.begin(), walk.tree.readAnyway.end(), folder) != walk.tree.readAnyway.end();
        std::uint32_t flags = 0; // of a folder Thunderbird tells them of (`flagged`)
        bool flagged = false;
        if (!anyway) {
            if (const std::optional<std::uint32_t> told = walk.flags.Of(SummaryPathOf(folder))) {
                flags = *told;
                flagged = true;
            }
        }
        const bool leftOut = !anyway && (flagged ? (flags & kLeftOutFolderFlags) != 0 : IsLeftOutFolderName(name));
        if (leftOut || IsVirtual(walk, folder)) {
            continue; // and every folder beneath it
        }
        const std::string shown = shownPrefix.empty() ? name : shownPrefix + "/" + name;
        if ((parts.messages || parts.summary) && (flags & tbflag::kImapNoselect) == 0) {
            walk.out.push_back(FolderEntry{shown, folder, false});
        }
        if (parts.subfolders && depth < kMaxDepth) {
            // A subfolder's directory that cannot be read loses its folders, not the whole list.
            AddFolders(walk, dir / (name + std::string(kSubfolderSuffix)), shown, depth + 1);
        }
    }
    return true;
}

} // namespace

std::optional<std::map<std::string, std::uint32_t, std::less<>>> ParseFolderCacheJson(std::string_view text) {
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    std::map<std::string, std::uint32_t, std::less<>> flags;
    for (const auto& [path, entry] : document.items()) {
        if (!entry.is_object()) {
            continue;
        }
        const auto value = entry.find("flags");
        if (value == entry.end()) {
            continue;
        }
        // Thunderbird writes the flags as a signed or unsigned 32-bit number (Junk is bit 30,
        // Favorite bit 31).
        if (value->is_number_unsigned() && value->get<std::uint64_t>() <= UINT32_MAX) {
            flags.emplace(path, static_cast<std::uint32_t>(value->get<std::uint64_t>()));
        } else if (value->is_number_integer() && value->get<std::int64_t>() >= INT32_MIN &&
                   value->get<std::int64_t>() <= UINT32_MAX) {
            flags.emplace(path, static_cast<std::uint32_t>(value->get<std::int64_t>()));
        }
    }
    return flags;
}

std::optional<std::map<std::string, std::uint32_t, std::less<>>> ParsePanaceaDat(std::string_view text) {
    constexpr std::string_view kScope = "ns:msg:db:row:scope:folders:all";
    constexpr std::string_view kKind = "ns:msg:db:table:kind:folders";
    const MorkFilter foldersOnly{kScope, kKind, {"key", "flags"}};
    MorkDocument doc;
    MorkError fault;
    if (!ParseMork(text, doc, fault, &foldersOnly)) {
        return std::nullopt;
    }
    std::map<std::string, std::uint32_t, std::less<>> flags;
    const MorkName scope = doc.FindName(kScope);
    const MorkName kind = doc.FindName(kKind);
    const MorkName keyColumn = doc.FindName("key");
    const MorkName flagsColumn = doc.FindName("flags");
    if (scope == kNoMorkName || kind == kNoMorkName || keyColumn == kNoMorkName || flagsColumn == kNoMorkName) {
        return flags;
    }
    for (const MorkTable& table : doc.tables) {
        if (table.scope != scope || table.kind != kind) {
            continue;
        }
        for (const std::uint32_t index : table.rows) {
            const MorkRow& row = doc.rows[index];
            std::string_view key;
            std::string_view hex;
            if (!doc.CellValue(row, keyColumn, key) || key.empty() || !doc.CellValue(row, flagsColumn, hex)) {
                continue;
            }
            // Written as "%x" of the 32 bits, Junk (bit 30) and Favorite (bit 31) included.
            std::uint32_t value = 0;
            const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
            if (error == std::errc() && end == hex.data() + hex.size()) {
                flags.emplace(key, value);
            }
        }
    }
    return flags;
}

std::vector<std::string> ParseVirtualFolderUris(std::string_view text) {
    std::vector<std::string> uris;
    constexpr std::string_view kUri = "uri=";
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.substr(0, kUri.size()) == kUri && line.size() > kUri.size()) {
            uris.emplace_back(line.substr(kUri.size()));
        }
    }
    return uris;
}

bool ListThunderbirdFolders(const ThunderbirdFolderTree& tree, std::vector<FolderEntry>& folders) {
    folders.clear();
    Walk walk{tree, FolderFlags(tree.profileDir), folders};
    return AddFolders(walk, tree.serverDir, "", 0);
}

std::unique_ptr<Store> OpenThunderbirdAccountStore(const std::filesystem::path& inbox,
                                                   const std::filesystem::path& sent, bool maildir,
                                                   ThunderbirdFolderTree tree, std::vector<std::string> identities) {
    tree.readAnyway = {inbox, sent};
    auto lister = [tree = std::move(tree)](std::vector<FolderEntry>& others) {
        return ListThunderbirdFolders(tree, others);
    };
    // The Inbox names the summary cache of every folder, as it does of the two.
    auto opener = [inbox, maildir](const FolderEntry& entry) {
        return OpenThunderbirdFolder(entry.path, maildir, inbox);
    };
    return WithEveryFolder(OpenThunderbirdFolderStore(inbox, sent, maildir), std::move(lister), std::move(opener),
                           std::move(identities));
}

} // namespace mailstore
