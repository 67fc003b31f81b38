// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the store setting file: temporary file, sync, rename.
#include "mailstore/StoreSettingWriter.h"

#include "base/PosixIo.h"
#include "mailstore/StoreDiscovery.h"
#include "mailstore/StoreSetting.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailstore {

namespace {

std::string Failed(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// Makes the folder and those above it that are missing, each 0700 (as a rule only the quillet folder is
// new: ~/.config exists on a desktop).
bool MakeFolders(const std::filesystem::path& folder, std::string& error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return true;
        }
        errno = ENOTDIR;
        error = Failed("cannot use the folder", folder);
        return false;
    }
    if (errno != ENOENT) {
        error = Failed("cannot use the folder", folder);
        return false;
    }
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !MakeFolders(parent, error)) {
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Failed("cannot make the folder", folder);
        return false;
    }
    return true;
}

// The setting's own folder is closed to others, as the setting may name the account and its CA file;
// a folder that is not the user's is left as it is (and the reading side judges it).
void CloseFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        ::chmod(folder.c_str(), st.st_mode & 0700);
    }
}

} // namespace

namespace {

// A location's line and the entries that go with it.
std::string LocationLines(const StoreLocation& location) {
    std::string text = DescribeStoreLocation(location) + "\n";
    if (location.kind == StoreLocation::Kind::Imap) {
        // A command the user wrote into the setting goes on with the account when the chooser rewrites
        // the file around it.
        const std::pair<const char*, std::string> entries[] = {
            {"ca-file", location.imap.caFile.string()},
            {"password-command", location.imap.passwordCommand},
            {"oauth-token-command", location.imap.tokenCommand},
        };
        for (const auto& [name, value] : entries) {
            if (!value.empty()) {
                text += std::string(name) + " = " + value + "\n";
            }
        }
    }
    return text;
}

} // namespace

std::string StoreSettingText(const StoreLocation& location) {
    return "# The mail store Quillet reads; written by its store chooser.\n" + LocationLines(location);
}

std::string StoreSettingText(const std::vector<StoreLocation>& locations, FolderScope folders) {
    if (locations.size() == 1 && folders == FolderScope::InboxAndSent) {
        return StoreSettingText(locations.front());
    }
    std::string text = locations.size() == 1
                           ? std::string("# The mail store Quillet reads; written by its store chooser.\n")
                           : "# The mail stores Quillet reads, summed in this order; written by its store chooser.\n";
    if (folders == FolderScope::All) {
        text += "folders = all\n";
    }
    for (const StoreLocation& location : locations) {
        text += LocationLines(location);
    }
    return text;
}

namespace {

// Writes the text as the setting file (temporary file, sync, rename).
bool WriteSettingText(const Environment& environment, const std::string& text, std::string& error) {
    error.clear();
    const std::optional<std::filesystem::path> path = StoreSettingPath(environment);
    if (!path) {
        error = "no home folder and no XDG_CONFIG_HOME: there is nowhere to keep the setting";
        return false;
    }
    if (!MakeFolders(path->parent_path(), error)) {
        return false;
    }
    CloseFolder(path->parent_path());
    // A name of its own beside the file, so that the rename stays within one file system.
    std::string temporary = (path->parent_path() / ".store.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = Failed("cannot write a file in", path->parent_path());
        return false;
    }
    // mkstemp makes it 0600 already; said again so that no umask or later change of mkstemp matters.
    const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        errno = written ? errno : writeErrno;
        error = Failed("cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path->c_str()) != 0) {
        error = Failed("cannot replace", *path);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

bool WriteStoreSetting(const Environment& environment, const StoreLocation& location, std::string& error) {
    return WriteSettingText(environment, StoreSettingText(location), error);
}

bool WriteStoreSettings(const Environment& environment, const std::vector<StoreLocation>& locations,
                        FolderScope folders, std::string& error) {
    error.clear();
    if (locations.empty()) {
        error = "no store to read: the setting names at least one";
        return false;
    }
    // What the runs will read is what the file says: a text that reads back otherwise is not written.
    const std::string text = StoreSettingText(locations, folders);
    std::vector<StoreLocation> read;
    FolderScope readFolders = FolderScope::InboxAndSent;
    std::string reason;
    if (!ParseStoreSettings(text, read, reason, nullptr, &readFolders)) {
        error = "the setting cannot be written: " + reason;
        return false;
    }
    bool same = read.size() == locations.size() && readFolders == folders;
    for (std::size_t i = 0; same && i < read.size(); ++i) {
        same = DescribeStoreLocation(read[i]) == DescribeStoreLocation(locations[i]);
    }
    if (!same) {
        error = "the setting cannot be written: a store's name does not fit on one line of the file";
        return false;
    }
    return WriteSettingText(environment, text, error);
}

bool WriteFoundStoreSetting(const Environment& environment, FolderScope folders, std::string& error) {
    if (folders == FolderScope::InboxAndSent) {
        return RemoveStoreSetting(environment, error);
    }
    return WriteSettingText(environment,
                            "# Quillet reads the mail store it finds by itself, every folder of it; written by its "
                            "store chooser.\nfolders = all\n",
                            error);
}

bool RemoveStoreSetting(const Environment& environment, std::string& error) {
    error.clear();
    const std::optional<std::filesystem::path> path = StoreSettingPath(environment);
    if (!path) {
        return true;
    }
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        error = Failed("cannot remove", *path);
        return false;
    }
    return true;
}

} // namespace mailstore
