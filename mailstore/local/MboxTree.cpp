// SPDX-License-Identifier: GPL-3.0-or-later
// Folders of mbox files: the Inbox and the Sent file among them.
#include "mailstore/local/MboxTree.h"

#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxStore.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace mailstore {

std::optional<MboxTreeLayout> FindMboxTreeLayout(const std::filesystem::path& dir, const std::filesystem::path& spool) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        return std::nullopt;
    }
    MboxTreeLayout layout;
    for (const char* name : {"inbox", "INBOX", "Inbox"}) {
        if (IsMboxFile(dir / name)) {
            layout.inbox = dir / name;
            break;
        }
    }
    if (layout.inbox.empty()) {
        if (spool.empty() || !IsMboxFile(spool)) {
            return std::nullopt;
        }
        layout.inbox = spool;
    }
    // The files of the folder itself, in name order, so that equal ranks always give the same file.
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Dovecot's own files (.imap, .subscriptions) and lock files are no folders.
        if (!name.empty() && name[0] != '.' && !name.ends_with(".lock")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    int best = -1;
    for (const std::string& name : names) {
        const int rank = SentFolderRank(ShownFolderName(name));
        if (rank >= 0 && (best < 0 || rank < best) && IsMboxFile(dir / name)) {
            best = rank;
            layout.sent = dir / name;
        }
    }
    return layout;
}

namespace {

// Every mbox file beneath `dir` (Dovecot keeps a folder's subfolders in a directory of its name),
// named as a client shows it, those left out (and all beneath them) not added.
void AddMboxFolders(const std::filesystem::path& dir, const std::string& shownPrefix, int depth,
                    std::vector<FolderEntry>& out) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Dovecot's own files (.imap, .subscriptions, dovecot.index*) and lock files are no folders.
        if (name.empty() || name[0] == '.' || name.ends_with(".lock") || name.starts_with("dovecot")) {
            continue;
        }
        const std::string part = ShownFolderName(name);
        if (IsLeftOutFolderName(part)) {
            continue;
        }
        const std::string shown = shownPrefix.empty() ? part : shownPrefix + "/" + part;
        const std::filesystem::path path = dir / name;
        std::error_code typeEc;
        if (std::filesystem::is_directory(path, typeEc)) {
            if (depth < 8) {
                AddMboxFolders(path, shown, depth + 1, out);
            }
        } else if (IsMboxFile(path)) {
            out.push_back(FolderEntry{shown, path, false});
        }
    }
}

// A folder of mbox files: its Inbox and Sent file as an mbox store has them, and every folder of
// mail for a count of every folder.
class MboxTreeStore final : public Store {
public:
    MboxTreeStore(std::unique_ptr<Store> files, std::filesystem::path dir, MboxTreeLayout layout)
        : m_files(std::move(files)), m_dir(std::move(dir)), m_layout(std::move(layout)) {
        m_info = m_files->Info();
    }

    std::unique_ptr<Folder> OpenSentItems() override { return m_files->OpenSentItems(); }
    std::unique_ptr<Folder> OpenInbox() override { return m_files->OpenInbox(); }

    bool ListFolders(std::vector<FolderEntry>& folders) override {
        folders.clear();
        if (!m_layout.sent.empty()) {
            folders.push_back(FolderEntry{"Sent", m_layout.sent, true});
        }
        folders.push_back(FolderEntry{"Inbox", m_layout.inbox, false});
        std::vector<FolderEntry> others;
        AddMboxFolders(m_dir, "", 0, others);
        // A Sent file's monthly archives are part of its folder.
        std::vector<std::filesystem::path> taken = {m_layout.sent, m_layout.inbox};
        if (!m_layout.sent.empty()) {
            for (const std::filesystem::path& archive : FindSentArchives(m_layout.sent)) {
                taken.push_back(archive);
            }
        }
        for (FolderEntry& entry : others) {
            if (std::find(taken.begin(), taken.end(), entry.path) == taken.end()) {
                folders.push_back(std::move(entry));
            }
        }
        return true;
    }

    std::unique_ptr<Folder> OpenListedFolder(const FolderEntry& entry) override {
        if (entry.path == m_layout.sent) {
            return m_files->OpenSentItems();
        }
        if (entry.path == m_layout.inbox) {
            return m_files->OpenInbox();
        }
        return OpenMboxFolder(entry.path, m_dir);
    }

private:
    std::unique_ptr<Store> m_files;
    std::filesystem::path m_dir;
    MboxTreeLayout m_layout;
};

} // namespace

std::unique_ptr<Store> OpenMboxTreeStore(const std::filesystem::path& dir, const std::filesystem::path& spool) {
    const std::optional<MboxTreeLayout> layout = FindMboxTreeLayout(dir, spool);
    if (!layout) {
        return nullptr;
    }
    std::unique_ptr<Store> files = OpenMboxStore(layout->inbox, layout->sent, dir);
    if (!files) {
        return nullptr;
    }
    return std::make_unique<MboxTreeStore>(std::move(files), dir, *layout);
}

} // namespace mailstore
