// SPDX-License-Identifier: GPL-3.0-or-later
// Telling why a named folder or file is no store: one stat and one open, with errno's text.
#include "mailstore/PathProblem.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailstore {

namespace {

std::string SystemText(int error) {
    return std::string("cannot be read: ") + std::strerror(error);
}

// Opening shows what stat does not: a folder without read or search permission.
std::string OpenProblem(const std::filesystem::path& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0));
    if (fd < 0) {
        return SystemText(errno);
    }
    ::close(fd);
    return {};
}

} // namespace

std::string PathProblem(const std::filesystem::path& path, PathShape shape) {
    const bool folder = shape != PathShape::File;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return folder ? "no such folder" : "no such file";
        }
        if (errno == ENOTDIR) {
            return "no such " + std::string(folder ? "folder" : "file") + " (a part of the path is a file)";
        }
        return SystemText(errno);
    }
    if (folder && !S_ISDIR(st.st_mode)) {
        return "not a folder";
    }
    if (!folder && !S_ISREG(st.st_mode)) {
        return S_ISDIR(st.st_mode) ? "a folder, not a file" : "not a regular file";
    }
    if (std::string problem = OpenProblem(path, folder); !problem.empty()) {
        return problem;
    }
    if (shape != PathShape::Maildir) {
        return {};
    }
    bool any = false;
    for (const char* sub : {"cur", "new"}) {
        const std::filesystem::path part = path / sub;
        if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        any = true;
        if (std::string problem = OpenProblem(part, true); !problem.empty()) {
            return sub + std::string("/ ") + problem;
        }
    }
    return any ? std::string() : std::string("not a Maildir (no cur/ or new/)");
}

std::string ShownPath(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home) {
    const std::string text = path.string();
    if (!home || home->empty() || *home == "/") {
        return text;
    }
    const std::string prefix = home->string();
    if (text == prefix) {
        return "~";
    }
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 && text[prefix.size()] == '/') {
        return "~" + text.substr(prefix.size());
    }
    return text;
}

} // namespace mailstore
