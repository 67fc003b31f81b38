// SPDX-License-Identifier: GPL-3.0-or-later
// IMAP UID sets as ranges: read from a search answer, written for a FETCH of what the cache lacks.
#include "mailstore/imap/ImapUidSet.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace mailstore {

bool AddImapUidSet(std::string_view set, std::vector<ImapUidRange>& out) {
    const auto number = [](std::string_view text, std::uint32_t& value) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() && end == text.data() + text.size() && value != 0;
    };
    // A set that repeats itself ("1,1,1,...") is joined as it is read, so that the list holds no
    // more than the distinct ranges (and twice that meanwhile).
    std::size_t joinAt = std::max<std::size_t>(out.size() * 2, 4096);
    while (!set.empty()) {
        if (out.size() >= joinAt) {
            NormalizeImapUids(out);
            joinAt = std::max<std::size_t>(out.size() * 2, 4096);
        }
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
        out.push_back({std::min(first, last), std::max(first, last)});
    }
    return true;
}

bool AddImapSearchUids(std::string_view numbers, std::vector<ImapUidRange>& out) {
    std::size_t joinAt = std::max<std::size_t>(out.size() * 2, 4096);
    while (!numbers.empty()) {
        if (numbers.front() == ' ') {
            numbers.remove_prefix(1);
            continue;
        }
        const std::size_t space = std::min(numbers.find(' '), numbers.size());
        std::uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(numbers.data(), numbers.data() + space, uid);
        if (ec != std::errc() || end != numbers.data() + space || uid == 0) {
            return false;
        }
        numbers.remove_prefix(space);
        if (!out.empty() && out.back().last != UINT32_MAX && out.back().last + 1 == uid) {
            out.back().last = uid;
            continue;
        }
        if (out.size() >= joinAt) {
            NormalizeImapUids(out);
            joinAt = std::max<std::size_t>(out.size() * 2, 4096);
        }
        out.push_back({uid, uid});
    }
    return true;
}

std::uint64_t NormalizeImapUids(std::vector<ImapUidRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const ImapUidRange& a, const ImapUidRange& b) {
        return a.first < b.first || (a.first == b.first && a.last < b.last);
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (kept > 0 && std::uint64_t{ranges[i].first} <= std::uint64_t{ranges[kept - 1].last} + 1) {
            ranges[kept - 1].last = std::max(ranges[kept - 1].last, ranges[i].last);
        } else {
            ranges[kept++] = ranges[i];
        }
    }
    ranges.resize(kept);
    std::uint64_t count = 0;
    for (const ImapUidRange& r : ranges) {
        count += std::uint64_t{r.last} - r.first + 1;
    }
    return count;
}

bool ImapUidsHold(const std::vector<ImapUidRange>& ranges, std::uint32_t uid) {
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), uid,
                                        [](std::uint32_t u, const ImapUidRange& r) { return u < r.first; });
    return after != ranges.begin() && std::prev(after)->last >= uid;
}

std::string ImapFetchSet(const std::vector<ImapUidRange>& listed, const std::vector<std::uint32_t>& cached,
                         std::size_t maxRanges, std::vector<ImapUidRange>& fetched) {
    // The listed UIDs less the cached ones, ranges with no cached UID between them joined; gaps[i]
    // is the number of cached UIDs between range i and range i + 1.
    fetched.clear();
    std::vector<std::size_t> gaps;
    std::size_t c = 0;
    std::size_t skipped = 0; // cached UIDs since the last range
    const auto add = [&](std::uint32_t first, std::uint32_t last) {
        if (!fetched.empty() && skipped == 0) {
            fetched.back().last = last;
            return;
        }
        if (!fetched.empty()) {
            gaps.push_back(skipped);
        }
        fetched.push_back({first, last});
        skipped = 0;
    };
    for (const ImapUidRange& r : listed) {
        std::uint64_t from = r.first;
        while (c < cached.size() && cached[c] <= r.last) {
            if (cached[c] >= from) {
                if (cached[c] > from) {
                    add(static_cast<std::uint32_t>(from), cached[c] - 1);
                }
                ++skipped;
                from = std::uint64_t{cached[c]} + 1;
            }
            ++c;
        }
        if (from <= r.last) {
            add(static_cast<std::uint32_t>(from), r.last);
        }
    }
    maxRanges = std::max<std::size_t>(maxRanges, 1);
    if (fetched.size() > maxRanges) {
        // The gaps to keep are the largest maxRanges - 1 of them; among equal ones the first.
        std::vector<std::size_t> sorted = gaps;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(maxRanges - 1), sorted.end(),
                         std::greater<>());
        const std::size_t keep = sorted[maxRanges - 1];
        std::size_t keepEqual =
            maxRanges - 1 -
            static_cast<std::size_t>(std::count_if(gaps.begin(), gaps.end(), [&](std::size_t g) { return g > keep; }));
        std::vector<ImapUidRange> merged{fetched.front()};
        for (std::size_t r = 1; r < fetched.size(); ++r) {
            const std::size_t gap = gaps[r - 1];
            if (gap > keep || (gap == keep && keepEqual > 0)) {
                keepEqual -= gap == keep ? 1 : 0;
                merged.push_back(fetched[r]);
            } else {
                merged.back().last = fetched[r].last;
            }
        }
        fetched = std::move(merged);
    }
    std::string out;
    for (const ImapUidRange& r : fetched) {
        if (!out.empty()) {
            out += ',';
        }
        out += std::to_string(r.first);
        if (r.last != r.first) {
            out += ':' + std::to_string(r.last);
        }
    }
    return out;
}

} // namespace mailstore
