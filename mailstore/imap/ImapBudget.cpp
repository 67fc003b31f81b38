// SPDX-License-Identifier: GPL-3.0-or-later
// Bounds on one IMAP command's answer: capability names, and the bytes around the tagged answer.
#include "mailstore/imap/ImapBudget.h"

namespace mailstore {

namespace {

// Compares plain ASCII ranges rather than calling toupper, so the result does not depend on the
// locale.
std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        }
    }
    return out;
}

// False means the set has grown past its bound. The test follows the insertion, so on failure the
// set may hold one name more than kMaxImapCapabilities.
bool AddName(std::string_view name, std::set<std::string>& names) {
    if (name.empty()) {
        return true;
    }
    if (name.size() <= kMaxImapCapabilityLength) {
        names.insert(Upper(name));
    }
    return names.size() <= kMaxImapCapabilities;
}

} // namespace

bool AddImapCapabilities(const ImapResponse& response, std::set<std::string>& names) {
    // A repeated name adds nothing; a flood of new ones ends here rather than in the set's memory.
    std::size_t seen = 0;
    for (const ImapValue& value : response.values) {
        // Two bounds apply: `seen` counts this response's values, repeated and overlong ones
        // included, while AddName limits what `names` has gathered over several calls.
        if (++seen > kMaxImapCapabilities || !AddName(value.text, names)) {
            return false;
        }
    }
    return true;
}

bool AddImapCapabilityCode(std::string_view code, std::set<std::string>& names) {
    // Eleven is the length of "CAPABILITY " with its space. substr shortens itself for a shorter
    // code, which then simply fails to match.
    if (Upper(code.substr(0, 11)) != "CAPABILITY ") {
        return true;
    }
    std::size_t seen = 0;
    std::size_t at = 11;
    while (at < code.size()) {
        const std::size_t space = code.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? code.size() : space;
        // Two spaces in a row give end == at, an empty name that is neither counted nor added.
        if (end > at && (++seen > kMaxImapCapabilities || !AddName(code.substr(at, end - at), names))) {
            return false;
        }
        at = end + 1;
    }
    return true;
}

std::string DescribeImapBound(std::string_view what, std::string_view command) {
    return "the server sent more than " + std::string(what) + " in answer to " + std::string(command);
}

std::string DescribeImapBytes(std::size_t bytes) {
    // Exact multiples are shortened, 33554432 to "32 MiB"; anything else is given in full, such as
    // "1000 bytes".
    return bytes % (1024 * 1024) == 0 ? std::to_string(bytes / (1024 * 1024)) + " MiB"
                                      : std::to_string(bytes) + " bytes";
}

// For "uid fetch 1:5 FLAGS" the first space is at 3 and the second at 9, giving "UID FETCH".
// Without a further space, `end` is npos and substr takes the whole line.
std::string ImapCommandName(std::string_view command) {
    std::size_t end = command.find(' ');
    if (end != std::string_view::npos && Upper(command.substr(0, end)) == "UID") {
        end = command.find(' ', end + 1);
    }
    return Upper(command.substr(0, end));
}

} // namespace mailstore
