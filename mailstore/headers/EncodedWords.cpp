// SPDX-License-Identifier: GPL-3.0-or-later
// RFC 2047 encoded words: each word decoded to bytes, adjacent words of one charset joined, then
// converted to UTF-8.
#include "mailstore/headers/EncodedWords.h"

#include "mailstore/headers/GMimeSetup.h"
#include "mailstore/headers/TextCodec.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstdint>

namespace mailstore {

namespace {

bool IsWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where an encoded word may begin or end: at a blank, at either end of the text, or next to the
// characters that end a display name. A word glued to other text is not an encoded word.
bool IsBoundary(char c) {
    return IsWhite(c) || c == ',' || c == ';' || c == ':' || c == '<' || c == '>' || c == '(' || c == ')' || c == '"';
}

struct Word {
    std::string_view charset; // without an RFC 2231 language suffix
    bool base64 = false;
    std::string_view payload;
    std::size_t length = 0; // of the whole word, "=?" to "?="
};

// The encoded word that starts at text[at], if one does.
bool ParseWord(std::string_view text, std::size_t at, Word& word) {
    if (text.size() - at < 8 || text[at] != '=' || text[at + 1] != '?') {
        return false;
    }
    const std::size_t mark = text.find('?', at + 2);
    if (mark == std::string_view::npos || mark == at + 2 || mark + 2 >= text.size() || text[mark + 2] != '?') {
        return false;
    }
    const char encoding = static_cast<char>(text[mark + 1] | 0x20);
    if (encoding != 'b' && encoding != 'q') {
        return false;
    }
    const std::size_t start = mark + 3;
    const std::size_t close = text.find("?=", start);
    if (close == std::string_view::npos) {
        return false;
    }
    std::string_view charset = text.substr(at + 2, mark - at - 2);
    for (const char c : charset) {
        if (IsWhite(c) || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    word.payload = text.substr(start, close - start);
    for (const char c : word.payload) {
        if (IsWhite(c)) {
            return false;
        }
    }
    charset = charset.substr(0, charset.find('*'));
    if (charset.empty()) {
        return false;
    }
    word.charset = charset;
    word.base64 = encoding == 'b';
    word.length = close + 2 - at;
    return true;
}

// Base64 as mail software reads it: characters outside the alphabet are passed over, the data ends at
// the first "=", missing padding is no fault, and a lone leftover character (6 bits, no whole byte) is
// dropped.
void AppendBase64(std::string_view payload, std::string& bytes) {
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : payload) {
        if (c == '=') {
            break;
        }
        const int value = Base64DigitValue(c);
        if (value < 0) {
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<char>(bits >> 16));
            bytes.push_back(static_cast<char>(bits >> 8));
            bytes.push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) {
        bytes.push_back(static_cast<char>(bits >> 4));
    } else if (count == 3) {
        bytes.push_back(static_cast<char>(bits >> 10));
        bytes.push_back(static_cast<char>(bits >> 2));
    }
}

// "_" is a space, "=XX" a byte; an "=" without two hex digits after it stays as written.
void AppendQ(std::string_view payload, std::string& bytes) {
    for (std::size_t i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c == '_') {
            bytes.push_back(' ');
        } else if (c == '=' && i + 2 < payload.size() && HexDigitValue(payload[i + 1]) >= 0 &&
                   HexDigitValue(payload[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(HexDigitValue(payload[i + 1]) * 16 + HexDigitValue(payload[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
}

bool IsAscii(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool IsUtf8Label(std::string_view c) {
    return EqualsIgnoreAsciiCase(c, "utf-8") || EqualsIgnoreAsciiCase(c, "utf8");
}

bool IsAsciiLabel(std::string_view c) {
    return EqualsIgnoreAsciiCase(c, "us-ascii") || EqualsIgnoreAsciiCase(c, "ascii");
}

// ISO-8859-1 is read as Windows-1252, as browsers and mail readers do: mail labelled Latin-1 often
// carries Windows quotes and dashes at 0x80..0x9F, never the C1 controls that sit there in Latin-1.
bool IsWindows1252Label(std::string_view c) {
    for (const char* label : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1", "windows-1252", "cp1252"}) {
        if (EqualsIgnoreAsciiCase(c, label)) {
            return true;
        }
    }
    return false;
}

// The bytes in any other charset through iconv, with GMime's names for the charsets mail uses. One
// converter is kept per thread: a walk meets the same few charsets again and again.
bool ConvertWithIconv(std::string_view charset, std::string_view bytes, std::string& out) {
    struct Converter {
        std::string charset;
        GIConv cd = reinterpret_cast<GIConv>(-1);
        ~Converter() {
            if (cd != reinterpret_cast<GIConv>(-1)) {
                g_iconv_close(cd);
            }
        }
    };
    thread_local Converter converter;
    if (converter.charset != charset) {
        if (converter.cd != reinterpret_cast<GIConv>(-1)) {
            g_iconv_close(converter.cd);
        }
        EnsureGMime();
        const std::string name(charset);
        converter.cd = g_iconv_open("UTF-8", g_mime_charset_iconv_name(name.c_str()));
        converter.charset = name;
    }
    if (converter.cd == reinterpret_cast<GIConv>(-1)) {
        return false;
    }
    g_iconv(converter.cd, nullptr, nullptr, nullptr, nullptr);
    gsize written = 0;
    gchar* converted =
        g_convert_with_iconv(bytes.data(), static_cast<gssize>(bytes.size()), converter.cd, nullptr, &written, nullptr);
    if (converted == nullptr) {
        return false;
    }
    out.append(converted, written);
    g_free(converted);
    return true;
}

// Appends text as raw header text is read: NUL dropped, controls other than tab made spaces.
void AppendCleaned(std::string_view text, std::string& out) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 && b != '\t') {
            out.append(text.substr(from, i - from));
            if (b != 0) {
                out.push_back(' ');
            }
            from = i + 1;
        }
    }
    out.append(text.substr(from));
}

// Appends the bytes of one charset run as UTF-8, with NUL dropped and controls other than tab made
// spaces, as raw header text is. False when the text is iconv's, which is appended as it came: every
// other path gives well-formed UTF-8.
bool AppendConverted(std::string_view charset, std::string_view bytes, std::string& out) {
    if ((IsUtf8Label(charset) && IsValidUtf8(bytes)) || (IsAsciiLabel(charset) && IsAscii(bytes))) {
        AppendCleaned(bytes, out); // the usual case: nothing to convert
        return true;
    }
    std::string text;
    bool utf8 = true;
    if (IsWindows1252Label(charset)) {
        text = Windows1252ToUtf8(bytes);
    } else if (IsUtf8Label(charset) || IsAsciiLabel(charset) || !ConvertWithIconv(charset, bytes, text)) {
        text = HeaderBytesToUtf8(bytes);
    } else {
        utf8 = false;
    }
    AppendCleaned(text, out);
    return utf8;
}

// Decodes the run of encoded words that starts at text[at] (a word is known to start there) and
// returns where the run ends: after its last word, blanks after it not taken. `utf8` is cleared when
// some of what was appended may not be well-formed UTF-8.
std::size_t DecodeRun(std::string_view text, std::size_t at, std::string& out, bool& utf8) {
    // Reused per thread: a walk decodes a run in many of its messages.
    thread_local std::string bytes;
    bytes.clear();
    std::string_view charset;
    std::size_t end = at;
    Word word;
    while (ParseWord(text, at, word)) {
        const std::size_t after = at + word.length;
        if (after < text.size() && !IsBoundary(text[after]) && text.compare(after, 2, "=?") != 0) {
            break; // glued to other text: not an encoded word
        }
        if (!bytes.empty() && !EqualsIgnoreAsciiCase(word.charset, charset)) {
            utf8 = AppendConverted(charset, bytes, out) && utf8;
            bytes.clear();
        }
        charset = word.charset;
        if (word.base64) {
            AppendBase64(word.payload, bytes);
        } else {
            AppendQ(word.payload, bytes);
        }
        end = after;
        at = after;
        while (at < text.size() && IsWhite(text[at])) {
            ++at;
        }
    }
    if (!bytes.empty()) {
        utf8 = AppendConverted(charset, bytes, out) && utf8;
    }
    return end;
}

// Whether an encoded word that makes a run may start at text[at].
bool StartsRun(std::string_view text, std::size_t at) {
    Word word;
    if ((at > 0 && !IsBoundary(text[at - 1])) || !ParseWord(text, at, word)) {
        return false;
    }
    const std::size_t after = at + word.length;
    return after == text.size() || IsBoundary(text[after]) || text.compare(after, 2, "=?") == 0;
}

} // namespace

std::string DecodeEncodedWords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '=' && StartsRun(text, i)) {
            bool utf8 = true;
            i = DecodeRun(text, i, out, utf8);
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

bool QuoteEncodedWords(std::string_view value, std::string& out) {
    if (value.find("=?") == std::string_view::npos) {
        return false;
    }
    // Reused per thread: most address lists of a walk that hold an encoded word come through here.
    thread_local std::string utf8;
    thread_local std::string rewritten;
    thread_local std::string decoded;
    if (!IsValidUtf8(value)) {
        utf8 = HeaderBytesToUtf8(value);
        value = utf8;
    }
    rewritten.clear();
    rewritten.reserve(value.size() + 16);
    bool any = false;
    std::size_t i = 0;
    while (i < value.size()) {
        // Text up to the next byte that may start something is copied as it stands.
        std::size_t stop = i;
        while (stop < value.size() && value[stop] != '"' && value[stop] != '(' && value[stop] != '<' &&
               value[stop] != '=') {
            ++stop;
        }
        rewritten.append(value.substr(i, stop - i));
        i = stop;
        if (i == value.size()) {
            break;
        }
        const char c = value[i];
        if (c == '"' || c == '(' || c == '<') {
            // Copied as written up to its end: a quoted string, a comment (nested), an address.
            const std::size_t from = i;
            int depth = 0;
            const char close = c == '"' ? '"' : (c == '(' ? ')' : '>');
            ++i;
            while (i < value.size()) {
                const char d = value[i];
                if (d == '\\' && c != '<') {
                    i += 2;
                    continue;
                }
                ++i;
                if (c == '(' && d == '(') {
                    ++depth;
                } else if (d == close) {
                    if (depth == 0) {
                        break;
                    }
                    --depth;
                }
            }
            i = std::min(i, value.size());
            rewritten.append(value.substr(from, i - from));
            continue;
        }
        if (StartsRun(value, i)) {
            decoded.clear();
            bool utf8 = true;
            i = DecodeRun(value, i, decoded, utf8);
            // Text iconv gave that is not well-formed is read by the rule for raw header bytes, so the
            // rewritten list stays UTF-8 throughout.
            if (!utf8 && !IsValidUtf8(decoded)) {
                decoded = HeaderBytesToUtf8(decoded);
            }
            rewritten.push_back('"');
            for (std::size_t from = 0; from < decoded.size();) {
                std::size_t special = from;
                while (special < decoded.size() && decoded[special] != '"' && decoded[special] != '\\') {
                    ++special;
                }
                rewritten.append(decoded, from, special - from);
                if (special < decoded.size()) {
                    rewritten.push_back('\\');
                    rewritten.push_back(decoded[special]);
                }
                from = special + 1;
            }
            rewritten.push_back('"');
            any = true;
            continue;
        }
        rewritten.push_back(c);
        ++i;
    }
    if (!any) {
        return false;
    }
    out.swap(rewritten);
    return true;
}

} // namespace mailstore
