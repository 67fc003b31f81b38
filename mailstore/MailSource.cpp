// The entry points of the mail-store layer: naming a store explicitly, and opening the named store or
// the user's default one, found afresh at every call.
#include "mailstore/MailSource.h"

#include "mailstore/StoreDiscovery.h"

#include <cstdlib>
#include <mutex>

namespace mailstore {

namespace {

std::mutex g_locationLock;
std::optional<StoreLocation> g_location;

// A leading "~/" stands for HOME, as in a shell: "--store maildir:~/Mail" reaches us unexpanded.
std::filesystem::path ExpandHome(std::string_view path) {
    if (path == "~" || path.substr(0, 2) == "~/") {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
            return path.size() <= 2 ? std::filesystem::path(home)
                                    : std::filesystem::path(home) / std::string(path.substr(2));
        }
    }
    return std::filesystem::path(std::string(path));
}

} // namespace

bool ParseStoreLocation(std::string_view text, StoreLocation& location, std::string& error) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "store must be maildir:DIR, mbox:INBOX[,SENT] or thunderbird:PROFILE_DIR";
        return false;
    }
    const std::string_view kind = text.substr(0, colon);
    const std::string_view rest = text.substr(colon + 1);
    StoreLocation parsed;
    if (kind == "maildir") {
        parsed.kind = StoreLocation::Kind::Maildir;
        parsed.root = ExpandHome(rest);
    } else if (kind == "thunderbird") {
        parsed.kind = StoreLocation::Kind::Thunderbird;
        parsed.root = ExpandHome(rest);
    } else if (kind == "mbox") {
        parsed.kind = StoreLocation::Kind::Mbox;
        // The Sent file follows the last comma, so an inbox path with a comma needs a Sent file named too.
        const std::size_t comma = rest.rfind(',');
        if (comma == std::string_view::npos) {
            parsed.root = ExpandHome(rest);
        } else {
            parsed.root = ExpandHome(rest.substr(0, comma));
            parsed.sent = ExpandHome(rest.substr(comma + 1));
            if (parsed.sent.empty()) {
                error = "mbox store: empty Sent file name after ','";
                return false;
            }
        }
    } else {
        error = "unknown store kind '" + std::string(kind) + "' (use maildir, mbox or thunderbird)";
        return false;
    }
    if (parsed.root.empty()) {
        error = std::string(kind) + " store: missing path after ':'";
        return false;
    }
    location = std::move(parsed);
    return true;
}

void SetStoreLocation(std::optional<StoreLocation> location) {
    const std::lock_guard lock(g_locationLock);
    g_location = std::move(location);
}

std::optional<StoreLocation> CurrentStoreLocation() {
    const std::lock_guard lock(g_locationLock);
    return g_location;
}

std::unique_ptr<Store> OpenStore() {
    return OpenChosenStore(ChooseStore(SystemEnvironment()));
}

std::vector<std::string> DescribeStoreSearch() {
    const StoreChoice choice = ChooseStore(SystemEnvironment());
    if (choice.location) {
        return {DescribeStoreLocation(*choice.location) + " (" + choice.origin + ")"};
    }
    if (!choice.problem.empty()) {
        return {"the store setting cannot be used: " + choice.problem};
    }
    return DescribeDefaultSearch(SystemEnvironment());
}

std::string DescribeStoreLocation(const StoreLocation& location) {
    switch (location.kind) {
    case StoreLocation::Kind::Maildir:
        return "maildir:" + location.root.string();
    case StoreLocation::Kind::Mbox:
        return "mbox:" + location.root.string() + (location.sent.empty() ? "" : "," + location.sent.string());
    case StoreLocation::Kind::Thunderbird:
        return "thunderbird:" + location.root.string();
    }
    return location.root.string();
}

std::string DescribeStore(const StoreInfo& info) {
    std::string text = info.kind.empty() ? std::string("mail store") : info.kind;
    text += " " + info.location.string();
    if (!info.origin.empty()) {
        text += " (" + info.origin + ")";
    }
    text += info.sent.empty() ? ": no Sent folder found" : ": Sent folder " + info.sent.string();
    text += info.inbox.empty() ? ", no Inbox found" : ", Inbox " + info.inbox.string();
    return text;
}

} // namespace mailstore
