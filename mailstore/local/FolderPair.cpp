// SPDX-License-Identifier: GPL-3.0-or-later
// Stores of two folders named one by one, each read by its own format.
#include "mailstore/local/FolderPair.h"

#include "mailstore/local/ListedStore.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"
#include "mailstore/local/TwoFolderStore.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <utility>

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

// A file or folder by what it is on disk, so that a symbolic link or a second name of one is the same.
using FileId = std::pair<dev_t, ino_t>;
std::optional<FileId> IdOf(const std::filesystem::path& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

std::set<FileId> IdsOf(const std::vector<std::filesystem::path>& paths) {
    std::set<FileId> ids;
    for (const std::filesystem::path& path : paths) {
        if (const std::optional<FileId> id = IdOf(path)) {
            ids.insert(*id);
        }
    }
    return ids;
}

struct DirEntry {
    std::string name;
    bool directory = false;
    bool link = false;
};

// The entries of a folder in name order, symbolic links after the rest, so that a folder reached also
// by a link is named by its own name; false when the folder cannot be read.
bool ListDir(const std::filesystem::path& dir, std::vector<DirEntry>& entries) {
    entries.clear();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        std::error_code linkEc;
        entries.push_back(DirEntry{it->path().filename().string(), it->is_directory(typeEc), it->is_symlink(linkEc)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.link != b.link ? b.link : a.name < b.name; });
    return !ec;
}

constexpr int kMaxTreeDepth = 8;

bool IsMessageNumber(const std::string& name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

// A file that starts with a "From " line: mbox, not an MH message (nmh's inc leaves that line off).
bool StartsAsMbox(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[5] = {};
    return in.read(head, sizeof head) && std::string_view(head, sizeof head) == "From ";
}

// The format of a folder beneath a tree. A directory of yearly mbox files (Archive/2023, Archive/2024)
// holds numbered files as an MH folder does: it is one only with MH's own file or a numbered file that
// is no mbox file.
std::optional<FolderFormat> TreeFolderFormat(const std::filesystem::path& path) {
    const std::optional<FolderFormat> format = FindFolderFormat(path);
    if (format != FolderFormat::Mh) {
        return format;
    }
    std::error_code ec;
    if (std::filesystem::exists(path / ".mh_sequences", ec)) {
        return format;
    }
    bool numbered = false;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (IsMessageNumber(name)) {
            numbered = true;
            if (!StartsAsMbox(it->path())) {
                return format;
            }
        }
    }
    return numbered ? std::nullopt : format;
}

// Files beside mail that no client reads as a folder: lock files, editors' copies, Dovecot's and
// mbsync's own files.
bool IsNoFolderName(const std::string& name) {
    return name.empty() || name.ends_with(".lock") || name.ends_with('~') || name.starts_with("dovecot") ||
           name.starts_with(".mbsync") || name.starts_with(".uidvalidity");
}

class PairLister {
public:
    PairLister(const FolderPairListing& listing, const std::vector<std::filesystem::path>& skip,
               std::vector<FolderEntry>& out)
        : m_leftOut(IdsOf(listing.leftOut)), m_taken(IdsOf(skip)), m_out(out) {}

    // A folder of mail at `path`, shown as `shown`, and every folder beneath it.
    void Add(const std::filesystem::path& path, const std::string& shown, int depth) {
        const std::optional<FileId> id = IdOf(path);
        if (!id || m_leftOut.count(*id) != 0) {
            return;
        }
        const std::optional<FolderFormat> format = TreeFolderFormat(path);
        if (format) {
            Take(*id, path, shown);
        }
        std::error_code ec;
        if (depth < kMaxTreeDepth && std::filesystem::is_directory(path, ec)) {
            AddBeneath(path, shown, depth, format);
        }
    }

    // A folder named one by one inside a left-out folder (a mailbox listed beneath the trash) is left
    // out as the walk of a tree leaves it out.
    bool BeneathLeftOut(const std::filesystem::path& path) const {
        std::filesystem::path dir = path.lexically_normal().parent_path();
        for (int level = 0; level < 64 && !dir.empty(); ++level) {
            if (const std::optional<FileId> id = IdOf(dir); id && m_leftOut.count(*id) != 0) {
                return true;
            }
            if (dir == dir.root_path()) {
                break;
            }
            dir = dir.parent_path();
        }
        return false;
    }

    bool AddTree(const std::filesystem::path& root) {
        std::error_code ec;
        if (!std::filesystem::exists(root, ec)) {
            return true; // a folder the settings name that is not there holds no mail
        }
        if (!std::filesystem::is_directory(root, ec)) {
            Add(root, root.filename().string(), 0);
            return true;
        }
        std::vector<DirEntry> entries;
        const std::optional<FileId> id = IdOf(root);
        if (!id || !ListDir(root, entries)) {
            return false;
        }
        if (m_leftOut.count(*id) != 0) {
            return true;
        }
        const std::optional<FolderFormat> format = TreeFolderFormat(root);
        if (format) {
            Take(*id, root, root.filename().string());
        }
        AddBeneath(root, "", 0, format);
        return true;
    }

private:
    void AddBeneath(const std::filesystem::path& dir, const std::string& shown, int depth,
                    std::optional<FolderFormat> format) {
        std::vector<DirEntry> entries;
        if (!ListDir(dir, entries)) {
            return;
        }
        for (const DirEntry& entry : entries) {
            if (IsNoFolderName(entry.name)) {
                continue;
            }
            const std::filesystem::path path = dir / entry.name;
            if (entry.name.front() == '.') {
                // Maildir++ keeps a maildir's folders beside its cur/ as ".A.B"; other dot files are no mail.
                if (format == FolderFormat::Maildir && entry.directory && IsMaildirFolder(path)) {
                    AddDotted(path, entry.name.substr(1), shown);
                }
                continue;
            }
            if (format == FolderFormat::Maildir &&
                (entry.name == "cur" || entry.name == "new" || entry.name == "tmp")) {
                continue;
            }
            if (format == FolderFormat::Mh && !entry.directory && IsMessageNumber(entry.name)) {
                continue; // a message of the MH folder
            }
            const std::string part = ShownFolderName(entry.name);
            if (IsLeftOutFolderName(part)) {
                continue;
            }
            Add(path, shown.empty() ? part : shown + "/" + part, depth + 1);
        }
    }

    // Once each, and never the folders read already.
    void Take(const FileId& id, const std::filesystem::path& path, const std::string& shown) {
        if (m_taken.insert(id).second) {
            m_out.push_back(FolderEntry{shown, path, false});
        }
    }

    void AddDotted(const std::filesystem::path& path, const std::string& dotted, const std::string& shown) {
        std::string name = shown;
        for (std::size_t start = 0; start <= dotted.size();) {
            const std::size_t dot = dotted.find('.', start);
            const std::string part =
                ShownFolderName(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (part.empty() || IsLeftOutFolderName(part)) {
                return;
            }
            name += (name.empty() ? "" : "/") + part;
            if (dot == std::string::npos) {
                break;
            }
            start = dot + 1;
        }
        if (const std::optional<FileId> id = IdOf(path); id && m_leftOut.count(*id) == 0) {
            Take(*id, path, name);
        }
    }

    std::set<FileId> m_leftOut;
    std::set<FileId> m_taken; // the folders listed, and those read already
    std::vector<FolderEntry>& m_out;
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

bool ListPairFolders(const FolderPairListing& listing, const std::vector<std::filesystem::path>& skip,
                     std::vector<FolderEntry>& others) {
    others.clear();
    PairLister lister(listing, skip, others);
    for (const std::filesystem::path& tree : listing.trees) {
        if (!tree.empty() && !lister.AddTree(tree)) {
            return false;
        }
    }
    for (const std::filesystem::path& folder : listing.folders) {
        std::error_code ec;
        if (!folder.empty() && std::filesystem::exists(folder, ec) && !lister.BeneathLeftOut(folder)) {
            lister.Add(folder, ShownFolderName(folder.filename().string()), kMaxTreeDepth);
        }
    }
    return true;
}

std::unique_ptr<Store> OpenFolderPairStore(const std::filesystem::path& inbox, const std::filesystem::path& sent,
                                           const std::filesystem::path& location, std::string kind,
                                           const FolderPairListing& listing) {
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
    std::vector<std::filesystem::path> skip = {info.inbox, info.sent};
    skip.insert(skip.end(), info.sentArchives.begin(), info.sentArchives.end());
    std::unique_ptr<Store> store = MakeTwoFolderStore(std::move(info), inbox, sent, location, open, openSent);
    if (!store || !listing.listed) {
        return store;
    }
    return WithEveryFolder(
        std::move(store),
        [listing, skip](std::vector<FolderEntry>& others) { return ListPairFolders(listing, skip, others); },
        [location](const FolderEntry& entry) { return OpenFolderByFormat(entry.path, location); },
        listing.ownAddresses);
}

} // namespace mailstore
