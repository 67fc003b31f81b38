// SPDX-License-Identifier: GPL-3.0-or-later
// What proves a folder of message files unchanged without listing it: its directories' identity.
#include "mailstore/cache/FolderProof.h"

#include "mailstore/cache/ReadAhead.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <sys/stat.h>
#include <xxhash.h>

namespace mailstore {

namespace {

std::atomic<bool> g_recheck{false};

// The mark of an identity that proves nothing; no directory has this modification time.
constexpr std::int64_t kUnsettled = -1;

} // namespace

void SetSummaryCacheRecheck(bool on) {
    g_recheck.store(on);
}

bool SummaryCacheRecheck() {
    return g_recheck.load();
}

CachedFileIdentity FolderDirectoriesIdentity(const std::vector<std::string>& dirs) {
    CachedFileIdentity identity;
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr) {
        identity.mtimeNs = kUnsettled;
        return identity;
    }
    XXH3_64bits_reset(state);
    std::int64_t newest = INT64_MIN;
    bool first = true;
    for (const std::string& dir : dirs) {
        struct stat st {};
        std::uint64_t fields[4] = {};
        if (::stat(dir.c_str(), &st) == 0) {
            const std::int64_t mtime =
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            const std::int64_t ctime =
                static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
            fields[0] = static_cast<std::uint64_t>(st.st_dev);
            fields[1] = static_cast<std::uint64_t>(st.st_ino);
            fields[2] = static_cast<std::uint64_t>(mtime);
            fields[3] = static_cast<std::uint64_t>(ctime);
            identity.mtimeNs = std::max(first ? INT64_MIN : identity.mtimeNs, mtime);
            identity.ctimeNs = std::max(first ? INT64_MIN : identity.ctimeNs, ctime);
            newest = std::max({newest, mtime, ctime});
            if (identity.ino == 0) {
                identity.dev = fields[0];
                identity.ino = fields[1];
            }
            first = false;
        }
        XXH3_64bits_update(state, fields, sizeof fields);
    }
    identity.lastBlockHash = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    identity.size = dirs.size();
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    if (first || nowNs - newest <= kSettledNs) {
        identity.mtimeNs = kUnsettled;
    }
    return identity;
}

bool SettledFolderIdentity(const CachedFileIdentity& identity) {
    return identity.mtimeNs != kUnsettled && identity.ino != 0;
}

bool FolderProvenUnchanged(const FolderSummary* summary, const CachedFileIdentity& now) {
    return summary != nullptr && !SummaryCacheRecheck() && SettledFolderIdentity(now) && summary->File() == now;
}

} // namespace mailstore
