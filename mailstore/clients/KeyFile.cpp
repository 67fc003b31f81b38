// SPDX-License-Identifier: GPL-3.0-or-later
// Reading GLib key files as the mail clients write them.
#include "mailstore/clients/KeyFile.h"

namespace mailstore {

// Turns key-file text into groups of unescaped entries and looks values up in them. ParseKeyFile
// goes line by line, trims each line, and opens a group at a header or adds an entry to the latest
// group. Values are trimmed first and unescaped after, so blanks written as escapes survive. No
// state is kept between calls, and lines that do not fit are passed over, not reported.
std::string_view TrimKeyFileBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string UnescapeKeyFileValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i]);
            continue;
        }
        switch (value[++i]) {
        case 's':
            out.push_back(' ');
            break;
        case 'n':
            out.push_back('\n');
            break;
        case 't':
            out.push_back('\t');
            break;
        case 'r':
            out.push_back('\r');
            break;
        default: // "\\", and what GLib would refuse, kept as the character itself
            out.push_back(value[i]);
            break;
        }
    }
    return out;
}

std::vector<KeyFileGroup> ParseKeyFile(std::string_view text) {
    std::vector<KeyFileGroup> groups;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = TrimKeyFileBlanks(text.substr(0, end));
        // A last line without a newline leaves `text` empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos) {
                // Each header opens a new group even when its name came before, so a repeated name
                // gives two groups.
                groups.push_back(KeyFileGroup{std::string(line.substr(1, close - 1)), {}});
            }
            continue;
        }
        // The first '=' splits the entry, so a value may hold more of them: "a=b=c" gives key "a"
        // and value "b=c".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || groups.empty()) {
            continue; // not an entry, or one before any group: GLib refuses those, we pass over them
        }
        groups.back().entries.emplace_back(std::string(TrimKeyFileBlanks(line.substr(0, equals))),
                                           UnescapeKeyFileValue(TrimKeyFileBlanks(line.substr(equals + 1))));
    }
    return groups;
}

std::optional<std::string> KeyFileValue(const std::vector<KeyFileGroup>& file, std::string_view group,
                                        std::string_view key) {
    for (const KeyFileGroup& g : file) {
        if (g.name != group) {
            continue;
        }
        for (const auto& [k, v] : g.entries) {
            if (k == key) {
                return v;
            }
        }
        // The search ends with the first group of that name, even if a later one of the same name
        // holds the key. A key with an empty value gives an empty string, not nullopt.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace mailstore
