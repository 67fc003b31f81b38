// SPDX-License-Identifier: GPL-3.0-or-later
// GMime, set up once for the process: initialised, with the parser options the header decoding reads
// mail with (loose address and encoded-word rules; raw 8-bit text as UTF-8, else Windows-1252). Below
// both decoders, the encoded words' and the header fields'.
#pragma once

typedef struct _GMimeParserOptions GMimeParserOptions;

namespace mailstore {

// Initialises GMime once for the process; any thread.
void EnsureGMime();

// The parser options of every address-list parse, GMime initialised first; any thread.
GMimeParserOptions* MimeParserOptions();

} // namespace mailstore
