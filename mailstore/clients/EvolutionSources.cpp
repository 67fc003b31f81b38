// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's account key files and folder names.
#include "mailstore/clients/EvolutionSources.h"

#include "mailstore/headers/TextCodec.h"

namespace mailstore {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string Unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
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

bool IsTrue(const std::optional<std::string>& value, bool fallback) {
    if (!value) {
        return fallback;
    }
    return *value == "true" || *value == "1";
}

} // namespace

std::vector<KeyFileGroup> ParseKeyFile(std::string_view text) {
    std::vector<KeyFileGroup> groups;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string_view::npos) {
                groups.push_back(KeyFileGroup{std::string(line.substr(1, close - 1)), {}});
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || groups.empty()) {
            continue; // not an entry, or one before any group: GLib refuses those, we pass over them
        }
        groups.back().entries.emplace_back(std::string(Trim(line.substr(0, equals))),
                                           Unescape(Trim(line.substr(equals + 1))));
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
        return std::nullopt;
    }
    return std::nullopt;
}

EvolutionSource ParseEvolutionSource(std::string_view uid, std::string_view text) {
    const std::vector<KeyFileGroup> file = ParseKeyFile(text);
    EvolutionSource source;
    source.uid = uid;
    source.displayName = KeyFileValue(file, "Data Source", "DisplayName").value_or("");
    source.parent = KeyFileValue(file, "Data Source", "Parent").value_or("");
    source.enabled = IsTrue(KeyFileValue(file, "Data Source", "Enabled"), true);
    for (const KeyFileGroup& g : file) {
        source.mailAccount = source.mailAccount || g.name == "Mail Account";
        source.mailIdentity = source.mailIdentity || g.name == "Mail Identity";
    }
    source.backend = KeyFileValue(file, "Mail Account", "BackendName").value_or("");
    source.identityUid = KeyFileValue(file, "Mail Account", "IdentityUid").value_or("");
    source.sentFolder = KeyFileValue(file, "Mail Submission", "SentFolder").value_or("");
    source.useSentFolder = IsTrue(KeyFileValue(file, "Mail Submission", "UseSentFolder"), true);
    return source;
}

std::optional<EvolutionFolderName> ParseEvolutionFolderUri(std::string_view uri) {
    constexpr std::string_view kScheme = "folder://";
    if (uri.substr(0, kScheme.size()) != kScheme) {
        return std::nullopt;
    }
    uri.remove_prefix(kScheme.size());
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == uri.size()) {
        return std::nullopt;
    }
    return EvolutionFolderName{PercentDecode(uri.substr(0, slash)), PercentDecode(uri.substr(slash + 1))};
}

} // namespace mailstore
