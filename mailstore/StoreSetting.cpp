// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the store setting file.
#include "mailstore/StoreSetting.h"

#include "base/PosixIo.h"
#include "mailstore/DiscoveryContext.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>
#include <vector>

namespace mailstore {

namespace {

// More than any location needs; a larger file is no setting of ours.
constexpr std::uintmax_t kMaxSettingBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

std::optional<std::filesystem::path> StoreSettingPath(const Environment& environment) {
    if (environment.get) {
        // The XDG rule: a relative XDG_CONFIG_HOME is to be ignored.
        if (const std::optional<std::string> config = environment.get("XDG_CONFIG_HOME");
            config && !config->empty() && (*config)[0] == '/') {
            return std::filesystem::path(*config) / "quillet" / "store";
        }
    }
    if (const std::optional<std::filesystem::path> home = HomeDirectory(environment)) {
        return *home / ".config" / "quillet" / "store";
    }
    return std::nullopt;
}

namespace {

// The account entries of one location line, by name.
struct AccountEntries {
    std::size_t line = 0; // of the location
    std::optional<std::string> values[3];
};
constexpr std::string_view kEntryNames[] = {"ca-file", "password-command", "oauth-token-command"};

// Puts a location's entries into its IMAP account; false with the reason when they do not go with it.
bool ApplyEntries(const AccountEntries& entries, StoreLocation& location, bool several, std::string& error) {
    const std::string where = several ? "line " + std::to_string(entries.line) + ": " : std::string();
    const bool anyEntry = entries.values[0] || entries.values[1] || entries.values[2];
    if (anyEntry && location.kind != StoreLocation::Kind::Imap) {
        error = where + "ca-file, password-command and oauth-token-command go with an IMAP store (imap://USER@HOST)";
        return false;
    }
    if (entries.values[1] && entries.values[2]) {
        error = where + "password-command and oauth-token-command exclude each other (a token replaces the password)";
        return false;
    }
    if (entries.values[0]) {
        location.imap.caFile = ExpandHome(*entries.values[0]);
    }
    location.imap.passwordCommand = entries.values[1].value_or(std::string());
    location.imap.tokenCommand = entries.values[2].value_or(std::string());
    return true;
}

} // namespace

bool ParseStoreSettings(std::string_view bytes, std::vector<StoreLocation>& locations, std::string& error,
                        std::vector<SettingLine>* lines, FolderScope* folders) {
    std::optional<FolderScope> scope;
    std::vector<StoreLocation> parsed;
    std::vector<SettingLine> placed;
    // An entry goes with the location line before it; entries before the first location go with it.
    std::vector<AccountEntries> entries(1);
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = Trim(bytes.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (line.find('\0') != std::string_view::npos) {
            error = where + "a NUL byte";
            return false;
        }
        // A carriage return inside a line (lines end in "\n", or "\r\n") would make one entry hold two
        // lines, and a command run from it something other than what the file shows.
        if (line.find('\r') != std::string_view::npos) {
            error = where + "a carriage return inside the line";
            return false;
        }
        // "NAME = VALUE": no location has "=" before its kind's ":".
        const std::size_t name = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz-");
        if (name != 0 && name != std::string_view::npos && Trim(line.substr(name)).substr(0, 1) == "=") {
            const std::string_view key = line.substr(0, name);
            const std::string_view value = Trim(Trim(line.substr(name)).substr(1));
            if (key == "folders") {
                // Of every store of the file: its Inbox and Sent folder, or every folder of mail.
                if (scope) {
                    error = where + "folders given twice";
                    return false;
                }
                if (value != "all" && value != "inbox") {
                    error = where + "folders is 'inbox' (the Inbox and the Sent folder) or 'all', not '" +
                            std::string(value) + "'";
                    return false;
                }
                scope = value == "all" ? FolderScope::All : FolderScope::InboxAndSent;
                continue;
            }
            std::size_t index = std::size(kEntryNames);
            for (std::size_t i = 0; i < std::size(kEntryNames); ++i) {
                index = kEntryNames[i] == key ? i : index;
            }
            if (index == std::size(kEntryNames)) {
                error = where + "no such entry '" + std::string(key) +
                        "' (ca-file, password-command, oauth-token-command and folders are)";
                return false;
            }
            std::optional<std::string>& entry = entries.back().values[index];
            if (entry) {
                error = where + std::string(key) + " given twice";
                return false;
            }
            if (value.empty()) {
                error = where + std::string(key) + " is empty";
                return false;
            }
            entry = std::string(value);
            continue;
        }
        StoreLocation location;
        std::string reason;
        if (!ParseStoreLocation(line, location, reason)) {
            error = lineNumber == 1 ? reason : where + reason;
            return false;
        }
        if (std::find(parsed.begin(), parsed.end(), location) != parsed.end()) {
            // Read twice, every message would count twice.
            error = where + "the store " + std::string(line) + " is named twice";
            return false;
        }
        if (!parsed.empty()) {
            entries.emplace_back();
        }
        entries.back().line = lineNumber;
        parsed.push_back(std::move(location));
        placed.push_back(SettingLine{lineNumber, std::string(line)});
    }
    if (parsed.empty()) {
        // A folders line alone names no store: the one the discovery finds is read with those folders
        // (the store chooser's "Every folder" of the store found automatically).
        if (!scope) {
            error = "no store location in the file";
            return false;
        }
        if (entries.front().values[0] || entries.front().values[1] || entries.front().values[2]) {
            error = "ca-file, password-command and oauth-token-command go with an IMAP store (imap://USER@HOST)";
            return false;
        }
    }
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        if (!ApplyEntries(entries[i], parsed[i], parsed.size() > 1, error)) {
            return false;
        }
    }
    locations = std::move(parsed);
    if (lines != nullptr) {
        *lines = std::move(placed);
    }
    if (folders != nullptr) {
        *folders = scope.value_or(FolderScope::InboxAndSent);
    }
    return true;
}

bool ParseStoreSetting(std::string_view bytes, StoreLocation& location, std::string& error, SettingLine* locationLine) {
    std::vector<StoreLocation> locations;
    std::vector<SettingLine> lines;
    if (!ParseStoreSettings(bytes, locations, error, &lines)) {
        return false;
    }
    if (locations.empty()) {
        error = "no store location in the file";
        return false;
    }
    location = std::move(locations.front());
    if (locationLine != nullptr) {
        *locationLine = std::move(lines.front());
    }
    return true;
}

bool NamesCommand(const StoreLocation& location) {
    return location.kind == StoreLocation::Kind::Imap &&
           (!location.imap.passwordCommand.empty() || !location.imap.tokenCommand.empty());
}

SettingState ReadStoreSetting(const Environment& environment, StoreLocation& location, std::string& error,
                              SettingLine* line) {
    std::vector<StoreLocation> locations;
    std::vector<SettingLine> lines;
    SettingState state = ReadStoreSettings(environment, locations, error, &lines);
    if (state == SettingState::Valid && locations.empty()) {
        // A folders line alone: the discovery decides which store.
        state = SettingState::Absent;
    }
    if (state == SettingState::Valid) {
        location = std::move(locations.front());
        if (line != nullptr) {
            *line = std::move(lines.front());
        }
    }
    return state;
}

SettingState ReadStoreSettings(const Environment& environment, std::vector<StoreLocation>& locations,
                               std::string& error, std::vector<SettingLine>* lines, FolderScope* folders) {
    const std::optional<std::filesystem::path> path = StoreSettingPath(environment);
    if (!path) {
        return SettingState::Absent;
    }
    // Non-blocking, so that a FIFO put there cannot hang the program; a symbolic link is followed.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        return SettingState::Absent;
    }
    const std::string shown = path->string() + ": ";
    if (fd < 0) {
        error = shown + std::strerror(errno);
        return SettingState::Invalid;
    }
    struct stat st {};
    std::string bytes;
    bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Judged before a byte of it is read: a setting that others could write is not used at all.
    if (read) {
        if (const std::string why = SettingRefusal(*path, fd, st); !why.empty()) {
            ::close(fd);
            error = shown + why;
            return SettingState::Invalid;
        }
    }
    if (read && static_cast<std::uintmax_t>(st.st_size) > kMaxSettingBytes) {
        ::close(fd);
        error = shown + "not a readable file of at most 64 KiB";
        return SettingState::Invalid;
    }
    if (read) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        const ssize_t got = ReadAll(fd, bytes.data(), bytes.size());
        read = got >= 0;
        bytes.resize(read ? static_cast<std::size_t>(got) : 0);
    }
    ::close(fd);
    if (!read) {
        error = shown + "not a readable file";
        return SettingState::Invalid;
    }
    std::string reason;
    if (!ParseStoreSettings(bytes, locations, reason, lines, folders)) {
        error = shown + reason;
        return SettingState::Invalid;
    }
    return SettingState::Valid;
}

std::string SettingRefusal(const std::filesystem::path& path, int fd, const struct stat& file) {
    const uid_t self = ::geteuid();
    if (file.st_uid != self) {
        return "it belongs to another user (uid " + std::to_string(file.st_uid) +
               "), who could name the server your password goes to; only your own setting is used (remove it and "
               "write your own: rm " +
               path.string() + ")";
    }
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others may change it; make it writable by you only (chmod go-w " + path.string() + ")";
    }
    // Whoever may write a folder on the way may put another file in the setting's place: the folder
    // that holds the name, and for a symbolic link (a dotfile manager's, say) the folder of the file
    // it leads to, as the kernel reached it.
    std::vector<std::filesystem::path> folders = {path.parent_path()};
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1); n > 0 && target[0] == '/') {
        const std::filesystem::path real = std::filesystem::path(std::string(target, static_cast<std::size_t>(n)));
        if (real.parent_path() != folders[0]) {
            folders.push_back(real.parent_path());
        }
    }
    for (const std::filesystem::path& parent : folders) {
        struct stat folder {};
        if (::stat(parent.c_str(), &folder) != 0) {
            return "its folder " + parent.string() + " cannot be checked: " + std::strerror(errno);
        }
        if (folder.st_uid != self && folder.st_uid != 0) {
            return "others may replace it: its folder " + parent.string() + " belongs to another user (uid " +
                   std::to_string(folder.st_uid) + "); keep the setting in a folder of your own";
        }
        if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return "others may replace it: its folder " + parent.string() + " is writable by others (chmod go-w " +
                   parent.string() + ")";
        }
    }
    return {};
}

} // namespace mailstore
