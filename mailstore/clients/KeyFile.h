// SPDX-License-Identifier: GPL-3.0-or-later
// GLib key files ([Group] lines, then key=value entries) as Evolution and Balsa write their settings:
// a lenient reader of our own, a pure function on the text, so that it can be fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailstore {

// One [Group] of a GLib key file, with its key=value entries in file order (values unescaped:
// \s \n \t \r \\). Locale-suffixed keys (Name[de]) are kept under their full name.
struct KeyFileGroup {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
};

std::vector<KeyFileGroup> ParseKeyFile(std::string_view text);

// The value of `key` in the first group named `group`, or nothing.
std::optional<std::string> KeyFileValue(const std::vector<KeyFileGroup>& file, std::string_view group,
                                        std::string_view key);

// A line's or a value's blanks (and a CR) trimmed as the key-file reader trims them.
std::string_view TrimKeyFileBlanks(std::string_view s);

// A key-file value as GLib writes it: \s, \n, \t, \r and \\ stand for themselves.
std::string UnescapeKeyFileValue(std::string_view value);

} // namespace mailstore
