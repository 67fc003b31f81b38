// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the key files of Evolution's accounts (~/.config/evolution/sources/*.source), the
// folder names and identity addresses they hold, which the discovery of the default store reads, and
// the store summary beside an account's folders.db.
#include "mailstore/clients/EvolutionSources.h"
#include "mailstore/clients/EvolutionStoreSummary.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mailstore::EvolutionSource source = mailstore::ParseEvolutionSource("fuzz", text);
    mailstore::ParseEvolutionFolderUri(source.sentFolder);
    mailstore::ParseEvolutionFolderUri(text);
    mailstore::EvolutionIdentityAddresses(source);
    mailstore::ParseEvolutionStoreSummary(text);
    return 0;
}
