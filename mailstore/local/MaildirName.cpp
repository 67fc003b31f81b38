// SPDX-License-Identifier: GPL-3.0-or-later
// Maildir file names: unique name, delivery time and info flags.
#include "mailstore/local/MaildirName.h"

namespace mailstore {

namespace {

// The position of the info separator: the last ':', ';' or '!' that is followed by "2,"; npos when none.
std::size_t FindInfo(std::string_view name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        if ((c == ':' || c == ';' || c == '!') && name.size() - i >= 3 && name[i + 1] == '2' && name[i + 2] == ',') {
            return i;
        }
    }
    return std::string_view::npos;
}

} // namespace

MaildirName ParseMaildirName(std::string_view fileName) {
    MaildirName parsed;
    const std::size_t info = FindInfo(fileName);
    parsed.unique = fileName.substr(0, info);
    if (info != std::string_view::npos) {
        parsed.hasInfo = true;
        parsed.flags = fileName.substr(info + 3);
        parsed.trashed = parsed.flags.find('T') != std::string_view::npos;
    }
    // More than 18 digits is no plausible time and would overflow.
    std::int64_t seconds = 0;
    std::size_t digits = 0;
    while (digits < parsed.unique.size() && parsed.unique[digits] >= '0' && parsed.unique[digits] <= '9') {
        if (digits == 18) {
            digits = 0;
            break;
        }
        seconds = seconds * 10 + (parsed.unique[digits] - '0');
        ++digits;
    }
    if (digits > 0) {
        parsed.seconds = seconds;
    }
    return parsed;
}

} // namespace mailstore
