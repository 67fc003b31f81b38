// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP UID sets ("1:5,9,12:10"): read from a search answer, written for a FETCH of the messages the
// summary cache lacks. Always kept as ranges: a server's "1:4294967295" is one range, never four
// billion numbers, and nothing here is sized by what the server claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// The UIDs first to last, both included.
struct ImapUidRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    friend bool operator==(const ImapUidRange&, const ImapUidRange&) = default;
};

// Adds the ranges of `set` to `out` as the set gives them (a reversed range turned round; once
// `out` holds thousands, it is normalized as it grows); false when it is not a set of UIDs (0 is
// none, "*" is no UID of a search answer).
bool AddImapUidSet(std::string_view set, std::vector<ImapUidRange>& out);

// Adds the UIDs of a plain SEARCH answer ("1 2 3 7", as the response's text) to `out`, each joined to
// the range before it where it continues it; false when a word is not a UID.
bool AddImapSearchUids(std::string_view numbers, std::vector<ImapUidRange>& out);

// Sorts the ranges and joins those that overlap or touch; gives the number of UIDs they hold.
std::uint64_t NormalizeImapUids(std::vector<ImapUidRange>& ranges);

// Whether the normalized ranges hold `uid`.
bool ImapUidsHold(const std::vector<ImapUidRange>& ranges, std::uint32_t uid);

// The UID set of the UIDs of `listed` (normalized) that are not in `cached` (ascending, each in
// `listed`), in ranges that hold no cached UID but may span UIDs the mailbox does not have. Beyond
// `maxRanges` ranges (at least 1), the ranges across the fewest cached UIDs are merged: the set then
// asks for some cached messages again, never leaves one out. `fetched` is set to the set's ranges.
std::string ImapFetchSet(const std::vector<ImapUidRange>& listed, const std::vector<std::uint32_t>& cached,
                         std::size_t maxRanges, std::vector<ImapUidRange>& fetched);

} // namespace mailstore
