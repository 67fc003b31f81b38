// Fuzz target: what an IMAP server sends, which the server (or anyone between, on a plain connection)
// chooses: the byte stream framed into responses, fed at once and in pieces (the frames must agree),
// each frame parsed, FETCH answers taken apart and their dates read, a continuation read as an OAuth
// error challenge, the values of a search answer read as UID sets (and written back as one).
#include "mailstore/imap/ImapResponse.h"
#include "mailstore/imap/ImapSasl.h"
#include "mailstore/imap/ImapUidSet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The frames of `stream` fed `piece` bytes at a time, how the framing ended, and the bytes left over
// (when it ended wanting more: then every byte was fed).
std::vector<std::string> Frames(std::string_view stream, std::size_t piece, mailstore::FrameResult& last,
                                std::string& rest) {
    std::vector<std::string> frames;
    std::string buffer;
    mailstore::ImapFrameScan scan;
    std::size_t fed = 0;
    for (;;) {
        std::size_t length = 0;
        const mailstore::FrameResult r = mailstore::FindImapResponseEnd(buffer, scan, length);
        if (r == mailstore::FrameResult::Complete) {
            if (length == 0 || length > buffer.size() || length > mailstore::kMaxImapResponseBytes) {
                std::abort();
            }
            frames.push_back(buffer.substr(0, length));
            buffer.erase(0, length);
            continue;
        }
        if (r != mailstore::FrameResult::NeedMore || fed >= stream.size()) {
            last = r;
            rest = r == mailstore::FrameResult::NeedMore ? buffer : std::string();
            return frames;
        }
        buffer.append(stream.substr(fed, piece));
        fed += piece;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = 1 + data[0] % 17;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string restWhole;
    std::string restPieces;
    mailstore::FrameResult lastWhole = mailstore::FrameResult::NeedMore;
    mailstore::FrameResult lastPieces = mailstore::FrameResult::NeedMore;
    const std::vector<std::string> whole = Frames(stream, stream.size() + 1, lastWhole, restWhole);
    // However the bytes arrive, the same responses come out of them.
    if (Frames(stream, piece, lastPieces, restPieces) != whole || lastPieces != lastWhole || restPieces != restWhole) {
        std::abort();
    }
    std::string joined;
    for (const std::string& frame : whole) {
        joined += frame;
        mailstore::ImapResponse response;
        std::string error;
        if (!mailstore::ParseImapResponse(frame, response, error)) {
            if (error.empty()) {
                std::abort();
            }
            continue;
        }
        if (response.kind == mailstore::ImapResponse::Kind::Continuation) {
            // What the user is shown of it is one short printable line.
            const std::string shown = mailstore::DescribeOAuthChallenge(response.text);
            for (const char c : shown) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    std::abort();
                }
            }
            if (shown.size() > 200) {
                std::abort();
            }
            if (const auto bytes = mailstore::DecodeBase64(response.text);
                bytes && mailstore::DecodeBase64(mailstore::EncodeBase64(*bytes)) != bytes) {
                std::abort();
            }
        }
        for (const mailstore::ImapValue& value : response.values) {
            // A value read as a UID set stays within its limit.
            std::vector<std::uint32_t> uids;
            if (!mailstore::AddImapUidSet(value.text, 4096, uids)) {
                continue;
            }
            if (uids.size() > 4096) {
                std::abort();
            }
            std::sort(uids.begin(), uids.end());
            uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
            // Written back as at most so many ranges, each wanted UID falls in one of them.
            std::vector<char> wanted(uids.size(), 1);
            const std::size_t maxRanges = 1 + data[0] % 5;
            const std::string set = mailstore::ImapUidSet(uids, wanted, maxRanges);
            std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
            for (std::size_t at = 0; at < set.size();) {
                const std::size_t end = std::min(set.find(',', at), set.size());
                const std::string item = set.substr(at, end - at);
                const std::size_t colon = item.find(':');
                std::vector<std::uint32_t> ends;
                if (!mailstore::AddImapUidSet(item.substr(0, colon), 1, ends) ||
                    (colon != std::string::npos && !mailstore::AddImapUidSet(item.substr(colon + 1), 2, ends))) {
                    std::abort();
                }
                ranges.emplace_back(ends.front(), ends.back());
                at = end + 1;
            }
            if (ranges.size() > maxRanges || (ranges.empty() != uids.empty())) {
                std::abort();
            }
            for (const std::uint32_t uid : uids) {
                if (std::none_of(ranges.begin(), ranges.end(),
                                 [&](const auto& r) { return r.first <= uid && uid <= r.second; })) {
                    std::abort();
                }
            }
        }
        mailstore::ImapFetch fetch;
        if (mailstore::ReadImapFetch(response, fetch) && fetch.internalDate) {
            mailstore::ParseImapInternalDate(*fetch.internalDate);
        }
    }
    if (lastWhole == mailstore::FrameResult::NeedMore && joined + restWhole != stream) {
        std::abort();
    }
    if (const auto quoted = mailstore::QuoteImapString(stream)) {
        // A quoted argument is one token: it can never end the command line early.
        if (quoted->find('\r') != std::string::npos || quoted->find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
