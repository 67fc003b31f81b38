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

std::unique_ptr<Store> OpenMboxTreeStore(const std::filesystem::path& dir, const std::filesystem::path& spool) {
    const std::optional<MboxTreeLayout> layout = FindMboxTreeLayout(dir, spool);
    if (!layout) {
        return nullptr;
    }
    return OpenMboxStore(layout->inbox, layout->sent, dir);
}

} // namespace mailstore
