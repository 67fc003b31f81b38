// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a ~/.netrc file, which other programs and the user write by hand.
#include "mailstore/imap/Netrc.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mailstore::FindNetrcPassword(text, "imap.example.org", "me");
    mailstore::FindNetrcPassword(text, "", "");
    return 0;
}
