// SPDX-License-Identifier: GPL-3.0-or-later
// The tokens of Mork, for the reader (MorkReader.cpp) and its dictionaries (MorkDictionaries.h): a
// cursor over the bytes (or over one group of them) that skips spaces and comments and reads ids and
// literal values, and the first fault with where it was met. Inline: the reader calls these for every
// cell of a summary of a million rows.
#pragma once

#include "mailstore/clients/MorkDocument.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mailstore::mork {

// How often the caller is told how far the reader has come.
constexpr std::size_t kPassedEvery = std::size_t{4} << 20;

constexpr std::array<std::int8_t, 256> MakeHexDigits() {
    std::array<std::int8_t, 256> digits{};
    for (int c = 0; c < 256; ++c) {
        digits[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                                       : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                       : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                              : -1);
    }
    return digits;
}
constexpr std::array<std::int8_t, 256> kHexDigits = MakeHexDigits();

// A hexadecimal digit's value, -1 for any other byte: ids are most of what the reader reads.
inline int HexValue(char c) {
    return kHexDigits[static_cast<unsigned char>(c)];
}

inline bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Where a literal name (a column or a scope written out) ends.
inline bool EndsName(char c) {
    return IsSpace(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
           c == '^' || c == '=' || c == ':';
}

class Tokenizer {
public:
    Tokenizer(std::string_view text, const std::function<void(std::size_t)>* passed)
        : m_text(text), m_end(text.size()), m_passed(passed) {}

protected:
    bool Fail(std::string message) {
        m_error.offset = m_pos;
        m_error.message = std::move(message);
        return false;
    }
    bool FailEnd(const char* inside) {
        if (m_end < m_text.size()) {
            return Fail(std::string("a group ends inside ") + inside);
        }
        return Fail(std::string("the file ends inside ") + inside);
    }

    bool AtEnd() const { return m_pos >= m_end; }
    char Peek() const { return m_pos < m_end ? m_text[m_pos] : '\0'; }

    void TellPassed() {
        if (m_passed != nullptr && m_pos >= m_nextPassed) {
            m_nextPassed = m_pos + kPassedEvery;
            (*m_passed)(m_pos);
        }
    }

    // Spaces, line ends and // comments. Mostly there is none, which is told here, where the compiler
    // can fold it into the caller's loop.
    bool SkipSpace() {
        if (m_pos < m_end && !IsSpace(m_text[m_pos]) && m_text[m_pos] != '/') {
            return true;
        }
        return SkipSpaceAndComments();
    }
    [[gnu::noinline]] bool SkipSpaceAndComments() {
        while (m_pos < m_end) {
            const char c = m_text[m_pos];
            if (IsSpace(c)) {
                ++m_pos;
            } else if (c == '/') {
                if (m_pos + 1 >= m_end || m_text[m_pos + 1] != '/') {
                    return Fail("a '/' that starts no comment");
                }
                const std::size_t eol = m_text.find_first_of("\r\n", m_pos);
                m_pos = eol == std::string_view::npos || eol > m_end ? m_end : eol;
            } else {
                break;
            }
        }
        return true;
    }

    // 1 to 16 hexadecimal digits.
    bool ReadHexId(std::uint64_t& id) {
        id = 0;
        const std::size_t start = m_pos;
        int digit = 0;
        while (m_pos < m_end && (digit = HexValue(m_text[m_pos])) >= 0) {
            if (m_pos - start == 16) {
                return Fail("an id of more than 16 hexadecimal digits");
            }
            id = (id << 4) | static_cast<std::uint64_t>(digit);
            ++m_pos;
        }
        if (m_pos == start) {
            return AtEnd() ? FailEnd("an id") : Fail("an id that is not a hexadecimal number");
        }
        return true;
    }

    // A literal value up to its unescaped ')', which is left unread, appended to `out` where there is
    // one (else only checked). Escapes: "\)", "\\", "\$", a backslash before a line end (the writer's
    // line wrap: both vanish) and "$" with two hex digits.
    bool ReadLiteral(std::string* out) {
        while (m_pos < m_end) {
            // Plain bytes in one piece: most values have no escape at all.
            std::size_t plain = m_pos;
            while (plain < m_end && m_text[plain] != ')' && m_text[plain] != '\\' && m_text[plain] != '$') {
                ++plain;
            }
            if (out != nullptr) {
                out->append(m_text.data() + m_pos, plain - m_pos);
            }
            m_pos = plain;
            if (m_pos >= m_end) {
                break;
            }
            const char c = m_text[m_pos];
            if (c == ')') {
                return true;
            }
            ++m_pos;
            if (c == '\\') {
                if (AtEnd()) {
                    break;
                }
                const char e = m_text[m_pos++];
                if (e == ')' || e == '\\' || e == '$') {
                    if (out != nullptr) {
                        *out += e;
                    }
                } else if (e == '\r' || e == '\n') {
                    const char pair = e == '\r' ? '\n' : '\r';
                    if (m_pos < m_end && m_text[m_pos] == pair) {
                        ++m_pos;
                    }
                } else {
                    m_pos -= 2;
                    return Fail(std::string("a bad escape \"\\") + e + "\" in a value");
                }
            } else if (c == '$') {
                const int high = m_pos < m_end ? HexValue(m_text[m_pos]) : -1;
                const int low = m_pos + 1 < m_end ? HexValue(m_text[m_pos + 1]) : -1;
                if (high < 0 || low < 0) {
                    --m_pos;
                    return Fail("a bad escape: '$' without two hexadecimal digits in a value");
                }
                if (out != nullptr) {
                    *out += static_cast<char>(high * 16 + low);
                }
                m_pos += 2;
            }
        }
        return FailEnd("a value");
    }

    // The literal at `start`, read and checked before (ReadLiteral), appended to `out`.
    void DecodeLiteral(std::size_t start, std::string& out) {
        const std::size_t pos = m_pos;
        const std::size_t end = m_end;
        m_pos = start;
        m_end = m_text.size();
        [[maybe_unused]] const bool ok = ReadLiteral(&out);
        m_pos = pos;
        m_end = end;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_end; // the end of the text, or of the group being read
    MorkError m_error;
    const std::function<void(std::size_t)>* m_passed;
    std::size_t m_nextPassed = kPassedEvery;
};

} // namespace mailstore::mork
