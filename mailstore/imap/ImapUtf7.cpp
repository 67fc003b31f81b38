// SPDX-License-Identifier: GPL-3.0-or-later
// Modified UTF-7 for IMAP folder names.
#include "mailstore/imap/ImapUtf7.h"

#include "mailstore/headers/TextCodec.h"

#include <cstdint>
#include <vector>

namespace mailstore {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Decodes one base64 run of UTF-16 into UTF-8; false when it is not well-formed.
bool DecodeRun(std::string_view run, std::string& out) {
    std::vector<std::uint16_t> units;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : run) {
        const int v = Base64DigitValue(c, ',');
        if (v < 0) {
            return false;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 16) {
            count -= 16;
            units.push_back(static_cast<std::uint16_t>((bits >> count) & 0xFFFF));
        }
    }
    // Left-over bits must be fewer than six and zero.
    if (count >= 6 || (bits & ((1u << count) - 1)) != 0 || units.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
                return false;
            }
            AppendCodePointAsUtf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u), out);
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        } else {
            AppendCodePointAsUtf8(u, out);
        }
    }
    return true;
}

} // namespace

std::optional<std::string> DecodeImapUtf7(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            return std::nullopt;
        }
        if (c != '&') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t end = name.find('-', i + 1);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        if (end == i + 1) {
            out += '&';
        } else if (!DecodeRun(name.substr(i + 1, end - i - 1), out)) {
            return std::nullopt;
        }
        i = end + 1;
    }
    return out;
}

std::string EncodeImapUtf7(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> pending;
    auto flush = [&] {
        if (pending.empty()) {
            return;
        }
        out += '&';
        std::uint32_t bits = 0;
        int count = 0;
        for (const std::uint16_t u : pending) {
            bits = (bits << 16) | u;
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += kAlphabet[(bits >> count) & 0x3F];
            }
        }
        if (count > 0) {
            out += kAlphabet[(bits << (6 - count)) & 0x3F];
        }
        out += '-';
        pending.clear();
    };
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c <= 0x7E) {
            flush();
            out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
            ++i;
            continue;
        }
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xC2 && c < 0xE0) {
            len = 2;
            cp = c & 0x1F;
        }
        bool valid = len > 1 && i + len <= utf8.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            const auto cc = static_cast<unsigned char>(utf8[i + k]);
            valid = (cc & 0xC0) == 0x80;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!valid && c >= 0x80) {
            flush();
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            pending.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            pending.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            pending.push_back(static_cast<std::uint16_t>(cp));
        }
        i += len;
    }
    flush();
    return out;
}

} // namespace mailstore
