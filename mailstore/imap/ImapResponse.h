// SPDX-License-Identifier: GPL-3.0-or-later
// The IMAP server's responses as bytes (RFC 3501 section 7 and 9): where one response ends in a
// stream of them, and its parts. Pure functions on bytes, bounded in the size and depth they accept,
// so a hostile or broken server gives an error rather than unbounded memory; fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// The most bytes one response (its lines and literals) may have. A header block is cut at 2 MiB by
// the header reader; this leaves room for the fields around it.
constexpr std::size_t kMaxImapResponseBytes = 16 * 1024 * 1024;
// Lists within lists deeper than this are not IMAP any server sends.
constexpr int kMaxImapNesting = 32;

// Where the scan of a growing buffer got to, so that a response arriving in many pieces is scanned
// once, not once per piece.
struct ImapFrameScan {
    std::size_t scanned = 0;      // bytes looked at so far
    std::size_t segmentStart = 0; // where the line since the last literal began
    std::size_t literalEnd = 0;   // inside a literal: the offset where it ends; else 0
};

enum class FrameResult { NeedMore, Complete, TooLarge, Malformed };

// Finds the end of the first response of `bytes`: a line ending in CRLF, where a line ending in
// "{N}" (or "{N+}", "~{N}") continues after N bytes of literal. On Complete, `length` is the
// response's length including its final CRLF. Call again with the same `scan` when more bytes came.
FrameResult FindImapResponseEnd(std::string_view bytes, ImapFrameScan& scan, std::size_t& length);

// One value of a response: an atom (a number, a flag, a keyword, "BODY[HEADER.FIELDS (TO)]"), a
// string (quoted or literal, the text without quotes or escapes), NIL, or a parenthesised list.
struct ImapValue {
    enum class Type { Atom, String, Nil, List };
    Type type = Type::Atom;
    std::string text; // Atom and String
    std::vector<ImapValue> items;
};

struct ImapResponse {
    enum class Kind { Tagged, Untagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;               // Tagged: the command's tag
    std::string keyword;           // upper-cased: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, LIST, FETCH, EXISTS, ...
    std::uint32_t number = 0;      // "* N EXISTS", "* N FETCH": N
    std::string code;              // a status response's "[CODE ...]" without brackets
    std::string text;              // a status response's text after the code; a continuation's text;
                                   // SEARCH: its numbers (millions, for a big mailbox: never values)
    std::vector<ImapValue> values; // the values after the keyword of other responses (FETCH: one list)
};

// Parses one complete response (as FindImapResponseEnd delimits it); false with a reason when it is
// not IMAP.
bool ParseImapResponse(std::string_view frame, ImapResponse& response, std::string& error);

// The parts of a FETCH response the mail reader needs.
struct ImapFetch {
    std::optional<std::uint32_t> uid;
    std::optional<std::string> internalDate; // as sent, e.g. "17-Jul-1996 02:44:25 -0700"
    std::optional<std::string> header;       // the first BODY[...] section's bytes (NIL: none)
};

// Takes the parts of a FETCH response's list; false when it is not a list of name-value pairs.
bool ReadImapFetch(const ImapResponse& response, ImapFetch& fetch);

// An INTERNALDATE ("dd-Mon-yyyy hh:mm:ss +zzzz", day may be space-padded) as Unix seconds UTC.
std::optional<std::int64_t> ParseImapInternalDate(std::string_view text);

// A command argument as an IMAP quoted string, or nothing when it needs a literal (CR, LF, NUL or 8-bit).
std::optional<std::string> QuoteImapString(std::string_view text);

} // namespace mailstore
