// SPDX-License-Identifier: GPL-3.0-or-later
// nmh's profile (~/.mh_profile): "Name: value" lines, a line starting with a blank continuing the one
// before. Path: names the mail root (relative to the home folder unless absolute), Inbox: the Inbox
// folder beneath it ("inbox" when absent). A pure function on bytes, so it can be fuzzed.
#pragma once

#include <string>
#include <string_view>

namespace mailstore {

struct MhProfile {
    std::string path;  // empty: no Path: component
    std::string inbox; // empty: none (nmh's default is "inbox")
};

MhProfile ParseMhProfile(std::string_view bytes);

} // namespace mailstore
