// SPDX-License-Identifier: GPL-3.0-or-later
// The ~/.netrc file of ftp, curl and fetchmail: "machine HOST login USER password PASS" entries and a
// "default" entry. A pure function on the file's bytes, so it can be fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

// The password of the first entry for `host` whose login is `user` (an entry without a login
// matches any user), else of the "default" entry under the same rule; nothing when none matches.
// Tokens are separated by blanks and line ends; a token may be quoted with "..." and \ escapes;
// "macdef" bodies (up to an empty line) are passed over.
std::optional<std::string> FindNetrcPassword(std::string_view netrc, std::string_view host, std::string_view user);

} // namespace mailstore
