// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-level text helpers of the mail reader: the Windows-1252 fallback for raw 8-bit header text,
// hexadecimal and base64 digits, and the case folding used to compare folder names. The UTF-8 and
// UTF-16 conversions are base/Utf.h's, named here too for the mail reader's callers.
#pragma once

#include "base/Utf.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mailstore {

using ::AppendCodePointAsUtf8;
using ::AppendUtf8AsUtf16;
using ::IsValidUtf8;
using ::Utf16ToUtf8;
using ::Utf8ToUtf16;

// The text as UTF-8: kept when it already is valid UTF-8, else read as Windows-1252. NUL bytes are
// dropped and other C0 controls except tab become spaces, so no decoded field carries them.
std::string HeaderBytesToUtf8(std::string_view bytes);

// Every byte read as Windows-1252 (ASCII and ISO-8859-1 included), as UTF-8.
std::string Windows1252ToUtf8(std::string_view bytes);

// The value of a hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// The %XX escapes of a URL part decoded. A '%' without two hexadecimal digits after it stays as
// written, as the mail clients read their own files; `broken`, when given, says whether there was one.
std::string PercentDecode(std::string_view text, bool* broken = nullptr);

namespace detail {
// The values of the base64 digits both alphabets share (A-Z, a-z, 0-9, +); -1 for every other byte.
constexpr std::array<std::int8_t, 256> MakeBase64Digits() {
    std::array<std::int8_t, 256> digits{};
    digits.fill(-1);
    constexpr std::string_view kShared = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    for (std::size_t i = 0; i < kShared.size(); ++i) {
        digits[static_cast<unsigned char>(kShared[i])] = static_cast<std::int8_t>(i);
    }
    return digits;
}
inline constexpr std::array<std::int8_t, 256> kBase64Digits = MakeBase64Digits();
} // namespace detail

// The value of a base64 digit, or -1. The 64th digit is '/' in MIME and ',' in IMAP's modified UTF-7.
inline int Base64DigitValue(char c, char digit63 = '/') {
    return c == digit63 ? 63 : detail::kBase64Digits[static_cast<unsigned char>(c)];
}

// Lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters of UTF-8 text: enough to
// compare folder names without regard to case whatever the locale.
std::string FoldCaseUtf8(std::string_view utf8);

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

} // namespace mailstore
