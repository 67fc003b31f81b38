// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the settings files that name the user's addresses and special folders of Geary's
// accounts (geary.ini) and KMail's identities (~/.config/emailidentities), read with --folders all.
#include "mailstore/clients/GearyStore.h"
#include "mailstore/clients/KMailStore.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mailstore::ParseGearySettings(text);
    mailstore::ParseKMailIdentities(text);
    return 0;
}
