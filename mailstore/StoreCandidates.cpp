// SPDX-License-Identifier: GPL-3.0-or-later
// Listing the stores to choose from and checking a picked folder, over the discovery's own rules.
#include "mailstore/StoreCandidates.h"

#include "mailstore/PathProblem.h"
#include "mailstore/StoreProblem.h"
#include "mailstore/StoreSetting.h"
#include "mailstore/local/MaildirStore.h"
#include "mailstore/local/MboxTree.h"
#include "mailstore/local/MhFolder.h"

#include <algorithm>
#include <system_error>

namespace mailstore {

namespace {

bool IsFile(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// The Thunderbird profile a folder of it lies in: the nearest folder above with a prefs.js.
std::optional<std::filesystem::path> ProfileAbove(const std::filesystem::path& folder) {
    for (std::filesystem::path dir = folder.parent_path(); !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (IsFile(dir / "prefs.js")) {
            return dir;
        }
    }
    return std::nullopt;
}

// The same folders, whichever rule found them.
bool SameStore(const FoundStore& a, const FoundStore& b) {
    return a.kind == b.kind && a.inbox == b.inbox && a.sent == b.sent && a.root == b.root && a.summaries == b.summaries;
}

std::string KindOf(const FoundStore& found) {
    if (found.summaries) {
        return "Thunderbird profile";
    }
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        return "Maildir";
    case FoundStore::Kind::MaildirFolders:
        return "maildir folder";
    case FoundStore::Kind::MboxFiles:
        return "mbox";
    case FoundStore::Kind::MboxTree:
        return "folder of mbox files";
    case FoundStore::Kind::Evolution:
        return "Evolution account";
    case FoundStore::Kind::Geary:
        return "Geary account";
    case FoundStore::Kind::MhFolders:
        return "MH";
    case FoundStore::Kind::DovecotDbox:
        return "Dovecot dbox";
    case FoundStore::Kind::FolderPair:
        return "mail folders";
    }
    return "mail store";
}

// What an opened store says of itself goes over what the discovery saw.
void TakeInfo(Store& store, StoreCandidate& candidate) {
    const StoreInfo& info = store.Info();
    if (!info.kind.empty()) {
        candidate.kind = info.kind;
    }
    candidate.inbox = info.inbox;
    candidate.sent = info.sent;
    // Asked of the store itself: which kinds list their folders is the kinds' own affair.
    std::vector<FolderEntry> folders;
    candidate.listsFolders = store.ListFolders(folders);
    candidate.everyFolderStore = info.everyFolderStore;
}

// Where the setting's name for a found store opens another store than the one found: mutt's, alpine's
// or Balsa's two mbox files named as an mbox pair (without the folders their settings name), a maildir
// folder named as a Maildir. For the others the name opens the very store.
bool NamedAsAnotherStore(const FoundStore& found) {
    return !found.summaries &&
           (found.kind == FoundStore::Kind::FolderPair || found.kind == FoundStore::Kind::MboxFiles ||
            found.kind == FoundStore::Kind::MaildirFolders);
}

// Why the store just tried did not open, as its opener noted it.
std::string TakeWhy() {
    const std::optional<StoreProblem> problem = TakeStoreProblem();
    return problem ? problem->message : std::string("it cannot be opened");
}

} // namespace

std::optional<StoreLocation> LocationOfFoundStore(const FoundStore& found) {
    using Kind = StoreLocation::Kind;
    if (found.summaries) {
        // The profile the discovery read, wherever its account keeps the mail (a mail folder set
        // outside the profile folder has no profile above it); else the one above the Inbox.
        if (!found.root.empty()) {
            return StoreLocation(Kind::Thunderbird, found.root);
        }
        const std::optional<std::filesystem::path> profile = ProfileAbove(found.inbox);
        return profile ? std::optional<StoreLocation>(StoreLocation(Kind::Thunderbird, *profile)) : std::nullopt;
    }
    switch (found.kind) {
    case FoundStore::Kind::MaildirRoot:
        return StoreLocation(Kind::Maildir, found.inbox);
    case FoundStore::Kind::MaildirFolders:
        // A maildir folder alone (MAIL) is a Maildir root whose Inbox it is.
        return found.sent.empty() ? std::optional<StoreLocation>(StoreLocation(Kind::Maildir, found.inbox))
                                  : std::nullopt;
    case FoundStore::Kind::MboxFiles:
        return StoreLocation(Kind::Mbox, found.inbox, found.sent);
    case FoundStore::Kind::MboxTree:
        return StoreLocation(Kind::MboxDir, found.root);
    case FoundStore::Kind::Evolution:
        return StoreLocation(Kind::Evolution, found.inbox.parent_path());
    case FoundStore::Kind::Geary:
        return StoreLocation(Kind::Geary, found.inbox.parent_path());
    case FoundStore::Kind::MhFolders: {
        // mh:ROOT finds the Inbox "inbox" and the Sent folder by name; a store of other folders
        // (nmh's Inbox: of another name) has no such form.
        const std::optional<MhLayout> layout = found.root.empty() ? std::nullopt : FindMhLayout(found.root);
        if (layout && layout->inbox == found.inbox && layout->sent == found.sent) {
            return StoreLocation(Kind::Mh, found.root);
        }
        return std::nullopt;
    }
    case FoundStore::Kind::FolderPair:
        if (IsFile(found.inbox) && (found.sent.empty() || IsFile(found.sent))) {
            return StoreLocation(Kind::Mbox, found.inbox, found.sent);
        }
        return std::nullopt;
    case FoundStore::Kind::DovecotDbox:
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<StoreCandidate> ListStoreCandidates(const Environment& environment) {
    std::vector<StoreCandidate> candidates;
    const StoreChoice choice = ChooseStore(environment);
    const std::optional<std::filesystem::path> settingPath = StoreSettingPath(environment);
    const bool fromSetting = settingPath && choice.origin == settingPath->string();
    std::vector<StoreLocation> settings;
    std::string settingError;
    const SettingState state = ReadStoreSettings(environment, settings, settingError);
    if (state == SettingState::Invalid) {
        StoreCandidate candidate;
        candidate.origin = settingPath ? settingPath->string() : std::string("the store setting");
        candidate.kind = "setting";
        candidate.problem = settingError;
        candidate.chosen = fromSetting;
        candidates.push_back(std::move(candidate));
    }
    for (const StoreLocation& setting : settings) {
        // Each store of the setting, in the file's order: a run reads them all, summed.
        StoreCandidate candidate;
        candidate.origin = settingPath ? settingPath->string() : std::string("the store setting");
        candidate.where = DescribeStoreLocation(setting);
        candidate.location = setting;
        candidate.kind = setting.kind == StoreLocation::Kind::Imap ? "IMAP account" : "mail store";
        if (setting.kind == StoreLocation::Kind::Imap) {
            // Not connected to here: the chooser's account form tests a login.
            candidate.inbox = "INBOX";
        } else if (const std::unique_ptr<Store> store = OpenStoreAt(setting)) {
            TakeInfo(*store, candidate);
        } else {
            candidate.problem = TakeWhy();
        }
        candidate.chosen = fromSetting;
        candidates.push_back(std::move(candidate));
    }

    std::vector<SkippedStore> ruleSkips;
    const DiscoveryContext context{environment, HomeDirectory(environment), &ruleSkips};
    // In the order a run tries them: the one used last first.
    std::vector<FoundStore> clients =
        context.home ? FindClientStores(environment, *context.home) : std::vector<FoundStore>();
    std::stable_sort(clients.begin(), clients.end(), [](const FoundStore& a, const FoundStore& b) {
        using Time = std::filesystem::file_time_type;
        return LastUsed(a).value_or(Time::min()) > LastUsed(b).value_or(Time::min());
    });
    std::vector<FoundStore> seen;
    const auto add = [&](FoundStore found, const char* rule) {
        // ~/Mail is Claws Mail's MH root and a root of MH folders by its shape: one store, listed once.
        for (const FoundStore& earlier : seen) {
            if (SameStore(earlier, found)) {
                return;
            }
        }
        seen.push_back(found);
        StoreCandidate candidate;
        candidate.kind = KindOf(found);
        candidate.where = DescribeFoundStore(found);
        candidate.origin = found.origin.empty() ? std::string(rule) : found.origin;
        candidate.inbox = found.inbox;
        candidate.sent = found.sent;
        candidate.lastUsed = LastUsed(found);
        candidate.location = LocationOfFoundStore(found);
        candidate.chosen = !fromSetting && choice.found && SameStore(*choice.found, found);
        if (found.kind == FoundStore::Kind::DovecotDbox) {
            candidate.inbox.clear();
            candidate.problem = "Dovecot's own format is not read; make a Maildir copy (doveadm backup -u USER "
                                "maildir:~/Maildir)";
        } else if (const std::unique_ptr<Store> store = OpenFoundStore(found)) {
            TakeInfo(*store, candidate);
            if (candidate.location && NamedAsAnotherStore(found)) {
                // Asked of what the setting would open, so that the chooser tells what a run then reads.
                if (const std::unique_ptr<Store> named = OpenStoreAt(*candidate.location)) {
                    std::vector<FolderEntry> folders;
                    candidate.namedListsFolders = named->ListFolders(folders);
                    candidate.everyFolderStore = named->Info().everyFolderStore;
                } else {
                    TakeStoreProblem();
                }
            }
        } else {
            candidate.problem = TakeWhy();
        }
        candidates.push_back(std::move(candidate));
    };
    for (const StoreDiscoverer& rule : DiscoveryOrder()) {
        std::optional<FoundStore> found = rule.find(context);
        // A store a variable names that is not there is listed with why (MAILDIR (~/NoSuch)).
        for (SkippedStore& skipped : ruleSkips) {
            StoreCandidate candidate;
            candidate.kind = "Maildir";
            candidate.where = std::move(skipped.what);
            candidate.origin = rule.rule;
            candidate.problem = std::move(skipped.why);
            candidates.push_back(std::move(candidate));
        }
        ruleSkips.clear();
        if (!found) {
            continue;
        }
        // The mail-client rule gives the store used last; the chooser lists every client's.
        bool isClient = false;
        for (const FoundStore& client : clients) {
            isClient = isClient || client == *found;
        }
        if (isClient) {
            for (const FoundStore& client : clients) {
                add(client, rule.rule);
            }
        } else {
            add(std::move(*found), rule.rule);
        }
    }
    // A run passes over a found store that cannot be opened: the mark goes to the one it reads then.
    for (std::size_t i = 0; !fromSetting && i < candidates.size(); ++i) {
        if (!candidates[i].chosen || candidates[i].problem.empty()) {
            continue;
        }
        candidates[i].chosen = false;
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            if (candidates[j].problem.empty()) {
                candidates[j].chosen = true;
                break;
            }
        }
        break;
    }
    return candidates;
}

StoreCandidate CheckStoreFolder(const std::filesystem::path& folder) {
    StoreCandidate candidate;
    candidate.origin = "chosen folder";
    candidate.where = folder.string();
    if (std::string problem = PathProblem(folder, PathShape::Folder); !problem.empty()) {
        candidate.problem = std::move(problem);
        return candidate;
    }
    std::optional<StoreLocation> location;
    if (FindMaildirLayout(folder)) {
        location = StoreLocation(StoreLocation::Kind::Maildir, folder);
    } else if (FindMhLayout(folder)) {
        location = StoreLocation(StoreLocation::Kind::Mh, folder);
    } else if (FindMboxTreeLayout(folder, {})) {
        location = StoreLocation(StoreLocation::Kind::MboxDir, folder);
    }
    if (!location) {
        candidate.problem = "neither a Maildir (no cur/ or new/), an MH mail root (no inbox folder) nor a folder "
                            "of mbox files (no inbox file)";
        return candidate;
    }
    candidate.where = DescribeStoreLocation(*location);
    const std::unique_ptr<Store> store = OpenStoreAt(*location);
    if (!store) {
        candidate.problem = TakeWhy();
        return candidate;
    }
    TakeInfo(*store, candidate);
    candidate.location = std::move(location);
    candidate.lastUsed = std::nullopt;
    return candidate;
}

} // namespace mailstore
