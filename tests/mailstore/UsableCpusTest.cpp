// SPDX-License-Identifier: GPL-3.0-or-later
// The CPUs a run may use: cgroup v2 quotas from cpu.max texts and folder trees written here, the group
// found from mountinfo and /proc/self/cgroup texts, and the affinity mask of a thread limited here.
#include "mailstore/cache/UsableCpus.h"
#include "mailstore/cache/ReadAhead.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

using namespace mailstore;

namespace {

// A quota divided by its period, rounded up, gives the CPU count: 150000 over 100000 is 1.5 and
// gives 2, 50000 over 100000 gives 1. The result 0 stands for no limit. It covers "max" as well as
// text that is not exactly two positive decimal numbers, while extra blanks between or after the
// numbers are accepted.
TEST(UsableCpus, CpuMaxTextGivesTheQuotaRoundedUp) {
    struct Case {
        const char* text;
        unsigned cpus;
    };
    const Case cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},
        {"50000 100000", 1},
        {"100000 100000", 1},
        {"1000000 100000", 10},
        {"1400000 100000", 14},
        {"", 0},
        {"\n", 0},
        {"200000", 0},
        {"0 100000", 0},
        {"200000 0", 0},
        {"-100000 100000", 0},
        {"2e5 100000", 0},
        {"200000 100000 7", 0},
        {"max", 0},
        {"200000  100000 \n", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus) << '"' << c.text << '"';
    }
}

// The group's folder is the path of the 0:: line, taken relative to the root that the cgroup2
// mount shows (the fourth mountinfo field) and appended to the mount point. In the container case
// the root is /system.slice/docker-abc.scope, so the path ending in /job becomes
// /sys/fs/cgroup/job. A path not below that root gives the mount point itself.
TEST(UsableCpus, TheGroupIsFoundBelowTheCgroup2Mount) {
    // A hybrid host (cgroup v1 controllers, cgroup2 at unified/), a host with cgroup2 alone, a container
    // that mounts its own group as the root, and texts that tell nothing.
    const std::string hybrid = "25 30 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
                               "36 25 0:31 / /sys/fs/cgroup ro shared:9 - tmpfs tmpfs ro,mode=755\n"
                               "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n"
                               "47 36 0:43 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
    const std::string v2 = "22 1 0:21 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
                           "rw,nsdelegate\n";
    const std::string container = "700 650 0:30 /system.slice/docker-abc.scope /sys/fs/cgroup ro,nosuid - cgroup2 "
                                  "cgroup rw\n";
    // mountinfo writes a blank inside a path as the octal escape \040, since blanks separate its
    // fields, so the mount point has to be unescaped before it names a folder.
    const std::string spaced = "22 1 0:21 / /run/my\\040cgroups rw - cgroup2 none rw\n";
    struct Case {
        const char* name;
        std::string mountinfo;
        std::string cgroup;
        std::string mountPoint;
        std::string group;
    };
    // docker-abcdef.scope begins with the same characters as docker-abc.scope, so a match of the
    // root must end at a path separator. The row for cgroup v1 cuts the hybrid text just before
    // its cgroup2 line.
    const Case cases[] = {
        {"hybrid", hybrid, "4:memory:/x\n1:cpu:/\n0::/user.slice/session-2.scope\n", "/sys/fs/cgroup/unified",
         "/sys/fs/cgroup/unified/user.slice/session-2.scope"},
        {"v2 root group", v2, "0::/\n", "/sys/fs/cgroup", "/sys/fs/cgroup"},
        {"v2", v2, "0::/system.slice/quillet.service\n", "/sys/fs/cgroup",
         "/sys/fs/cgroup/system.slice/quillet.service"},
        {"container at its group", container, "0::/system.slice/docker-abc.scope\n", "/sys/fs/cgroup",
         "/sys/fs/cgroup"},
        {"container, a child group", container, "0::/system.slice/docker-abc.scope/job\n", "/sys/fs/cgroup",
         "/sys/fs/cgroup/job"},
        {"a group outside the mount", container, "0::/../other.scope\n", "/sys/fs/cgroup", "/sys/fs/cgroup"},
        {"a sibling with the root as a prefix", container, "0::/system.slice/docker-abcdef.scope\n", "/sys/fs/cgroup",
         "/sys/fs/cgroup"},
        {"escaped mount point", spaced, "0::/a\n", "/run/my cgroups", "/run/my cgroups/a"},
        {"cgroup v1 only", hybrid.substr(0, hybrid.find("46 36")), "1:cpu:/\n0::/\n", "", ""},
        {"no unified line", v2, "1:cpu:/\n", "", ""},
        {"empty texts", "", "", "", ""},
    };
    for (const Case& c : cases) {
        const CgroupPlace place = CgroupPlaceOf(c.mountinfo, c.cgroup);
        EXPECT_EQ(place.mountPoint, c.mountPoint) << c.name;
        EXPECT_EQ(place.group, c.group) << c.name;
    }
}

TEST(UsableCpus, TheTightestQuotaFromTheGroupUpToTheMountHolds) {
    testsupport::TempDir dir("cpus");
    // The mount lies one folder below the temporary directory, so that the level ".." can put a
    // cpu.max just above it.
    const std::string root = (dir.path() / "cgroup").string();
    struct Level {
        const char* below; // the folder below the mount; "" the mount itself
        const char* cpuMax;
    };
    struct Case {
        const char* name;
        std::vector<Level> levels;
        const char* group;
        unsigned cpus;
    };
    // The smallest limit on the way up wins: 8 CPUs on the parent and 1.5 on the child give 2. A
    // level with no file or no readable quota is passed over.
    const Case cases[] = {
        {"no cpu.max anywhere", {}, "a/b", 0},
        {"unlimited groups", {{"a", "max 100000\n"}, {"a/b", "max 100000\n"}}, "a/b", 0},
        {"the group's own quota", {{"a", "max 100000\n"}, {"a/b", "300000 100000\n"}}, "a/b", 3},
        {"a parent's tighter quota", {{"a", "200000 100000\n"}, {"a/b", "max 100000\n"}}, "a/b", 2},
        {"the child's tighter quota", {{"a", "800000 100000\n"}, {"a/b", "150000 100000\n"}}, "a/b", 2},
        {"the mount's own file", {{"", "400000 100000\n"}, {"a/b", "max 100000\n"}}, "a/b", 4},
        {"a group folder that is gone", {{"a", "200000 50000\n"}}, "a/b", 4},
        {"unreadable text is no limit", {{"a", "lots\n"}, {"a/b", ""}}, "a/b", 0},
        {"above the mount does not count", {{"..", "100000 100000\n"}}, "a", 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(root + "/" + c.group);
        for (const Level& level : c.levels) {
            testsupport::WriteFile(std::filesystem::path(root) / level.below / "cpu.max", level.cpuMax);
        }
        // Removes a/b but leaves its parent, whose quota of 200000 over 50000 must still be found
        // as 4. The string_view makes this a comparison of characters, not of pointers.
        if (std::string_view(c.name) == "a group folder that is gone") {
            std::filesystem::remove_all(std::filesystem::path(root) / c.group);
        }
        EXPECT_EQ(CgroupQuotaCpus({root, root + "/" + c.group}), c.cpus) << c.name;
    }
    EXPECT_EQ(CgroupQuotaCpus({}), 0u);
}

// The run's default follows the affinity mask: a thread limited to two CPUs (as under taskset -c 0,1)
// counts two and reads ahead on two threads, whatever the machine's cores.
TEST(UsableCpus, AThreadLimitedToTwoCpusCountsTwo) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(AffinityCpus(), static_cast<unsigned>(CPU_COUNT(&all)));
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "one CPU only";
    }
    cpu_set_t two;
    CPU_ZERO(&two);
    // Takes two CPUs out of the allowed set instead of the fixed numbers 0 and 1, which that set
    // need not contain.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    // The thread writes these and the test reads them after join, so no lock is needed. If the
    // mask cannot be set they stay 0, and the check for 2 fails.
    unsigned affinity = 0;
    unsigned usable = 0;
    unsigned threads = 0;
    // On Linux the mask belongs to the calling thread, so limiting a thread of its own leaves the
    // test's main thread as it was.
    std::thread limited([&] {
        if (::sched_setaffinity(0, sizeof two, &two) != 0) {
            return;
        }
        affinity = AffinityCpus();
        usable = UsableCpus();
        // With -1 the number of threads is not fixed but follows the usable CPUs, as the
        // comparison with ChooseReadAheadThreads below expects.
        SetReadAheadThreads(-1);
        threads = ReadAheadThreads();
    });
    limited.join();
    EXPECT_EQ(affinity, 2u);
    EXPECT_GE(usable, 1u);
    EXPECT_LE(usable, 2u);
    EXPECT_EQ(threads, ChooseReadAheadThreads(usable));
    EXPECT_GE(UsableCpus(), usable);
}

} // namespace
