// Byte-level text helpers of the mail reader: UTF-8 checks, the Windows-1252 fallback for raw 8-bit
// header text, UTF-8 to UTF-16, and the case folding used to compare folder names.
#pragma once

#include <string>
#include <string_view>

namespace mailstore {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// The text as UTF-8: kept when it already is valid UTF-8, else read as Windows-1252. NUL bytes are
// dropped and other C0 controls except tab become spaces, so no decoded field carries them.
std::string HeaderBytesToUtf8(std::string_view bytes);

// Every byte read as Windows-1252 (ASCII and ISO-8859-1 included), as UTF-8.
std::string Windows1252ToUtf8(std::string_view bytes);

// Appends UTF-8 as UTF-16; ill-formed sequences become U+FFFD. Stops once `out` holds `limit` units
// or more, so a huge field is never converted in full.
void AppendUtf8AsUtf16(std::string_view utf8, std::u16string& out, std::size_t limit = std::u16string::npos);
std::u16string Utf8ToUtf16(std::string_view utf8);

// Appends one code point (at most U+10FFFF, not a surrogate) as UTF-8.
void AppendCodePointAsUtf8(char32_t c, std::string& out);

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf16ToUtf8(std::u16string_view text);

// Lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters of UTF-8 text: enough to
// compare folder names without regard to case whatever the locale.
std::string FoldCaseUtf8(std::string_view utf8);

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

} // namespace mailstore
