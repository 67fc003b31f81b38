// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP's modified UTF-7 (RFC 3501, 5.1.3), in which Dovecot and mbsync write non-ASCII folder names
// on disk: "&" starts a base64 run of UTF-16 ending at "-", "&-" is "&".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailstore {

// The name as UTF-8; nothing when it is not well-formed modified UTF-7 (the caller then uses the
// name as it is).
std::optional<std::string> DecodeImapUtf7(std::string_view name);

// UTF-8 to modified UTF-7 (invalid UTF-8 bytes are passed through as they are).
std::string EncodeImapUtf7(std::string_view utf8);

} // namespace mailstore
