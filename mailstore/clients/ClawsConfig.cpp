// SPDX-License-Identifier: GPL-3.0-or-later
// Reading Claws Mail's and Sylpheed's folder list (with GLib's XML parser) and account settings.
#include "mailstore/clients/ClawsConfig.h"

#include "mailstore/headers/TextCodec.h"
#include "mailstore/local/MaildirStore.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace mailstore {

namespace {

// Turns a client's XML folder list and its account settings into the paths of the Inbox, the Sent
// folder and the folders worth counting. GLib's parser drives StartElement() and EndElement(),
// which share this state and flatten the nested folders into one list per mailbox.
// ResolveClawsLayout() then joins that list with the accounts: an account's own folder identifiers
// come first, the folders' roles second. ClawsMailFolders() uses the same list to leave out
// drafts, queues, trash and junk. Only mailboxes of type "mh" with a path can supply the Inbox or
// Sent folder.
struct FolderListState {
    std::vector<ClawsMailbox> mailboxes;
    int depth = 0;
    int folderDepth = 0; // the depth of the open <folder>; 0: none
};

// GLib passes names and values as two parallel arrays that end with a null pointer, so both
// pointers advance together.
const char* Attribute(const gchar** names, const gchar** values, const char* wanted) {
    for (; *names != nullptr; ++names, ++values) {
        if (std::strcmp(*names, wanted) == 0) {
            return *values;
        }
    }
    return nullptr;
}

// A missing attribute becomes empty text, the same as one given empty; the tests for an empty path
// or type further down cover both.
std::string AttributeText(const gchar** names, const gchar** values, const char* wanted) {
    const char* value = Attribute(names, values, wanted);
    return value != nullptr ? value : "";
}

void StartElement(GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values, gpointer data,
                  GError**) {
    auto& state = *static_cast<FolderListState*>(data);
    // Counted before the element is looked at, so an open <folder> has a depth of at least 1 and 0
    // is free to mean "none".
    ++state.depth;
    // A <folder> inside an open one starts no new mailbox.
    if (std::strcmp(element, "folder") == 0 && state.folderDepth == 0) {
        state.folderDepth = state.depth;
        state.mailboxes.push_back(ClawsMailbox{AttributeText(names, values, "type"),
                                               AttributeText(names, values, "name"),
                                               AttributeText(names, values, "path"),
                                               {}});
    } else if (std::strcmp(element, "folderitem") == 0 && state.folderDepth != 0) {
        // Subfolders nest inside their parent's <folderitem> and carry their whole path.
        state.mailboxes.back().items.push_back(
            ClawsFolderItem{AttributeText(names, values, "path"), AttributeText(names, values, "type")});
    }
}

// Compares before counting down, so that the closing tag is judged at the depth of its opening
// tag. In <folderlist><folder><folderitem>, the folder opens at 2: closing the item at 3 leaves it
// open, closing at 2 ends it.
void EndElement(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
    auto& state = *static_cast<FolderListState*>(data);
    if (state.depth == state.folderDepth) {
        state.folderDepth = 0;
    }
    --state.depth;
}

// Trims the end alone, which also removes the \r of a CRLF file; blanks at the start of a line are
// kept.
std::string_view TrimLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

// Adds a slash only where the root lacks one: "/home/ann/Mail" and "inbox" give
// "/home/ann/Mail/inbox".
std::string JoinPath(const std::string& root, const std::string& item) {
    if (root.empty()) {
        return item;
    }
    return root.back() == '/' ? root + item : root + "/" + item;
}

// Points into the caller's list of mailboxes, so it is valid only while that list is unchanged. A
// null `item` means nothing was found, even when `mailbox` is set; callers test `item`.
struct FolderRef {
    const ClawsMailbox* mailbox = nullptr;
    const ClawsFolderItem* item = nullptr;
};

bool IsMh(const ClawsMailbox& mailbox) {
    return mailbox.type == "mh" && !mailbox.path.empty();
}

// Items with an empty path are passed over, so an empty `path` finds nothing.
const ClawsFolderItem* ItemAt(const ClawsMailbox& mailbox, std::string_view path) {
    for (const ClawsFolderItem& item : mailbox.items) {
        if (!item.path.empty() && item.path == path) {
            return &item;
        }
    }
    return nullptr;
}

// A folder identifier, "#mh/MAILBOX/PATH", or a bare path in the first MH mailbox (Sylpheed's default
// inbox=inbox); only folders of MH mailboxes of the list count.
FolderRef FindFolder(const std::vector<ClawsMailbox>& mailboxes, std::string_view identifier) {
    constexpr std::string_view kMhPrefix = "#mh/";
    if (identifier.empty()) {
        return {};
    }
    if (identifier.front() != '#') {
        for (const ClawsMailbox& mailbox : mailboxes) {
            if (IsMh(mailbox)) {
                // The search ends at the first MH mailbox whether or not it has the folder; a miss
                // returns the mailbox with a null item.
                return FolderRef{&mailbox, ItemAt(mailbox, identifier)};
            }
        }
        return {};
    }
    if (identifier.substr(0, kMhPrefix.size()) != kMhPrefix) {
        return {};
    }
    const std::string_view rest = identifier.substr(kMhPrefix.size());
    for (const ClawsMailbox& mailbox : mailboxes) {
        // The name is compared as a prefix and not cut out at the first slash, so a mailbox name
        // may itself contain slashes. For "#mh/Mail/inbox" and the name "Mail", rest[4] is the
        // slash and "inbox" the path. The size test keeps that index in range.
        if (IsMh(mailbox) && rest.size() > mailbox.name.size() && rest.substr(0, mailbox.name.size()) == mailbox.name &&
            rest[mailbox.name.size()] == '/') {
            // A miss here goes on to the next mailbox, whose name may fit the identifier too.
            if (const ClawsFolderItem* item = ItemAt(mailbox, rest.substr(mailbox.name.size() + 1))) {
                return FolderRef{&mailbox, item};
            }
        }
    }
    return {};
}

// The first MH mailbox's folder of a role.
FolderRef FindRole(const std::vector<ClawsMailbox>& mailboxes, std::string_view type) {
    for (const ClawsMailbox& mailbox : mailboxes) {
        if (!IsMh(mailbox)) {
            continue;
        }
        // A mailbox without a folder of this role does not end the search; the next MH mailbox is
        // tried.
        for (const ClawsFolderItem& item : mailbox.items) {
            if (item.type == type && !item.path.empty()) {
                return FolderRef{&mailbox, &item};
            }
        }
    }
    return {};
}

} // namespace

// Gives the mailboxes in the order of the file, or nothing with the reason in `error`; a broken
// file yields no partial list. `error` is left alone on success.
std::optional<std::vector<ClawsMailbox>> ParseClawsFolderList(std::string_view xml, std::string& error) {
    static constexpr GMarkupParser kParser{&StartElement, &EndElement, nullptr, nullptr, nullptr};
    // Declared before the context, which holds a pointer to it, so that it is destroyed after the
    // context.
    FolderListState state;
    const std::unique_ptr<GMarkupParseContext, decltype(&g_markup_parse_context_free)> context(
        g_markup_parse_context_new(&kParser, static_cast<GMarkupParseFlags>(0), &state, nullptr),
        &g_markup_parse_context_free);
    // GLib requires the error pointer to be null before a call. The second call runs only if the
    // first succeeded, so one pointer serves both.
    GError* failure = nullptr;
    const bool parsed =
        g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), &failure) &&
        g_markup_parse_context_end_parse(context.get(), &failure);
    if (!parsed) {
        error = failure != nullptr && failure->message != nullptr ? failure->message : "not well-formed XML";
        // Line breaks become blanks, so that the message stays on one line.
        for (char& c : error) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        g_clear_error(&failure);
        return std::nullopt;
    }
    return std::move(state.mailboxes);
}

// Reads the settings in one pass, collecting keys into the account opened last; keys before the
// first account header are ignored. A missing key leaves the field at its default, and a repeated
// key replaces the earlier value, as the last one read is kept.
std::vector<ClawsAccount> ParseClawsAccounts(std::string_view bytes) {
    std::vector<ClawsAccount> accounts;
    // Per account: whether each of its own drafts, queue and trash folders is set, and which it is.
    struct OwnFolder {
        bool set = false;
        std::string identifier;
    };
    // Runs parallel to `accounts`: both grow at the same header, so own[i] belongs to accounts[i].
    std::vector<std::array<OwnFolder, 3>> own;
    constexpr std::array<std::string_view, 3> kOwnKinds = {"draft", "queue", "trash"};
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = TrimLine(bytes.substr(start, end - start));
        // Steps over the newline. For a last line without one, `start` passes the size and the
        // loop ends.
        start = end + 1;
        // The account's number is not read; accounts are told apart by their order alone.
        if (line.substr(0, 9) == "[Account:" && line.back() == ']') {
            accounts.emplace_back();
            own.emplace_back();
            continue;
        }
        const std::size_t equals = line.find('=');
        if (accounts.empty() || line.empty() || line.front() == '[' || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        ClawsAccount& account = accounts.back();
        if (key == "is_default") {
            account.isDefault = value == "1";
        } else if (key == "inbox") {
            account.inbox = std::string(value);
        } else if (key == "set_sent_folder") {
            account.setSentFolder = value == "1";
        } else if (key == "sent_folder") {
            account.sentFolder = std::string(value);
        } else if (key == "address") {
            account.address = std::string(value);
        }
        for (std::size_t kind = 0; kind < kOwnKinds.size(); ++kind) {
            // For "draft" this makes the pair "draft_folder" and "set_draft_folder".
            const std::string folderKey = std::string(kOwnKinds[kind]) + "_folder";
            if (key == "set_" + folderKey) {
                own.back()[kind].set = value == "1";
            } else if (key == folderKey) {
                own.back()[kind].identifier = std::string(value);
            }
        }
    }
    // Waits for the end of the file because a folder and its switch may come in either order. A
    // folder whose switch is off is ignored, even when it names one.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        for (const OwnFolder& folder : own[i]) {
            if (folder.set && !folder.identifier.empty()) {
                accounts[i].leftOutFolders.push_back(folder.identifier);
            }
        }
    }
    return accounts;
}

std::optional<ClawsLayout> ResolveClawsLayout(const std::vector<ClawsMailbox>& mailboxes,
                                              const std::vector<ClawsAccount>& accounts) {
    // The first account is the fallback when none is marked as default. With no accounts at all,
    // the folders are found by role alone.
    const ClawsAccount* account = accounts.empty() ? nullptr : &accounts.front();
    for (const ClawsAccount& candidate : accounts) {
        if (candidate.isDefault) {
            account = &candidate;
            break;
        }
    }
    FolderRef inbox = account != nullptr ? FindFolder(mailboxes, account->inbox) : FolderRef{};
    // An identifier that leads to no listed folder is treated like a missing one.
    if (inbox.item == nullptr) {
        inbox = FindRole(mailboxes, "inbox");
    }
    // Without an Inbox there is no layout, while a missing Sent folder only leaves `sent` empty.
    if (inbox.item == nullptr) {
        return std::nullopt;
    }
    // The account's sent folder counts only when its switch is on; otherwise, or when it is not in
    // the list, the folder of the role "outbox" is taken.
    FolderRef sent =
        account != nullptr && account->setSentFolder ? FindFolder(mailboxes, account->sentFolder) : FolderRef{};
    if (sent.item == nullptr) {
        sent = FindRole(mailboxes, "outbox");
    }
    ClawsLayout layout;
    // The root is that of the Inbox's mailbox, even when the Sent folder lies in another one.
    layout.root = inbox.mailbox->path;
    layout.inbox = JoinPath(inbox.mailbox->path, inbox.item->path);
    if (sent.item != nullptr) {
        layout.sent = JoinPath(sent.mailbox->path, sent.item->path);
    }
    return layout;
}

std::vector<ClawsFolder> ClawsMailFolders(const ClawsMailbox& mailbox, const std::vector<std::string>& leftOutFolders) {
    std::vector<ClawsFolder> folders;
    std::vector<std::string> leftOut; // paths, each with a "/" after it
    // Callers add a "/" to the path as well, so a folder matches itself and what lies beneath it
    // but no mere namesake: "trash/" covers "trash/old/" and not "trashcan/".
    const auto beneathLeftOut = [&](const std::string& path) {
        return std::any_of(leftOut.begin(), leftOut.end(),
                           [&](const std::string& top) { return path.compare(0, top.size(), top) == 0; });
    };
    // Parents come before their subfolders in the file, but a subfolder's role is its own: every item
    // left out is known before any is taken.
    for (const ClawsFolderItem& item : mailbox.items) {
        if (item.path.empty()) {
            continue;
        }
        // Without a slash rfind() gives npos, and npos + 1 wraps to 0, which takes the whole path.
        const std::string name = item.path.substr(item.path.rfind('/') + 1);
        const bool byRole = item.type == "queue" || item.type == "draft" || item.type == "trash" || item.type == "junk";
        // The name counts only for a folder without a special role, so one marked "inbox" or
        // "outbox" is not left out for its name.
        const bool byName = (item.type.empty() || item.type == "normal") &&
                            (IsLeftOutFolderName(name) || FoldCaseUtf8(name) == "queue");
        // Built in the form the accounts use, so it can be compared as a whole with their drafts,
        // queue and trash folders.
        const std::string identifier = "#mh/" + mailbox.name + "/" + item.path;
        const bool named = std::find(leftOutFolders.begin(), leftOutFolders.end(), identifier) != leftOutFolders.end();
        if (byRole || byName || named) {
            leftOut.push_back(item.path + "/");
        }
    }
    for (const ClawsFolderItem& item : mailbox.items) {
        // A folder with an ordinary role is dropped too when an ancestor was left out.
        if (!item.path.empty() && !beneathLeftOut(item.path + "/")) {
            folders.push_back(ClawsFolder{item.path, JoinPath(mailbox.path, item.path)});
        }
    }
    return folders;
}

// Collects the folders that the three spam filters save to, as written and in file order. One
// named in two sections appears twice.
std::vector<std::string> ParseClawsSpamFolders(std::string_view clawsrc) {
    std::vector<std::string> folders;
    bool spamSection = false;
    for (std::size_t start = 0; start < clawsrc.size();) {
        const std::size_t end = std::min(clawsrc.find('\n', start), clawsrc.size());
        const std::string_view line = TrimLine(clawsrc.substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            // Another section's header switches this off again, so a save_folder= elsewhere is not
            // taken.
            spamSection = line == "[Bogofilter]" || line == "[SpamAssassin]" || line == "[Bsfilter]";
            continue;
        }
        constexpr std::string_view kKey = "save_folder=";
        // An empty value names no folder and is skipped.
        if (spamSection && line.substr(0, kKey.size()) == kKey && line.size() > kKey.size()) {
            folders.emplace_back(line.substr(kKey.size()));
        }
    }
    return folders;
}

} // namespace mailstore
