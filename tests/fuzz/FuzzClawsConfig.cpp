// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: Claws Mail's and Sylpheed's folderlist.xml and accountrc, which the discovery of the
// default store reads. The input is a folder list, then after the first NUL byte an account file (or
// the same bytes read both ways). No bytes may crash either parser, a refused folder list gives a
// one-line reason, a resolved Inbox lies in the mailbox it names as the root, and every folder a count
// of every folder reads lies in its mailbox.
#include "mailstore/clients/ClawsConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t split = bytes.find('\0');
    const std::string_view folderList = bytes.substr(0, split);
    const std::string_view accounts = split == std::string_view::npos ? bytes : bytes.substr(split + 1);
    std::string error;
    const auto mailboxes = mailstore::ParseClawsFolderList(folderList, error);
    if (!mailboxes) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    const auto layout = mailstore::ResolveClawsLayout(*mailboxes, mailstore::ParseClawsAccounts(accounts));
    if (layout && (layout->root.empty() || layout->inbox.compare(0, layout->root.size(), layout->root) != 0)) {
        std::abort();
    }
    const auto spam = mailstore::ParseClawsSpamFolders(accounts);
    for (const mailstore::ClawsMailbox& mailbox : *mailboxes) {
        for (const mailstore::ClawsFolder& folder : mailstore::ClawsMailFolders(mailbox, spam)) {
            if (folder.name.empty() || folder.path.compare(0, mailbox.path.size(), mailbox.path) != 0) {
                std::abort();
            }
        }
    }
    return 0;
}
