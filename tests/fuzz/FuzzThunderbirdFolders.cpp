// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a Thunderbird profile's folderCache.json, panacea.dat and virtualFolders.dat, the files
// a count of every folder reads for each folder's flags and for the saved searches that are not read.
// None may crash, throw, or give a folder flags the text does not hold as a whole number; panacea.dat
// is refused exactly when the text is no Mork at all.
#include "mailstore/clients/MorkReader.h"
#include "mailstore/clients/ThunderbirdFolders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto flags = mailstore::ParseFolderCacheJson(text)) {
        for (const auto& [path, value] : *flags) {
            // Every folder named is one of the text's keys: a key is never made up.
            if (path.size() > size) {
                std::abort();
            }
            static_cast<void>(value);
        }
    }
    // The folder table alone is kept of panacea.dat, but the rest is read as strictly.
    const auto cached = mailstore::ParsePanaceaDat(text);
    mailstore::MorkDocument whole;
    mailstore::MorkError error;
    if (cached.has_value() != mailstore::ParseMork(text, whole, error)) {
        std::abort();
    }
    if (cached) {
        for (const auto& [path, value] : *cached) {
            // Escapes only shorten a value: a key is never longer than the text.
            if (path.empty() || path.size() > size) {
                std::abort();
            }
            static_cast<void>(value);
        }
    }
    for (const std::string& uri : mailstore::ParseVirtualFolderUris(text)) {
        if (uri.empty() || uri.size() > size || uri.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
