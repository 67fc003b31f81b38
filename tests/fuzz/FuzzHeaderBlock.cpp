// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: a message's raw bytes through the header-block reader and the field decoding, as a
// walk reads every message file. Checks, beyond not crashing, that the end search and the field scan
// agree on where the block ends, that nothing past the header block changes the result, that every
// decoded text fits its 255-unit buffer, and that an address list with its encoded words decoded is
// UTF-8.
#include "core/RunRecords.h"
#include "mailstore/headers/EncodedWords.h"
#include "mailstore/headers/GMimeSetup.h"
#include "mailstore/headers/HeaderBlock.h"
#include "mailstore/headers/HeaderDecode.h"
#include "mailstore/headers/TextCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

void CheckFits(const std::optional<std::u16string>& text) {
    if (text && text->size() > kMailTextMaxUnits) {
        std::abort();
    }
}

void CheckProps(const mailstore::MessageProps& props) {
    CheckFits(props.senderName);
    CheckFits(props.senderAddress);
    CheckFits(props.displayTo);
    CheckFits(props.receivedByAddress);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mailstore::EnsureGMime();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    bool complete = false;
    const std::size_t end = mailstore::FindHeaderBlockEnd(bytes, &complete);
    if (end > bytes.size() || end > mailstore::kMaxHeaderBlockBytes) {
        std::abort();
    }

    // The field scan finds the same end in the same pass (the walk reads with it alone).
    mailstore::HeaderFields fields;
    bool scanComplete = !complete;
    if (mailstore::ScanHeaderFields(bytes, fields, &scanComplete) != end || scanComplete != complete) {
        std::abort();
    }
    mailstore::ParseMozillaStatus(fields.mozillaStatus.value);

    // A fixed fallback time (1 March 2023) so that the fallback path is taken when no date parses.
    constexpr FileTime kFallback = 133221024000000000ULL;
    const mailstore::MessageProps props = mailstore::ReadMessageProps(bytes, kFallback);
    CheckProps(props);
    if (complete && mailstore::ReadMessageProps(bytes.substr(0, end), kFallback) != props) {
        std::abort(); // the body changed what the header block says
    }

    // The encoded-word decoder: a rewritten address list is UTF-8 throughout.
    mailstore::DecodeEncodedWords(bytes);
    std::string quoted;
    if (mailstore::QuoteEncodedWords(bytes, quoted) && !mailstore::IsValidUtf8(quoted)) {
        std::abort();
    }

    // The whole input as one field value, through both decoders; the reference decoder only for short
    // inputs, where GMime's time stays small.
    mailstore::ParseMailboxes(bytes, 1000);
    mailstore::ParseMailDate(bytes);
    if (size <= 4096) {
        mailstore::ParseMailboxes(bytes, 1000, mailstore::DecodeMode::GMimeOnly);
        mailstore::ParseMailDate(bytes, mailstore::DecodeMode::GMimeOnly);
        CheckProps(mailstore::ReadMessageProps(bytes, 0, mailstore::DecodeMode::GMimeOnly));
    }
    return 0;
}
