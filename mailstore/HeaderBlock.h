// The fast reader of a message's header block: where the block ends, and the raw (unfolded) values of
// the few fields the analysis reads. Pure functions on bytes; nothing here allocates per line.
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
struct RawField {
    bool found = false;
    std::string value;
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
};

// Reads the fields of a header block. Lines that are not fields (an mbox "From " line, garbage) are
// passed over, and a continuation line belongs to the field before it.
void ScanHeaderFields(std::string_view block, HeaderFields& fields);

// Thunderbird's X-Mozilla-Status value as a number (four hex digits), or -1.
int ParseMozillaStatus(std::string_view value);

} // namespace mailstore
