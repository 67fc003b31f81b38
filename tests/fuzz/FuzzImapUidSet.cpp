// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the UID sets of a server's search answer, however wide their ranges
// ("1:4294967295"), and the FETCH set written for the UIDs a cache lacks. The input's first byte is
// the most ranges the FETCH set may have, its first line the search answer's set, the bytes after it
// the UIDs the cache holds (four bytes each, those the set lists). Nothing may be expanded: the
// checks look at range ends and their neighbours only.
#include "mailstore/imap/ImapUidSet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using mailstore::ImapUidRange;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t maxRanges = 1 + data[0] % 8;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t newline = rest.find('\n');
    const std::string_view text = rest.substr(0, newline);
    std::vector<ImapUidRange> listed;
    if (!mailstore::AddImapUidSet(text, listed)) {
        return 0;
    }
    if (listed.size() > text.size() / 2 + 1) {
        std::abort();
    }
    const std::vector<ImapUidRange> given = listed;
    std::uint64_t sum = 0;
    for (const ImapUidRange& r : given) {
        sum += std::uint64_t{r.last} - r.first + 1;
    }
    const std::uint64_t count = mailstore::NormalizeImapUids(listed);
    if (count > sum || (count == 0) != given.empty()) {
        std::abort();
    }
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].first == 0 || listed[i].first > listed[i].last ||
            (i > 0 && std::uint64_t{listed[i - 1].last} + 1 >= listed[i].first)) {
            std::abort();
        }
        counted += std::uint64_t{listed[i].last} - listed[i].first + 1;
    }
    if (counted != count) {
        std::abort();
    }
    for (const ImapUidRange& r : given) {
        if (!mailstore::ImapUidsHold(listed, r.first) || !mailstore::ImapUidsHold(listed, r.last)) {
            std::abort();
        }
    }
    std::vector<std::uint32_t> cached;
    if (newline != std::string_view::npos) {
        for (std::size_t at = newline + 1; at + 4 <= rest.size(); at += 4) {
            std::uint32_t uid = 0;
            std::memcpy(&uid, rest.data() + at, 4);
            if (mailstore::ImapUidsHold(listed, uid)) {
                cached.push_back(uid);
            }
        }
    }
    std::sort(cached.begin(), cached.end());
    cached.erase(std::unique(cached.begin(), cached.end()), cached.end());
    const auto isCached = [&](std::uint32_t uid) { return std::binary_search(cached.begin(), cached.end(), uid); };

    std::vector<ImapUidRange> fetched;
    const std::string set = mailstore::ImapFetchSet(listed, cached, maxRanges, fetched);
    std::vector<ImapUidRange> parsed;
    if (fetched.size() > maxRanges || !mailstore::AddImapUidSet(set, parsed) || parsed != fetched ||
        fetched.empty() != (count == cached.size())) {
        std::abort();
    }
    for (std::size_t i = 0; i < fetched.size(); ++i) {
        // Ascending, apart, and each range begins and ends at a UID that is asked for.
        if (fetched[i].first > fetched[i].last || (i > 0 && fetched[i - 1].last >= fetched[i].first)) {
            std::abort();
        }
        for (const std::uint32_t end : {fetched[i].first, fetched[i].last}) {
            if (!mailstore::ImapUidsHold(listed, end) || isCached(end)) {
                std::abort();
            }
        }
    }
    // Every listed UID that is not cached is asked for: the ends of the listed ranges and the
    // neighbours of the cached UIDs stand for the rest, which lie in runs between them.
    std::vector<std::uint64_t> probes;
    for (const ImapUidRange& r : listed) {
        probes.push_back(r.first);
        probes.push_back(r.last);
    }
    for (const std::uint32_t uid : cached) {
        probes.push_back(std::uint64_t{uid} - 1);
        probes.push_back(std::uint64_t{uid} + 1);
    }
    for (const std::uint64_t probe : probes) {
        if (probe == 0 || probe > UINT32_MAX) {
            continue;
        }
        const auto uid = static_cast<std::uint32_t>(probe);
        if (mailstore::ImapUidsHold(listed, uid) && !isCached(uid) && !mailstore::ImapUidsHold(fetched, uid)) {
            std::abort();
        }
    }
    // Bridged gaps aside, the cached UIDs stay out: with room for every range none is fetched again.
    std::vector<ImapUidRange> roomy;
    mailstore::ImapFetchSet(listed, cached, listed.size() + cached.size() + 1, roomy);
    for (const std::uint32_t uid : cached) {
        if (mailstore::ImapUidsHold(roomy, uid)) {
            std::abort();
        }
    }
    return 0;
}
