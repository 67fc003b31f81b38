// SPDX-License-Identifier: GPL-3.0-or-later
// Reading nmh's profile.
#include "mailstore/local/MhProfile.h"

#include "mailstore/headers/TextCodec.h"

#include <algorithm>
#include <vector>

namespace mailstore {

namespace {

// Returns a view into the caller's text, so nothing is copied and the result lives only as long as
// that text. A carriage return is cut at the end only, which lets lines ending in CR LF parse like
// those ending in LF.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The folder `rmmproc: refile [-src +FROM] ... +TO` moves a removed message into: its last "+" argument
// that is not -src's. Empty for any other command.
std::string RefileDestination(std::string_view command) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < command.size();) {
        // With no blank left, find_first_of gives npos, which min turns into the end of the text.
        // Runs of blanks give empty words, which are dropped.
        const std::size_t end = std::min(command.find_first_of(" \t", start), command.size());
        if (end > start) {
            words.push_back(command.substr(start, end - start));
        }
        start = end + 1;
    }
    if (words.empty()) {
        return {};
    }
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole word is kept;
    // "/usr/bin/refile" becomes "refile".
    const std::string_view program = words.front().substr(words.front().rfind('/') + 1);
    if (program != "refile") {
        return {};
    }
    std::string destination;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-src") {
            // Steps over the folder that follows -src: "refile -src +inbox +trash" gives "+trash".
            // The plus sign stays in the result.
            ++i;
        } else if (words[i].size() > 1 && words[i].front() == '+') {
            destination = std::string(words[i]);
        }
    }
    return destination;
}

// The addresses of a list separated by commas or blanks, but patterns and words that are no address.
void AddAddresses(std::string_view list, std::vector<std::string>& addresses) {
    for (std::size_t start = 0; start < list.size();) {
        const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
        const std::string_view word = list.substr(start, end - start);
        start = end + 1;
        // An alternate holding "*" is a pattern and can't be used as one literal address.
        if (word.find('@') != std::string_view::npos && word.find('*') == std::string_view::npos) {
            addresses.emplace_back(word);
        }
    }
}

} // namespace

// Collects the raw values in one pass over the lines, then derives the left-out folders and
// addresses from them, since a value is complete only after its continuation lines.
MhProfile ParseMhProfile(std::string_view bytes) {
    MhProfile profile;
    std::string* last = nullptr; // the component a continuation line belongs to
    std::string draftFolder;
    std::string removeCommand;
    std::string localMailbox;
    std::string alternates;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        // Tested before the colon search, so a continuation line that holds a colon isn't taken
        // for a new component.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (last != nullptr) {
                *last += std::string(TrimBlanks(line));
            }
            continue;
        }
        // Cleared for every line that isn't a continuation, so the continuation lines of an
        // unknown or repeated component are dropped with it.
        last = nullptr;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = TrimBlanks(line.substr(0, colon));
        std::string* field = EqualsIgnoreAsciiCase(name, "Path")                  ? &profile.path
                             : EqualsIgnoreAsciiCase(name, "Inbox")               ? &profile.inbox
                             : EqualsIgnoreAsciiCase(name, "Draft-Folder")        ? &draftFolder
                             : EqualsIgnoreAsciiCase(name, "rmmproc")             ? &removeCommand
                             : EqualsIgnoreAsciiCase(name, "Local-Mailbox")       ? &localMailbox
                             : EqualsIgnoreAsciiCase(name, "Alternate-Mailboxes") ? &alternates
                                                                                  : nullptr;
        // The first of each counts, as nmh reads it.
        if (field != nullptr && field->empty()) {
            *field = std::string(TrimBlanks(line.substr(colon + 1)));
            last = field;
        }
    }
    for (std::string folder : {draftFolder, RefileDestination(removeCommand)}) {
        if (!folder.empty()) {
            profile.leftOut.push_back(std::move(folder));
        }
    }
    if (const std::size_t open = localMailbox.rfind('<'); open != std::string::npos) {
        const std::size_t close = localMailbox.find('>', open);
        localMailbox = localMailbox.substr(open + 1, close == std::string::npos ? close : close - open - 1);
    }
    AddAddresses(localMailbox, profile.addresses);
    AddAddresses(alternates, profile.addresses);
    return profile;
}

} // namespace mailstore
