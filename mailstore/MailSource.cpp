// SPDX-License-Identifier: GPL-3.0-or-later
// The entry points of the mail-store layer: naming a store explicitly, and opening the named store or
// the user's default one, found afresh at every call.
#include "mailstore/MailSource.h"

#include "mailstore/headers/TextCodec.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

namespace mailstore {

// "--store maildir:~/Mail" reaches us unexpanded.
std::filesystem::path ExpandHome(std::string_view path) {
    if (path == "~" || path.substr(0, 2) == "~/") {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
            return path.size() <= 2 ? std::filesystem::path(home)
                                    : std::filesystem::path(home) / std::string(path.substr(2));
        }
    }
    return std::filesystem::path(std::string(path));
}

namespace {

std::mutex g_locationLock;
std::vector<StoreLocation> g_locations;
std::optional<FolderScope> g_folderScope;
std::atomic<const std::atomic<int>*> g_stopFlag{nullptr};
ImapAccountOverrides g_overrides;

// %XX escapes of a URL part; false on a broken escape or a decoded NUL.
bool DecodeUrlPart(std::string_view in, std::string& out) {
    bool broken = false;
    out = PercentDecode(in, &broken);
    return !broken && out.find('\0') == std::string::npos;
}

bool IsLoopbackLiteral(const std::string& host) {
    return host == "127.0.0.1" || host == "::1";
}

// The scheme's protection and its usual port.
ImapAccount ImapAccountOfScheme(std::string_view scheme) {
    ImapAccount account;
    if (scheme == "imap") {
        account.security = ImapAccount::Security::Tls;
        account.port = 993;
    } else if (scheme == "imap+starttls") {
        account.security = ImapAccount::Security::StartTls;
        account.port = 143;
    } else {
        account.security = ImapAccount::Security::Plain;
        account.port = 143;
    }
    return account;
}

// The user, everything before the last "@" of `rest` (logins are often mail addresses themselves),
// taken off `rest`, which keeps the host and port.
bool TakeImapUser(std::string_view& rest, const std::string& form, std::string& user, std::string& error) {
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos || at == 0) {
        error = "an IMAP store names its user: " + form;
        return false;
    }
    if (!DecodeUrlPart(rest.substr(0, at), user) || user.empty()) {
        error = "the user name of the IMAP store has a broken %-escape";
        return false;
    }
    rest.remove_prefix(at + 1);
    return true;
}

// The host of "HOST[:PORT]" or "[IPv6][:PORT]", and the port's digits as written (empty: none).
bool SplitImapHost(std::string_view hostPort, const std::string& form, std::string& host, std::string_view& port,
                   std::string& error) {
    if (hostPort.find('/') != std::string_view::npos || hostPort.find('?') != std::string_view::npos) {
        error = "an IMAP store is the server only, without a path: " + form;
        return false;
    }
    if (!hostPort.empty() && hostPort.front() == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) {
            error = "an IPv6 address of an IMAP store ends with ']'";
            return false;
        }
        host = std::string(hostPort.substr(1, close - 1));
        in6_addr v6{};
        if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
            error = "not an IPv6 address: " + host;
            return false;
        }
        const std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "unexpected text after the IPv6 address: " + std::string(after);
                return false;
            }
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = hostPort.rfind(':');
        host = std::string(hostPort.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = hostPort.substr(colon + 1);
        }
    }
    if (host.empty()) {
        error = "an IMAP store names its server: " + form;
        return false;
    }
    for (const char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':';
        if (!ok) {
            error = "not a server name: " + host;
            return false;
        }
    }
    return true;
}

// A port number from 1 to 65535, in decimal digits.
bool ParseImapPort(std::string_view port, std::uint16_t& number, std::string& error) {
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9' || value > 65535) {
            value = 65536;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (port.empty() || value == 0 || value > 65535) {
        error = "not a port number: '" + std::string(port) + "'";
        return false;
    }
    number = static_cast<std::uint16_t>(value);
    return true;
}

// "imap://USER@HOST[:PORT]" and its +starttls and +plain forms: the scheme, the user, the host, the
// port, each a step of its own.
bool ParseImapLocation(std::string_view scheme, std::string_view rest, StoreLocation& location, std::string& error) {
    ImapAccount account = ImapAccountOfScheme(scheme);
    const std::string form = std::string(scheme) + "://USER@HOST[:PORT]";
    if (rest.substr(0, 2) != "//") {
        error = "an IMAP store is written " + form;
        return false;
    }
    rest.remove_prefix(2);
    if (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    if (!TakeImapUser(rest, form, account.user, error)) {
        return false;
    }
    const std::string_view hostPort = rest;
    std::string_view port;
    if (!SplitImapHost(hostPort, form, account.host, port, error)) {
        return false;
    }
    if ((!port.empty() || hostPort.back() == ':') && !ParseImapPort(port, account.port, error)) {
        return false;
    }
    // Without TLS the password would cross the network in the clear: only this machine may be asked.
    if (account.security == ImapAccount::Security::Plain && !IsLoopbackLiteral(account.host)) {
        error = "imap+plain:// is for a server on this machine only (127.0.0.1 or [::1]); use imap:// or "
                "imap+starttls:// for " +
                account.host;
        return false;
    }
    location = StoreLocation{};
    location.kind = StoreLocation::Kind::Imap;
    location.imap = std::move(account);
    return true;
}

} // namespace

bool ParseStoreLocation(std::string_view text, StoreLocation& location, std::string& error) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        error = "store must be maildir:DIR, mbox:INBOX[,SENT], mbox-dir:DIR, mh:DIR, thunderbird:PROFILE_DIR, "
                "evolution:ACCOUNT_OR_DIR, geary:DIR or imap://USER@HOST[:PORT]";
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
    } else if (kind == "mh") {
        parsed.kind = StoreLocation::Kind::Mh;
        parsed.root = ExpandHome(rest);
    } else if (kind == "mbox-dir") {
        // Any Sent file name, commas included: the Sent file is found in the folder by its name.
        parsed.kind = StoreLocation::Kind::MboxDir;
        parsed.root = ExpandHome(rest);
    } else if (kind == "evolution") {
        parsed.kind = StoreLocation::Kind::Evolution;
        parsed.root = ExpandHome(rest);
    } else if (kind == "geary") {
        parsed.kind = StoreLocation::Kind::Geary;
        parsed.root = ExpandHome(rest);
    } else if (kind == "imap" || kind == "imap+starttls" || kind == "imap+plain") {
        return ParseImapLocation(kind, rest, location, error);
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
        error = "unknown store kind '" + std::string(kind) +
                "' (use maildir, mbox, mbox-dir, mh, thunderbird, evolution, geary, imap, imap+starttls or imap+plain)";
        return false;
    }
    if (parsed.root.empty()) {
        error = std::string(kind) + " store: missing path after ':'";
        return false;
    }
    location = std::move(parsed);
    return true;
}

std::string DescribeStoreLocation(const StoreLocation& location) {
    switch (location.kind) {
    case StoreLocation::Kind::Maildir:
        return "maildir:" + location.root.string();
    case StoreLocation::Kind::Mbox:
        return "mbox:" + location.root.string() + (location.sent.empty() ? "" : "," + location.sent.string());
    case StoreLocation::Kind::Thunderbird:
        return "thunderbird:" + location.root.string();
    case StoreLocation::Kind::MboxDir:
        return "mbox-dir:" + location.root.string();
    case StoreLocation::Kind::Evolution:
        return "evolution:" + location.root.string();
    case StoreLocation::Kind::Geary:
        return "geary:" + location.root.string();
    case StoreLocation::Kind::Mh:
        return "mh:" + location.root.string();
    case StoreLocation::Kind::Imap: {
        const ImapAccount& a = location.imap;
        const char* scheme = a.security == ImapAccount::Security::Tls        ? "imap://"
                             : a.security == ImapAccount::Security::StartTls ? "imap+starttls://"
                                                                             : "imap+plain://";
        const std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
        return scheme + a.user + "@" + host + ":" + std::to_string(a.port);
    }
    }
    return location.root.string();
}

void SetStoreStopFlag(const std::atomic<int>* flag) {
    g_stopFlag.store(flag);
}

const std::atomic<int>* StoreStopFlag() {
    return g_stopFlag.load();
}

void SetFolderScope(std::optional<FolderScope> scope) {
    const std::lock_guard lock(g_locationLock);
    g_folderScope = scope;
}

std::optional<FolderScope> CurrentFolderScope() {
    const std::lock_guard lock(g_locationLock);
    return g_folderScope;
}

void SetStoreLocation(std::optional<StoreLocation> location) {
    std::vector<StoreLocation> locations;
    if (location) {
        locations.push_back(std::move(*location));
    }
    SetStoreLocations(std::move(locations));
}

void SetStoreLocations(std::vector<StoreLocation> locations) {
    const std::lock_guard lock(g_locationLock);
    g_locations = std::move(locations);
}

std::optional<StoreLocation> CurrentStoreLocation() {
    const std::lock_guard lock(g_locationLock);
    if (g_locations.empty()) {
        return std::nullopt;
    }
    return g_locations.front();
}

std::vector<StoreLocation> CurrentStoreLocations() {
    const std::lock_guard lock(g_locationLock);
    return g_locations;
}

void SetImapAccountOverrides(ImapAccountOverrides overrides) {
    const std::lock_guard lock(g_locationLock);
    g_overrides = std::move(overrides);
}

void ApplyImapAccountOverrides(ImapAccount& account) {
    const std::lock_guard lock(g_locationLock);
    if (g_overrides.caFile) {
        account.caFile = *g_overrides.caFile;
    }
    // One way to log in: a command given on the command line takes the place of either of the setting's.
    if (g_overrides.passwordCommand) {
        account.passwordCommand = *g_overrides.passwordCommand;
        account.tokenCommand.clear();
    }
    if (g_overrides.tokenCommand) {
        account.tokenCommand = *g_overrides.tokenCommand;
        account.passwordCommand.clear();
    }
}

std::string DescribeStore(const StoreInfo& info) {
    std::string text = info.kind.empty() ? std::string("mail store") : info.kind;
    text += " " + info.location.string();
    if (!info.origin.empty()) {
        text += " (" + info.origin + ")";
    }
    text += info.sent.empty() ? ": no Sent folder found" : ": Sent folder " + info.sent.string();
    if (!info.sentArchives.empty()) {
        text += " with its archives";
        const char* separator = " ";
        for (const std::filesystem::path& archive : info.sentArchives) {
            text += separator + archive.filename().string();
            separator = ", ";
        }
    }
    text += info.inbox.empty() ? ", no Inbox found" : ", Inbox " + info.inbox.string();
    return text;
}

} // namespace mailstore
