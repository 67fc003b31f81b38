// SPDX-License-Identifier: GPL-3.0-or-later
// How many CPUs this process may run on: its affinity mask and its cgroup's CPU quota.
#include "mailstore/cache/UsableCpus.h"

#include "base/PosixIo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace mailstore {

namespace {

// A small file of /proc or /sys whole, at most about `limit` bytes; empty when it cannot be read.
std::string ReadProcFile(const char* path, std::size_t limit) {
    std::string text;
    const int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    constexpr std::size_t kChunk = 16 * 1024;
    // The limit is tested between chunks and not within one, so the text can pass it by almost 16
    // KiB. With a limit of 256 a single read of up to 16384 bytes is made.
    for (ssize_t n = 0; text.size() < limit;) {
        const std::size_t had = text.size();
        text.resize(had + kChunk);
        n = ReadAll(fd, text.data() + had, kChunk);
        // Cuts off the part of the chunk that was not filled. A negative count is taken as 0, so a
        // failed read keeps the chunks before it and drops the zero bytes that resize added.
        text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < static_cast<ssize_t>(kChunk)) {
            break;
        }
    }
    ::close(fd);
    return text;
}

// Takes the next field off the front of `line` and leaves `line` at the space behind it, so
// repeated calls walk the fields in order: "max 100000" gives "max" and leaves " 100000". Only
// spaces separate fields; a tab or newline stays part of one. With nothing left, both the result
// and `line` are empty. The result points into the caller's text and must not outlive it.
std::string_view NextField(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    // For the last field find() gives npos, the largest size, which min() turns into the line's
    // length.
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// mountinfo writes a space, tab, newline and backslash of a path as \040, \011, \012 and \134.
std::string UnescapeMountPath(std::string_view field) {
    std::string path;
    path.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash; a shorter tail is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            unsigned value = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
            // The parse must use up the three digits and fit a byte, so \040 becomes a space,
            // while \048 (it stops at the 8) and \400 (256) stay literal text.
            if (error == std::errc() && end == digits.data() + digits.size() && value < 256) {
                path.push_back(static_cast<char>(value));
                // Skips the three digits; the loop's own increment steps over the backslash.
                i += 3;
                continue;
            }
        }
        path.push_back(field[i]);
    }
    return path;
}

} // namespace

// Offers the kernel masks of 1024, 4096, 16384 and so on up to 1048576 bits, and counts the bits
// set in the first one it accepts. 0 stands for failure, which UsableCpus() answers with another
// source.
unsigned AffinityCpus() {
    // Sized up until the kernel's mask fits: a fixed cpu_set_t holds 1024 CPUs and fails beyond.
    for (std::size_t cpus = 1024; cpus <= 1024 * 1024; cpus *= 4) {
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        std::vector<unsigned char> storage(bytes);
        auto* set = reinterpret_cast<cpu_set_t*>(storage.data());
        if (::sched_getaffinity(0, bytes, set) == 0) {
            return static_cast<unsigned>(CPU_COUNT_S(bytes, set));
        }
        // EINVAL is how the kernel says that the mask is too small, so it alone is worth another
        // round with a larger one.
        if (errno != EINVAL) {
            return 0;
        }
    }
    return 0;
}

unsigned CpusOfCpuMax(std::string_view text) {
    // NextField() splits at spaces alone, so the newline that ends the file would stay on the
    // period and make its number fail the full-length check below.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    std::string_view rest = text;
    const std::string_view quotaText = NextField(rest);
    const std::string_view periodText = NextField(rest);
    // Exactly two fields are accepted; a third makes the text one of unknown form.
    if (quotaText.empty() || periodText.empty() || !NextField(rest).empty()) {
        return 0;
    }
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    const auto q = std::from_chars(quotaText.data(), quotaText.data() + quotaText.size(), quota);
    const auto p = std::from_chars(periodText.data(), periodText.data() + periodText.size(), period);
    // Both numbers must fill their fields to the end, so "100000x" is refused. A zero period would
    // divide by zero below.
    if (q.ec != std::errc() || q.ptr != quotaText.data() + quotaText.size() || p.ec != std::errc() ||
        p.ptr != periodText.data() + periodText.size() || quota == 0 || period == 0) {
        return 0; // "max" lands here too
    }
    // Rounds up without adding to the quota first, which could overflow: 150000 / 100000 gives 1 +
    // 1 = 2, 50000 / 100000 gives 0 + 1 = 1, 200000 / 100000 gives 2.
    const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    // Clamped before the cast, since a count of 2^32 would wrap to 0 and read as "no limit".
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, UINT32_MAX));
}

CgroupPlace CgroupPlaceOf(std::string_view mountinfo, std::string_view procCgroup) {
    CgroupPlace place;
    std::string_view groupPath;
    bool haveGroup = false;
    for (std::string_view lines = procCgroup; !lines.empty();) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        const std::string_view line = lines.substr(0, end);
        // The last line may lack a newline; min() keeps the step within the text.
        lines.remove_prefix(std::min(end + 1, lines.size()));
        if (line.starts_with("0::")) {
            groupPath = line.substr(3);
            haveGroup = true;
            break;
        }
    }
    if (!haveGroup) {
        return place;
    }
    for (std::string_view lines = mountinfo; !lines.empty();) {
        const std::size_t end = std::min(lines.find('\n'), lines.size());
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(end + 1, lines.size()));
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) {
            continue;
        }
        std::string_view tail = line.substr(dash + 3);
        if (NextField(tail) != "cgroup2") {
            continue;
        }
        std::string_view head = line.substr(0, dash);
        // Passes over ID, PARENT and MAJOR:MINOR; the next two fields are the root and the mount
        // point.
        NextField(head);
        NextField(head);
        NextField(head);
        const std::string root = UnescapeMountPath(NextField(head));
        const std::string mountPoint = UnescapeMountPath(NextField(head));
        if (mountPoint.empty()) {
            continue;
        }
        place.mountPoint = mountPoint;
        place.group = mountPoint;
        // The group below the mount's root; a group outside it (a cgroup namespace shows "/.." paths)
        // is judged by the mount's own directory.
        std::string_view below = groupPath;
        // The root must match whole path parts. With root "/docker/ab", the group "/docker/ab/x"
        // leaves "/x", but "/docker/abc" is outside, because a "c" and no slash follows the match.
        if (root != "/") {
            if (!below.starts_with(root) || (below.size() > root.size() && below[root.size()] != '/')) {
                below = {};
            } else {
                below.remove_prefix(root.size());
            }
        }
        while (!below.empty() && below.front() == '/') {
            below.remove_prefix(1);
        }
        if (!below.empty() && below.find("..") == std::string_view::npos) {
            if (place.group.back() != '/') {
                place.group.push_back('/');
            }
            place.group.append(below);
        }
        // The first cgroup2 mount with a mount point decides; later ones are not looked at.
        break;
    }
    return place;
}

unsigned CgroupQuotaCpus(const CgroupPlace& place) {
    // The walk below shortens `dir` towards the mount point, so the group has to start with it.
    if (place.mountPoint.empty() || !place.group.starts_with(place.mountPoint)) {
        return 0;
    }
    unsigned tightest = 0;
    std::string dir = place.group;
    for (;;) {
        // A missing or unreadable cpu.max gives empty text and so 0, which is passed over like
        // "max"; the walk goes on to the parent.
        const unsigned cpus = CpusOfCpuMax(ReadProcFile((dir + "/cpu.max").c_str(), 256));
        if (cpus != 0 && (tightest == 0 || cpus < tightest)) {
            tightest = cpus;
        }
        // Tested after the read, so that the mount point's own cpu.max is counted too.
        if (dir.size() <= place.mountPoint.size()) {
            break;
        }
        const std::size_t slash = dir.find_last_of('/');
        // From "/sys/fs/cgroup/a/b" the walk goes to "/sys/fs/cgroup/a" and then "/sys/fs/cgroup".
        // Where the last slash lies within the mount point, as for "/a" under "/", cutting there
        // would leave less than the mount point, so it is set outright.
        if (slash == std::string::npos || slash < place.mountPoint.size()) {
            dir = place.mountPoint;
        } else {
            dir.resize(slash);
        }
    }
    return tightest;
}

unsigned UsableCpus() {
    unsigned cpus = AffinityCpus();
    if (cpus == 0) {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        cpus = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    const CgroupPlace place =
        CgroupPlaceOf(ReadProcFile("/proc/self/mountinfo", 1024 * 1024), ReadProcFile("/proc/self/cgroup", 64 * 1024));
    const unsigned quota = CgroupQuotaCpus(place);
    // 0 means no quota was found and must not enter the minimum.
    if (quota != 0) {
        cpus = std::min(cpus, quota);
    }
    return std::max(1u, cpus);
}

} // namespace mailstore
