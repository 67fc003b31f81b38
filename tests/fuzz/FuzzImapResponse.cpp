// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: what an IMAP server sends, which the server (or anyone between, on a plain connection)
// chooses: the byte stream framed into responses, fed at once and in pieces (the frames must agree),
// each frame parsed, FETCH answers taken apart and their dates read, a continuation read as an OAuth
// error challenge, the values of a search answer read as UID sets (kept as ranges however wide, and
// written back as the set of a FETCH of what a cache lacks); the answer counted against a budget and
// its capability names kept within theirs.
#include "mailstore/imap/ImapBudget.h"
#include "mailstore/imap/ImapResponse.h"
#include "mailstore/imap/ImapSasl.h"
#include "mailstore/imap/ImapUidSet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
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

// A value read as a UID set (a search answer's) stays ranges, however wide; written back for a FETCH
// of what some cache lacks, it asks for every UID not cached in at most so many ranges.
void CheckUidSet(std::string_view text, std::size_t maxRanges) {
    std::vector<mailstore::ImapUidRange> listed;
    if (!mailstore::AddImapUidSet(text, listed)) {
        return;
    }
    // One range per item of the text: nothing is expanded.
    if (listed.size() > text.size() / 2 + 1) {
        std::abort();
    }
    std::uint64_t given = 0;
    for (const mailstore::ImapUidRange& r : listed) {
        if (r.first == 0 || r.first > r.last) {
            std::abort();
        }
        given += std::uint64_t{r.last} - r.first + 1;
    }
    const std::vector<mailstore::ImapUidRange> before = listed;
    const std::uint64_t count = mailstore::NormalizeImapUids(listed);
    if (count > given || (count == 0) != before.empty()) {
        std::abort();
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i > 0 && std::uint64_t{listed[i - 1].last} + 1 >= listed[i].first) {
            std::abort(); // ranges that touch or overlap are joined
        }
    }
    for (const mailstore::ImapUidRange& r : before) {
        if (!mailstore::ImapUidsHold(listed, r.first) || !mailstore::ImapUidsHold(listed, r.last)) {
            std::abort();
        }
    }
    // Cached: the first UID of every range and the last of every other one.
    std::vector<std::uint32_t> cached;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        cached.push_back(listed[i].first);
        if (i % 2 == 1 && listed[i].last != listed[i].first) {
            cached.push_back(listed[i].last);
        }
    }
    std::vector<mailstore::ImapUidRange> fetched;
    const std::string set = mailstore::ImapFetchSet(listed, cached, maxRanges, fetched);
    std::vector<mailstore::ImapUidRange> parsed;
    if (fetched.size() > maxRanges || !mailstore::AddImapUidSet(set, parsed) || parsed != fetched ||
        fetched.empty() != (count == cached.size())) {
        std::abort();
    }
    // The UIDs beside each cached one, where listed and not cached themselves, are asked for.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        for (const std::uint64_t uid : {std::uint64_t{listed[i].first} + 1, std::uint64_t{listed[i].last} - 1}) {
            if (uid >= listed[i].first && uid <= listed[i].last &&
                !std::binary_search(cached.begin(), cached.end(), static_cast<std::uint32_t>(uid)) &&
                !mailstore::ImapUidsHold(fetched, static_cast<std::uint32_t>(uid))) {
                std::abort();
            }
        }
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
    mailstore::ImapAnswerBudget budget(1 + std::size_t{data[0]} * 64);
    bool overBudget = false;
    std::set<std::string> capabilities;
    bool capabilitiesOk = true;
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
        // With the budget on, as a session reads one command's answer: once passed it stays passed,
        // and the capability names kept stay few and short.
        if (response.kind != mailstore::ImapResponse::Kind::Tagged) {
            const bool within = budget.Take(frame.size());
            if (within != (budget.Spent() <= budget.Max()) || (overBudget && within)) {
                std::abort();
            }
            overBudget = overBudget || !within;
        }
        if (capabilitiesOk) {
            capabilitiesOk =
                (response.keyword != "CAPABILITY" || mailstore::AddImapCapabilities(response, capabilities)) &&
                mailstore::AddImapCapabilityCode(response.code, capabilities);
        }
        if (capabilities.size() > mailstore::kMaxImapCapabilities + (capabilitiesOk ? 0 : 1)) {
            std::abort();
        }
        for (const std::string& name : capabilities) {
            if (name.empty() || name.size() > mailstore::kMaxImapCapabilityLength) {
                std::abort();
            }
        }
        for (const mailstore::ImapValue& value : response.values) {
            CheckUidSet(value.text, 1 + data[0] % 5);
        }
        if (response.keyword == "SEARCH") {
            // A plain search answer's numbers become at most one range each, each of them listed.
            std::vector<mailstore::ImapUidRange> ranges;
            if (mailstore::AddImapSearchUids(response.text, ranges)) {
                const auto words =
                    static_cast<std::size_t>(std::count(response.text.begin(), response.text.end(), ' ') + 1);
                if (ranges.size() > words || mailstore::NormalizeImapUids(ranges) > words) {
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
