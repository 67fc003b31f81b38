// SPDX-License-Identifier: GPL-3.0-or-later
// KMail's local folders and identities.
#include "mailstore/clients/KMailStore.h"

#include "mailstore/DiscoveryContext.h"
#include "mailstore/clients/KeyFile.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/local/ListedStore.h"
#include "mailstore/local/MaildirStore.h"

#include <algorithm>
#include <system_error>

namespace mailstore {

namespace {

// How deep .NAME.directory folders are followed: a loop of links ends here.
constexpr int kMaxDepth = 16;

// Gathers the subfolder names of one directory, then adds each name's maildir to `out` and calls
// itself on that name's .NAME.directory, so a folder comes before its subfolders. `prefix` carries
// the shown path of the levels above, while the path on disk runs through the .directory folders.
// A directory that is missing or cannot be read sets `ec` and adds nothing, which is why the
// recursion needs no check that .NAME.directory exists.
void AddFolders(const std::filesystem::path& dir, const std::string& prefix, int depth, std::vector<FolderEntry>& out) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code typeEc;
        const std::string name = it->path().filename().string();
        if (!it->is_directory(typeEc)) {
            continue;
        }
        // A folder's subfolders lie in .NAME.directory, also where NAME itself holds no mail.
        constexpr std::string_view kSuffix = ".directory";
        // The length test asks for at least one character between the dot and the suffix:
        // ".a.directory" has 12 characters and gives "a", while "..directory" has 11 and is passed
        // over.
        if (name.size() > kSuffix.size() + 1 && name[0] == '.' &&
            std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix) {
            names.push_back(name.substr(1, name.size() - kSuffix.size() - 1));
        } else if (!name.empty() && name[0] != '.') {
            names.push_back(name);
        }
    }
    // Directory order is unspecified, so sorting makes the listing stable. It also puts equal
    // names side by side for unique(): "work" and ".work.directory" both give "work", which must
    // be walked once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        // Skipping here also skips the recursion below, so nothing beneath a left-out folder is
        // listed.
        if (name == "cur" || name == "new" || name == "tmp" || IsLeftOutFolderName(name)) {
            continue;
        }
        const std::string shown = prefix.empty() ? name : prefix + "/" + name;
        if (IsMaildirFolder(dir / name)) {
            out.push_back(FolderEntry{shown, dir / name, false});
        }
        if (depth < kMaxDepth) {
            AddFolders(dir / ("." + name + ".directory"), shown, depth + 1, out);
        }
    }
}

} // namespace

// Only folders beneath `root` are tested, so `root` itself is not in the list even when it is a
// maildir.
std::vector<FolderEntry> ListKMailFolders(const std::filesystem::path& root) {
    std::vector<FolderEntry> folders;
    AddFolders(root, "", 0, folders);
    return folders;
}

std::vector<std::string> ParseKMailIdentities(std::string_view text) {
    std::vector<std::string> addresses;
    auto add = [&](std::string_view value) {
        for (Mailbox& mailbox : ParseMailboxes(value)) {
            if (!mailbox.address.empty() &&
                std::find(addresses.begin(), addresses.end(), mailbox.address) == addresses.end()) {
                addresses.push_back(std::move(mailbox.address));
            }
        }
    };
    for (const KeyFileGroup& group : ParseKeyFile(text)) {
        // A prefix match, since the groups are numbered: "Identity #0" and "Identity #1" both
        // pass.
        if (group.name.rfind("Identity", 0) != 0) {
            continue;
        }
        for (const auto& [key, value] : group.entries) {
            // Aliases are a list separated by commas, as an address list is.
            if (key == "Email Address" || key == "Email Aliases") {
                add(value);
            }
        }
    }
    return addresses;
}

std::unique_ptr<Store> OpenKMailStore(const std::filesystem::path& root, const std::filesystem::path& identities) {
    std::vector<std::string> addresses;
    if (std::string text; !identities.empty() && ReadSmallFile(identities, text)) {
        addresses = ParseKMailIdentities(text);
    }
    // Both lambdas hold their own copy of `root`, as they are handed on and the reference
    // parameter may be gone when they run. The lister walks the disk anew at each call.
    FolderLister lister = [root](std::vector<FolderEntry>& others) {
        others = ListKMailFolders(root);
        return true;
    };
    ListedFolderOpener opener = [root](const FolderEntry& entry) { return OpenMaildirFolder(entry.path, root); };
    return WithEveryFolder(OpenMaildirStore(root), std::move(lister), std::move(opener), std::move(addresses));
}

} // namespace mailstore
