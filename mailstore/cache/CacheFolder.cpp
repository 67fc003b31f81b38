// SPDX-License-Identifier: GPL-3.0-or-later
// Opening and judging the summary cache's folder, and the file operations relative to it.
#include "mailstore/cache/CacheFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace mailstore {

namespace {

int OpenFolder(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why the folder could not be opened, from the errno of the open.
std::string OpenFailure(const std::filesystem::path& path, int error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return "its folder " + path.string() + " is a symbolic link, not a folder of your own";
    }
    if (error == ENOTDIR) {
        return path.string() + " is not a folder";
    }
    return "cannot open its folder " + path.string() + ": " + std::strerror(error);
}

} // namespace

std::optional<CacheFolder> CacheFolder::Open(const std::filesystem::path& path, bool create, std::string& why,
                                             bool* missing) {
    if (missing != nullptr) {
        *missing = false;
    }
    int fd = OpenFolder(path);
    if (fd < 0 && errno == ENOENT && create) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot make its folder " + path.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        fd = OpenFolder(path);
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            if (missing != nullptr) {
                *missing = true;
            }
            why = "none yet";
        } else {
            why = OpenFailure(path, error);
        }
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "cannot check its folder " + path.string();
        ::close(fd);
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid()) {
        why = "its folder " + path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) +
              "), who could put files of theirs in it";
        ::close(fd);
        return std::nullopt;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = "its folder " + path.string() +
              " is writable by others, who could put files of theirs in it (chmod 700 " + path.string() + ")";
        ::close(fd);
        return std::nullopt;
    }
    // What the cache holds is the user's mail: a writer closes the folder to others, through the very
    // folder it checked.
    if (create && (st.st_mode & 077) != 0) {
        ::fchmod(fd, 0700);
    }
    return CacheFolder(fd, path);
}

CacheFolder::~CacheFolder() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

CacheFolder::CacheFolder(CacheFolder&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

CacheFolder& CacheFolder::operator=(CacheFolder&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

int CacheFolder::OpenForReading(const std::string& name) const {
    return ::openat(m_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
}

int CacheFolder::Create(const std::string& name) const {
    return ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool CacheFolder::Rename(const std::string& from, const std::string& to) const {
    return ::renameat(m_fd, from.c_str(), m_fd, to.c_str()) == 0;
}

bool CacheFolder::Remove(const std::string& name) const {
    return ::unlinkat(m_fd, name.c_str(), 0) == 0;
}

void CacheFolder::Touch(const std::string& name) const {
    ::utimensat(m_fd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

} // namespace mailstore
