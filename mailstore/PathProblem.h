// SPDX-License-Identifier: GPL-3.0-or-later
// Why a folder or file that a setting, a variable or the user names cannot be read as a store, in the
// words the user is shown after its name ("MAILDIR (~/NoSuch): no such folder"), with the system's
// error text where the system gave one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mailstore {

enum class PathShape {
    Folder,  // any readable folder
    Maildir, // a folder with cur/ or new/
    File,    // a readable regular file (an mbox file, a database)
};

// Why `path` is no readable thing of that shape: "no such folder", "not a folder", "cannot be read:
// Permission denied", "not a Maildir (no cur/ or new/)"; empty when it is one.
std::string PathProblem(const std::filesystem::path& path, PathShape shape);

// The path as the user knows it: the home folder's prefix shown as "~".
std::string ShownPath(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

} // namespace mailstore
