// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the text of Thunderbird's profiles.ini and installs.ini, which the discovery of the
// default store reads from the user's data folder.
#include "mailstore/clients/ThunderbirdProfile.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mailstore::ParseProfilesIni(text);
    mailstore::ParseInstallsIni(text);
    return 0;
}
