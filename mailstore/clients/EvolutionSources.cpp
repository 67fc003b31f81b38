// SPDX-License-Identifier: GPL-3.0-or-later
// Evolution's account key files and folder names.
#include "mailstore/clients/EvolutionSources.h"

#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"

#include <algorithm>

namespace mailstore {

namespace {

bool IsTrue(const std::optional<std::string>& value, bool fallback) {
    if (!value) {
        return fallback;
    }
    return *value == "true" || *value == "1";
}

} // namespace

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
    source.address = KeyFileValue(file, "Mail Identity", "Address").value_or("");
    source.aliases = KeyFileValue(file, "Mail Identity", "Aliases").value_or("");
    source.draftsFolder = KeyFileValue(file, "Mail Composition", "DraftsFolder").value_or("");
    source.templatesFolder = KeyFileValue(file, "Mail Composition", "TemplatesFolder").value_or("");
    // The backend's settings group is named after it ("Imapx Backend", "Ews Backend").
    constexpr std::string_view kBackendSuffix = " Backend";
    for (const KeyFileGroup& g : file) {
        const std::string_view name = g.name;
        if (name.size() <= kBackendSuffix.size() ||
            name.substr(name.size() - kBackendSuffix.size()) != kBackendSuffix) {
            continue;
        }
        const std::vector<KeyFileGroup> group{g};
        if (IsTrue(KeyFileValue(group, g.name, "UseRealTrashPath"), false)) {
            source.realTrashPath = KeyFileValue(group, g.name, "RealTrashPath").value_or("");
        }
        if (IsTrue(KeyFileValue(group, g.name, "UseRealJunkPath"), false)) {
            source.realJunkPath = KeyFileValue(group, g.name, "RealJunkPath").value_or("");
        }
        break;
    }
    return source;
}

std::vector<std::string> EvolutionIdentityAddresses(const EvolutionSource& identity) {
    std::vector<std::string> addresses;
    auto add = [&](std::string address) {
        if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(std::move(address));
        }
    };
    add(std::string(TrimKeyFileBlanks(identity.address)));
    for (Mailbox& alias : ParseMailboxes(identity.aliases)) {
        add(std::move(alias.address));
    }
    return addresses;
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
