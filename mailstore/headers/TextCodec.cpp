// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-level text helpers of the mail reader.
#include "mailstore/headers/TextCodec.h"

namespace mailstore {

namespace {

// Windows-1252 at 0x80..0x9F; the five unassigned bytes map to the C1 controls, as browsers do.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Maps one code point to one code point; whatever no range below covers comes back unchanged.
char32_t FoldCase(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    }
    // In these ranges the small letter lies 32 above the capital: U+00C9 gives U+00E9. U+00D7 is
    // the multiplication sign and U+03A2 is unassigned, so both are left out.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
        return c + 32;
    }
    // The small letter of U+0178 lies back in Latin-1. This must precede the Latin Extended-A
    // rule, which would take the even number for a capital and give U+0179.
    if (c == 0x178) {
        return 0xFF;
    }
    // This Cyrillic row has its small letters 80 above: U+0401 gives U+0451.
    if (c >= 0x400 && c <= 0x40F) {
        return c + 80;
    }
    // The code points excluded here have no partner beside them in the block, so adding one would
    // yield an unrelated letter.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs capital and small letters; the pairing flips parity at U+0139..U+0148
        // and U+0179..U+017E.
        const bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // U+0100 is even and a capital, giving U+0101; U+0141 is in a flipped range, so odd is the
        // capital and it gives U+0142.
        const bool isCapital = oddCapitals ? (c % 2 == 1) : (c % 2 == 0);
        return isCapital ? c + 1 : c;
    }
    return c;
}

} // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes in one pass: the output of an escape is not scanned again, so "%2541" gives "%41". The
// result is bytes, which need not be valid UTF-8 and may hold NUL.
std::string PercentDecode(std::string_view text, bool* broken) {
    std::string out;
    out.reserve(text.size());
    if (broken != nullptr) {
        *broken = false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A digit past the end counts as invalid, so a trailing "%4" is kept without reading
        // beyond the text.
        const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            if (broken != nullptr) {
                *broken = true;
            }
            // Just the '%' is consumed, and what follows is examined afresh: "%%41" gives "%A".
            out.push_back(text[i]);
            continue;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::string HeaderBytesToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Decided once for the whole text: a single invalid byte makes every byte from 0x80 up be read
    // as Windows-1252, including sequences that would be valid UTF-8 alone.
    const bool utf8 = IsValidUtf8(bytes);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == 0) {
            continue;
        }
        if (b < 0x20 && b != '\t') {
            out.push_back(' ');
        } else if (b < 0x80 || utf8) {
            out.push_back(ch);
        } else if (b < 0xA0) {
            AppendCodePointAsUtf8(kCp1252High[b - 0x80], out);
        } else {
            // From 0xA0 up, Windows-1252 agrees with Latin-1, where the byte is the code point:
            // 0xE9 is U+00E9.
            AppendCodePointAsUtf8(b, out);
        }
    }
    return out;
}

// Unlike HeaderBytesToUtf8, this neither tests for UTF-8 nor touches NUL and control bytes. The
// reserved size is an estimate; the string grows when many bytes need two or three.
std::string Windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            AppendCodePointAsUtf8(b < 0xA0 ? kCp1252High[b - 0x80] : b, out);
        }
    }
    return out;
}

std::string FoldCaseUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = 0;
        std::size_t len = DecodeUtf8At(utf8, i, c);
        // A malformed byte becomes U+FFFD and is stepped over alone, so the loop always advances.
        // Names differing only in malformed bytes can therefore fold to the same text.
        if (len == 0) {
            c = 0xFFFD;
            len = 1;
        }
        AppendCodePointAsUtf8(FoldCase(c), out);
        i += len;
    }
    return out;
}

// Folding ASCII never changes a length, so unequal sizes settle the answer. Bytes from 0x80 up
// must match exactly.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x + 32);
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y + 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace mailstore
