// SPDX-License-Identifier: GPL-3.0-or-later
// Reading nmh's profile.
#include "mailstore/local/MhProfile.h"

#include "mailstore/headers/TextCodec.h"

namespace mailstore {

namespace {

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

MhProfile ParseMhProfile(std::string_view bytes) {
    MhProfile profile;
    std::string* last = nullptr; // the component a continuation line belongs to
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (last != nullptr) {
                *last += std::string(TrimBlanks(line));
            }
            continue;
        }
        last = nullptr;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = TrimBlanks(line.substr(0, colon));
        std::string* field = EqualsIgnoreAsciiCase(name, "Path")    ? &profile.path
                             : EqualsIgnoreAsciiCase(name, "Inbox") ? &profile.inbox
                                                                    : nullptr;
        // The first of each counts, as nmh reads it.
        if (field != nullptr && field->empty()) {
            *field = std::string(TrimBlanks(line.substr(colon + 1)));
            last = field;
        }
    }
    return profile;
}

} // namespace mailstore
