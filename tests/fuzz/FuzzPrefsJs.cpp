// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the text of a Thunderbird profile's prefs.js, and every value in it read as the folder
// URI of an identity's Sent folder. A folder path made from a URI must stay inside the account's folder.
#include "mailstore/clients/ThunderbirdProfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

void CheckFolderPath(std::string_view uri) {
    const std::filesystem::path server = "/profile/Mail/Local Folders";
    const auto path = mailstore::FolderUriToPath(uri, server);
    if (!path) {
        return;
    }
    const std::filesystem::path relative = path->lexically_relative(server);
    if (relative.empty() || *relative.begin() == "..") {
        std::abort();
    }
    for (const auto& part : relative) {
        if (part == ".." || part == ".") {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mailstore::PrefsMap prefs = mailstore::ParsePrefsJs(text);
    for (const auto& [name, value] : prefs) {
        CheckFolderPath(value);
    }
    CheckFolderPath(text);
    return 0;
}
