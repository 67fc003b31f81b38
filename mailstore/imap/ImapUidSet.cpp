// IMAP UID sets: read from a search answer, written for a FETCH of the messages the cache lacks.
#include "mailstore/imap/ImapUidSet.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace mailstore {

bool AddImapUidSet(std::string_view set, std::size_t limit, std::vector<std::uint32_t>& out) {
    const auto number = [](std::string_view text, std::uint32_t& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && value != 0;
    };
    while (!set.empty()) {
        const std::size_t comma = set.find(',');
        const std::string_view item = set.substr(0, comma);
        set.remove_prefix(comma == std::string_view::npos ? set.size() : comma + 1);
        const std::size_t colon = item.find(':');
        std::uint32_t first = 0;
        if (!number(item.substr(0, colon), first)) {
            return false;
        }
        std::uint32_t last = first;
        if (colon != std::string_view::npos && !number(item.substr(colon + 1), last)) {
            return false;
        }
        if (first > last) {
            std::swap(first, last);
        }
        if (last - first >= limit - std::min(limit, out.size())) {
            return false;
        }
        for (std::uint64_t uid = first; uid <= last; ++uid) {
            out.push_back(static_cast<std::uint32_t>(uid));
        }
    }
    return true;
}

std::string ImapUidSet(const std::vector<std::uint32_t>& uids, std::vector<char>& wanted, std::size_t maxRanges) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges; // [first, last] indexes into uids
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (wanted[i] == 0) {
            continue;
        }
        if (!ranges.empty() && ranges.back().second + 1 == i) {
            ranges.back().second = i;
        } else {
            ranges.emplace_back(i, i);
        }
    }
    if (ranges.size() > maxRanges) {
        // The gaps (in messages skipped) to keep are the largest maxRanges - 1 of them.
        std::vector<std::size_t> gaps;
        for (std::size_t r = 1; r < ranges.size(); ++r) {
            gaps.push_back(ranges[r].first - ranges[r - 1].second);
        }
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(maxRanges - 1), gaps.end(),
                         std::greater<>());
        const std::size_t keep = gaps[maxRanges - 1]; // gaps above it are kept, at most the count of it
        std::size_t keepEqual =
            maxRanges - 1 -
            static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [&](std::size_t g) { return g > keep; }));
        std::vector<std::pair<std::size_t, std::size_t>> merged{ranges.front()};
        for (std::size_t r = 1; r < ranges.size(); ++r) {
            const std::size_t gap = ranges[r].first - ranges[r - 1].second;
            if (gap > keep || (gap == keep && keepEqual > 0)) {
                keepEqual -= gap == keep ? 1 : 0;
                merged.push_back(ranges[r]);
            } else {
                merged.back().second = ranges[r].second;
            }
        }
        ranges = std::move(merged);
        for (const auto& [first, last] : ranges) {
            std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(first),
                      wanted.begin() + static_cast<std::ptrdiff_t>(last) + 1, 1);
        }
    }
    std::string out;
    for (const auto& [first, last] : ranges) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(uids[first]);
        if (last != first) {
            out += ':' + std::to_string(uids[last]);
        }
    }
    return out;
}

} // namespace mailstore
