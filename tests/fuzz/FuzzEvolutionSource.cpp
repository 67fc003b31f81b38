// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the key files of Evolution's accounts (~/.config/evolution/sources/*.source) and the
// folder names they hold, which the discovery of the default store reads.
#include "mailstore/clients/EvolutionSources.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const mailstore::EvolutionSource source = mailstore::ParseEvolutionSource("fuzz", text);
    mailstore::ParseEvolutionFolderUri(source.sentFolder);
    mailstore::ParseEvolutionFolderUri(text);
    return 0;
}
