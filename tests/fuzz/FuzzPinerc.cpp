// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: alpine's ~/.pinerc as the store discovery reads it. No bytes may crash the reader, the
// same text must always give the same folders, and a folder it resolves is never relative: it lies in
// the home folder, the spool or a path the file wrote out whole.
#include "mailstore/clients/PineConfig.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mailstore::PineConfig config = mailstore::ParsePinerc(text);
    const mailstore::PineConfig again = mailstore::ParsePinerc(text);
    if (!(config == again) || config.customizedHeaders.size() > 256 || config.altAddresses.size() > 256) {
        std::abort();
    }
    const mailstore::PineFolders folders = mailstore::ResolvePineFolders(config, "/home/ann", "/var/mail/ann");
    for (const std::filesystem::path* folder :
         {&folders.inbox, &folders.sent, &folders.collection, &folders.postponed, &folders.formLetters}) {
        if (!folder->empty() && folder->is_relative()) {
            std::abort();
        }
    }
    for (const std::filesystem::path& collection : folders.collections) {
        if (collection.empty() || collection.is_relative()) {
            std::abort();
        }
    }
    static_cast<void>(mailstore::PineFromHeader(config));
    return 0;
}
