// SPDX-License-Identifier: GPL-3.0-or-later
// RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=") in display names and other header
// text. Each word's payload is decoded to bytes on its own; the bytes of adjacent words of one charset
// are joined before they are converted, so a character split across two words survives and a padded
// word does not swallow the words after it. GMime's own decoder joins the payloads before decoding
// them and loses what follows a padded word, so address lists reach it with their words decoded.
#pragma once

#include <string>
#include <string_view>

namespace mailstore {

// The text with its encoded words decoded, as UTF-8. Blanks between adjacent encoded words are
// dropped, blanks next to other text kept; anything that is not a well-formed encoded word is kept as
// written. A charset the system cannot convert, or bytes that do not fit it, are read as UTF-8 when
// they are valid UTF-8, else as Windows-1252. NUL is dropped and other controls except tab become
// spaces. Pure function; any thread.
std::string DecodeEncodedWords(std::string_view text);

// Rewrites an address-list field value so that each run of encoded words in a display name becomes
// one quoted string holding its decoded text (quotes and backslashes escaped); quoted strings,
// comments and addresses are copied as written. Returns false and leaves `out` alone when the value
// holds no encoded word in such a place. Raw 8-bit text that is not UTF-8 is read as Windows-1252
// first, so the whole rewritten value is UTF-8. Pure function; any thread.
bool QuoteEncodedWords(std::string_view value, std::string& out);

} // namespace mailstore
