// IMAP UID sets ("1:5,9,12:10"): read from a search answer, written for a FETCH of the messages the
// summary cache lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailstore {

// Adds the UIDs of `set` to `out` in the set's order; false when it is not a set of UIDs (0 is none)
// or would give more than `limit` UIDs in `out` in all.
bool AddImapUidSet(std::string_view set, std::size_t limit, std::vector<std::uint32_t>& out);

// The UID set of the UIDs marked in `wanted` (one mark per UID of the ascending `uids`), in ranges of
// UIDs next to each other in `uids`. Beyond `maxRanges` ranges (at least 1), the ranges across the
// smallest gaps are merged and the UIDs between them marked too: the set then asks for some UIDs
// that were not wanted, never leaves one out.
std::string ImapUidSet(const std::vector<std::uint32_t>& uids, std::vector<char>& wanted, std::size_t maxRanges);

} // namespace mailstore
