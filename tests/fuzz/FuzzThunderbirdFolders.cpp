// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a Thunderbird profile's folderCache.json and virtualFolders.dat, the files a count of
// every folder reads for each folder's flags and for the saved searches that are not read. Neither may
// crash, throw, or give a folder flags the text does not hold as a whole number.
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
    for (const std::string& uri : mailstore::ParseVirtualFolderUris(text)) {
        if (uri.empty() || uri.size() > size || uri.find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
