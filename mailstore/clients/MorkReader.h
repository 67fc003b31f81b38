// SPDX-License-Identifier: GPL-3.0-or-later
// A strict reader of Mork, the text database format of Thunderbird's folder summaries (.msf): the
// dictionaries of column names and atoms, tables, rows and their cells, and the groups in which the
// writer appends each later change. A pure function on the file's bytes, so it can be fuzzed; it
// refuses what the writer never writes rather than guess at it.
#pragma once

#include "mailstore/clients/MorkDocument.h"

#include <cstddef>
#include <functional>
#include <string_view>

namespace mailstore {

// Told now and then how far the reader has come in the bytes (offsets only grow). The bytes before
// are read again only where a cell first uses a dictionary value defined there, so a caller reading
// from a mapped file may let their pages go.
using MorkProgress = std::function<void(std::size_t)>;

// Reads a whole Mork file, all of it or what `filter` keeps. False with the offset and reason of the
// first fault; the document is then incomplete and must not be used. Files of 4 GiB or more are
// refused: the document counts in 32 bits.
bool ParseMork(std::string_view bytes, MorkDocument& document, MorkError& error, const MorkFilter* filter = nullptr,
               const MorkProgress& passed = {});

} // namespace mailstore
