// SPDX-License-Identifier: GPL-3.0-or-later
// The client messages of the SASL mechanisms the IMAP store logs in with (PLAIN, XOAUTH2 and
// OAUTHBEARER), and the reading of a server's OAuth error challenge: pure functions on bytes. Every
// string that holds a secret is for the caller to wipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

// Standard base64 with padding (GLib's encoder). The strict decoder below is ours: GLib's passes over
// what is not base64, where a server's challenge that is not base64 must be refused.
std::string EncodeBase64(std::string_view bytes);
// The bytes of standard base64 (padding optional, no blanks inside); nothing when it is not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

// PLAIN (RFC 4616): NUL user NUL password, unencoded.
std::string SaslPlainMessage(std::string_view user, std::string_view password);
// XOAUTH2 as Google and Microsoft define it: "user=USER ^A auth=Bearer TOKEN ^A ^A", unencoded.
std::string XOAuth2Message(std::string_view user, std::string_view token);
// OAUTHBEARER (RFC 7628): the GS2 header naming the user (",", "=" escaped), host, port and the
// bearer token, unencoded.
std::string OAuthBearerMessage(std::string_view user, std::string_view host, std::uint16_t port,
                               std::string_view token);

// What a server's continuation after an OAuth message says (RFC 7628: base64 JSON such as
// {"status":"401","schemes":"bearer","scope":"mail"}), as one short printable line for the user;
// the raw text shortened when it is not base64.
std::string DescribeOAuthChallenge(std::string_view continuation);

} // namespace mailstore
