// SPDX-License-Identifier: GPL-3.0-or-later
// A mail client's settings' own addresses, from a From value or a regular expression.
#include "mailstore/clients/ClientAddresses.h"

#include "mailstore/headers/HeaderDecode.h"

namespace mailstore {

namespace {

// An addr-spec as mail programs write one: a local part and a domain, no blanks, quotes or brackets.
bool IsPlainAddress(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size() || text.find('@', at + 1) != text.npos) {
        return false;
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '(' || c == ')' ||
            c == ',' || c == ';' || c == '\\' || c == '[' || c == ']') {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<std::string> AddressesOfValue(std::string_view value) {
    std::vector<std::string> addresses;
    for (const Mailbox& mailbox : ParseMailboxes(value, 64)) {
        if (IsPlainAddress(mailbox.address)) {
            addresses.push_back(mailbox.address);
        }
    }
    return addresses;
}

std::optional<std::string> AddressOfPattern(std::string_view pattern) {
    if (pattern.starts_with('^')) {
        pattern.remove_prefix(1);
    }
    if (pattern.ends_with('$') && !pattern.ends_with("\\$")) {
        pattern.remove_suffix(1);
    }
    std::string address;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 == pattern.size()) {
                return std::nullopt;
            }
            const char escaped = pattern[++i];
            if (escaped != '.' && escaped != '+' && escaped != '-' && escaped != '@' && escaped != '_') {
                return std::nullopt; // \w, \b, \d ... stand for more than one text
            }
            address += escaped;
            continue;
        }
        if (c == '*' || c == '+' || c == '?' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' ||
            c == '|' || c == '^' || c == '$') {
            return std::nullopt;
        }
        address += c;
    }
    if (!IsPlainAddress(address)) {
        return std::nullopt;
    }
    return address;
}

} // namespace mailstore
