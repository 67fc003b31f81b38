// SPDX-License-Identifier: GPL-3.0-or-later
// The user's own addresses as a mail client's settings write them: a From value ("Ann <ann@example.org>")
// and an address written as a regular expression (mutt's `alternates`, alpine's alt-addresses:
// `^ann@example\.org$`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// The addresses of a From value or an address list (names left off); none when it holds no address.
std::vector<std::string> AddressesOfValue(std::string_view value);

// The one address a regular expression matches when it is an address written as one: anchors `^` and
// `$` and the escapes of `.`, `+`, `-` and `@` undone, an unescaped `.` taken as the dot it stands for.
// Nothing for any other expression (`@example\.org$`, `(ann|bob)@x`, `ann.*@x`): it names no single
// address.
std::optional<std::string> AddressOfPattern(std::string_view pattern);

} // namespace mailstore
