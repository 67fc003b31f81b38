// SPDX-License-Identifier: GPL-3.0-or-later
// The folder of the summary cache files, held open by a descriptor so that every file in it is made,
// read, renamed and removed relative to the one folder that was checked.
//
// The folder holds what the user's mail says (names, addresses), and what it holds decides what the
// next run counts, so it is used only while it is the user's own and not writable by group or others,
// as ssh judges ~/.ssh: another user who could write it could rename a forged cache file into it, and
// a symbolic link put in its place could make the program change the mode of what it leads to. It is
// opened with O_DIRECTORY | O_NOFOLLOW and judged by fstat on that descriptor; its mode is closed to
// others (0700) only through the descriptor. Its parents are followed as they are (~/.cache may be a
// link to a faster disk).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace mailstore {

class CacheFolder {
public:
    // The folder at `path`, made (0700, its parents as the umask says) when `create` and it is missing.
    // Nothing when it cannot be used: `why` says why in a few words ("none yet" when it is missing and
    // not to be made, with `missing` set).
    static std::optional<CacheFolder> Open(const std::filesystem::path& path, bool create, std::string& why,
                                           bool* missing = nullptr);
    ~CacheFolder();
    CacheFolder(CacheFolder&& other) noexcept;
    CacheFolder& operator=(CacheFolder&& other) noexcept;
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    int Fd() const { return m_fd; }

    // openat inside the folder, never through a symbolic link, closed on exec; new files are 0600. The
    // caller judges what it opened by fstat (a cache file of another user's is not read).
    int OpenForReading(const std::string& name) const;
    int Create(const std::string& name) const; // O_RDWR | O_CREAT | O_EXCL
    bool Rename(const std::string& from, const std::string& to) const;
    bool Remove(const std::string& name) const;
    // Sets the file's times to now (not through a link).
    void Touch(const std::string& name) const;

private:
    CacheFolder(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::filesystem::path m_path;
};

} // namespace mailstore
