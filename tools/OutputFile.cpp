// SPDX-License-Identifier: GPL-3.0-or-later
// Outputs written beside their file and renamed over it once whole.
#include "OutputFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mode a file created with 0666 gets under the process's umask.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

OutputFile::~OutputFile() {
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
    }
}

bool OutputFile::Create(const std::filesystem::path& target, std::string& error) {
    m_target = target;
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        m_direct = true;
        return true;
    }
    // Beside the named file, so that the rename stays within one file system and is atomic.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".quillet-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = std::string("cannot write ") + target.string() + ": " + std::strerror(errno);
        return false;
    }
    const mode_t mode = exists ? static_cast<mode_t>(existing.st_mode & 07777) : NewFileMode();
    ::fchmod(fd, mode);
    ::close(fd);
    m_temp = name.data();
    return true;
}

bool OutputFile::Commit(std::string& error) {
    if (m_direct) {
        return true;
    }
    if (m_temp.empty()) {
        error = "cannot write " + m_target.string() + ": nothing was written";
        return false;
    }
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        error = std::string("cannot write ") + m_target.string() + ": " + std::strerror(errno);
        return false;
    }
    m_temp.clear();
    return true;
}
