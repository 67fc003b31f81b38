// SPDX-License-Identifier: GPL-3.0-or-later
// The fast reader of a message's header block: where the block ends, and the raw (unfolded) values of
// the few fields the analysis reads. Pure functions on bytes that look at each byte once with vector
// compares (16 bytes at a time) and then only at line starts; nothing here allocates per line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mailstore {

// The most bytes of a header block that are ever read or scanned; a block without an empty line
// within this many bytes ends here.
constexpr std::size_t kMaxHeaderBlockBytes = 2 * 1024 * 1024;

// The length of the header block at the start of `bytes`, up to and including the empty line that
// ends it (LF or CRLF line ends); when there is no empty line, the whole input (at most
// kMaxHeaderBlockBytes). `complete` tells whether the empty line was found.
std::size_t FindHeaderBlockEnd(std::string_view bytes, bool* complete = nullptr);

// The fields the analysis reads, as raw bytes of the block with folding removed. A field that is
// absent has found == false. For To: and Cc:, every such field's value joined with ", ".
// A value on one line is a view into the block (nothing is copied); only a folded or repeated field
// is joined into `joined`. So the fields are valid while the block is, and are not copied.
struct RawField {
    bool found = false;
    std::string_view value;
    std::string joined; // holds `value` when it spans several lines or fields

    RawField() = default;
    RawField(const RawField&) = delete; // `value` may point into `joined`
    RawField& operator=(const RawField&) = delete;
    void Clear() {
        found = false;
        value = {};
        joined.clear();
    }
};

struct HeaderFields {
    RawField received; // the topmost Received:
    RawField date;
    RawField from;
    RawField sender;
    RawField to;
    RawField cc;
    RawField deliveredTo; // the topmost
    RawField originalTo;  // X-Original-To:
    RawField mozillaStatus;
    // Read only while conversation decoding is on: the message's place in a conversation and the
    // marks of list and bulk mail (the Message-ID alone while it is ConversationDecode::MessageId).
    // The topmost of each.
    RawField messageId;
    RawField inReplyTo;
    RawField references;
    RawField listId;
    RawField listUnsubscribe;
    RawField precedence;
    RawField autoSubmitted;

    void Clear() {
        for (RawField* f : {&received, &date, &from, &sender, &to, &cc, &deliveredTo, &originalTo, &mozillaStatus}) {
            f->Clear();
        }
        for (RawField* f :
             {&messageId, &inReplyTo, &references, &listId, &listUnsubscribe, &precedence, &autoSubmitted}) {
            f->Clear();
        }
    }
};

// How much of the conversation fields above header scans read: none (the default, as only the
// reports read them and the walk that counts the charts should not pay for them), the Message-ID
// alone (a walk of every folder that counts each message once, the reports not asked for), or all of
// them. Set before a store is walked; any thread reads it.
enum class ConversationDecode : unsigned char { Off, MessageId, Full };
void SetConversationDecoding(ConversationDecode mode);
// Full when on, else Off.
void SetConversationDecoding(bool on);
ConversationDecode ConversationDecoding();
// Whether the Message-ID is read (MessageId or Full).
bool MessageIdDecoding();
// Whether the fields besides the Message-ID are read too (Full).
bool FullConversationDecoding();

// Reads the fields of a header block, up to its empty line (bytes after it are not looked at) or at
// most kMaxHeaderBlockBytes. Lines that are not fields (an mbox "From " line, garbage) are passed
// over, and a continuation line belongs to the field before it. `fields` should be cleared before.
// Returns what FindHeaderBlockEnd returns for the same bytes (and sets `complete` alike), so a reader
// finds the end and the fields in one pass.
std::size_t ScanHeaderFields(std::string_view block, HeaderFields& fields, bool* complete = nullptr);

// Thunderbird's X-Mozilla-Status value as a number (four hex digits), or -1.
int ParseMozillaStatus(std::string_view value);

} // namespace mailstore
