// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of a maildir file name: the unique name (its leading delivery time in seconds) and the
// ":2," info with its flags. A pure function on the name, so it can be fuzzed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mailstore {

struct MaildirName {
    std::string_view unique;             // the name up to the info separator (the whole name without info)
    std::optional<std::int64_t> seconds; // the unique name's leading decimal digits, the delivery time
    bool hasInfo = false;                // ":2," (or ";2," / "!2," as some tools write it) present
    std::string_view flags;              // the letters after ":2,"
    bool trashed = false;                // T among the flags
};

// Splits a maildir file name (no directory part). Never fails; a name that is not of the usual form
// is its own unique name without time or flags.
MaildirName ParseMaildirName(std::string_view fileName);

} // namespace mailstore
