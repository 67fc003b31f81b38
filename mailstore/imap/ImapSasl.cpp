// SPDX-License-Identifier: GPL-3.0-or-later
// SASL client messages and base64 for the IMAP login.
#include "mailstore/imap/ImapSasl.h"

#include "mailstore/headers/TextCodec.h"

#include <cstring>
#include <glib.h>

namespace mailstore {

namespace {

// The longest challenge text shown to the user.
constexpr std::size_t kMaxShown = 200;

// The GS2 authorization identity escapes "," and "=" (RFC 5801, 4).
std::string Gs2Name(std::string_view user) {
    std::string out;
    // One pass over the input, so the "=" of an escape just written is not escaped again: "a,b=c"
    // becomes "a=2Cb=3Dc".
    for (const char c : user) {
        if (c == ',') {
            out += "=2C";
        } else if (c == '=') {
            out += "=3D";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string EncodeBase64(std::string_view in) {
    // The length is passed along because a PLAIN message starts with a NUL.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(in.data()), in.size());
    // Base64 text holds no NUL, so this copy has the full length, which the wipe below relies on.
    std::string out(encoded);
    // GLib's copy may hold a password: wiped before it goes back to the heap.
    ::explicit_bzero(encoded, out.size());
    g_free(encoded);
    return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    std::size_t padding = 0;
    while (!text.empty() && text.back() == '=' && padding < 2) {
        text.remove_suffix(1);
        ++padding;
    }
    // Four digits carry three bytes; a single digit left over has 6 bits, too few for one. Padding
    // may be missing, but if present it must fill the last group: "QQ" and "QQ==" pass, "QQ=" does
    // not.
    if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0)) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned bits = 0;
    int held = 0;
    for (const char c : text) {
        const int digit = Base64DigitValue(c);
        if (digit < 0) {
            return std::nullopt;
        }
        bits = (bits << 6) | static_cast<unsigned>(digit);
        held += 6;
        // At most 6 bits wait here between digits. "TWE=" has three digits, 18 bits: two bytes
        // come out and the last 2 bits are dropped.
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    return out;
}

std::string SaslPlainMessage(std::string_view user, std::string_view password) {
    std::string message;
    // Pushed as a char: appending the literal "\0" would add nothing, as it reads as an empty C
    // string.
    message.push_back('\0');
    message += user;
    message.push_back('\0');
    message += password;
    return message;
}

std::string XOAuth2Message(std::string_view user, std::string_view token) {
    std::string message = "user=";
    message += user;
    // The literal is split because a hex escape takes every hex digit after it: "\x01auth" would
    // read the "a" as part of the number.
    message += "\x01"
               "auth=Bearer ";
    message += token;
    message += "\x01\x01";
    return message;
}

std::string OAuthBearerMessage(std::string_view user, std::string_view host, std::uint16_t port,
                               std::string_view token) {
    // Only the user is escaped, since a bare "," would end the name early in this comma-separated
    // header.
    std::string message = "n,a=" + Gs2Name(user) + ",\x01host=";
    message += host;
    message += "\x01port=" + std::to_string(port) + "\x01" + "auth=Bearer ";
    message += token;
    message += "\x01\x01";
    return message;
}

std::string DescribeOAuthChallenge(std::string_view continuation) {
    // A blank after the final "=" would keep DecodeBase64 from seeing the padding.
    while (!continuation.empty() && (continuation.back() == ' ' || continuation.back() == '\r')) {
        continuation.remove_suffix(1);
    }
    const std::optional<std::string> decoded = DecodeBase64(continuation);
    // The view points into `decoded`, which must outlive it.
    const std::string_view text = decoded ? std::string_view(*decoded) : continuation;
    std::string out;
    for (const char c : text.substr(0, kMaxShown)) {
        // The cast keeps bytes from 0x80 up, negative where char is signed, from being blanked as
        // control characters.
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    }
    return out;
}

} // namespace mailstore
