// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 and UTF-16: the one codec by which text enters the program from mail files and settings and
// leaves it for the chart page, the CSV export and the log. Ill-formed input never fails: it becomes
// U+FFFD. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is ill-formed (overlong, a
// surrogate, above U+10FFFF, cut short).
std::size_t DecodeUtf8At(std::string_view s, std::size_t i, char32_t& c);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendCodePointAsUtf8(char32_t c, std::string& out);

// Appends UTF-8 as UTF-16; ill-formed sequences become U+FFFD. Stops once `out` holds `limit` units
// or more, so a huge field is never converted in full.
void AppendUtf8AsUtf16(std::string_view utf8, std::u16string& out, std::size_t limit = std::u16string::npos);
std::u16string Utf8ToUtf16(std::string_view utf8);

// Appends UTF-16 text as UTF-8; a surrogate without its partner becomes U+FFFD.
void AppendUtf16AsUtf8(std::u16string_view text, std::string& out);
std::string Utf16ToUtf8(std::u16string_view text);
