// SPDX-License-Identifier: GPL-3.0-or-later
// Temporary folders for tests.
#include "tests/support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <unistd.h>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Gives the owner full access again, so that remove_all can enter and delete everything.
void MakeRemovable(const fs::path& root) {
    std::error_code error;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    if (!fs::is_directory(root, error) || fs::is_symlink(root, error)) {
        return;
    }
    for (const auto& entry : fs::directory_iterator(root, error)) {
        MakeRemovable(entry.path());
    }
}

} // namespace

TempDir::TempDir(std::string_view label) {
    std::string pattern = (fs::temp_directory_path() / ("quillet-" + std::string(label) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    m_path = pattern;
    std::error_code ignored;
    fs::permissions(m_path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ignored);
}

TempDir::~TempDir() {
    MakeRemovable(m_path);
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

} // namespace testsupport
