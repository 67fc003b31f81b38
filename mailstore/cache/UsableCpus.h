// SPDX-License-Identifier: GPL-3.0-or-later
// How many CPUs this process may run on: its affinity mask (taskset, a cpuset) and the CPU quota of its
// cgroup (a container or a systemd unit limited to some CPUs), rather than the machine's cores.
#pragma once

#include <string>
#include <string_view>

namespace mailstore {

// The CPUs in the calling thread's affinity mask (sched_getaffinity); 0 when it cannot be told.
unsigned AffinityCpus();

// The CPUs a cgroup v2 cpu.max text allows: "QUOTA PERIOD" gives QUOTA / PERIOD rounded up (a share of a
// CPU still needs one), "max PERIOD" (no limit) and text that is not of that form give 0.
unsigned CpusOfCpuMax(std::string_view text);

// Where the process's cgroup v2 group lies: the directory of its cpu.max, and the directory of the
// hierarchy's mount point (the last ancestor to look at).
struct CgroupPlace {
    std::string mountPoint; // empty when no cgroup2 file system is mounted
    std::string group;      // mountPoint and the group's path below it
};

// The place from the texts of /proc/self/mountinfo and /proc/self/cgroup: the "0::PATH" line names the
// group, relative to the root of the cgroup2 mount (which a container may mount at its own group).
// An empty mountPoint when either text does not tell.
CgroupPlace CgroupPlaceOf(std::string_view mountinfo, std::string_view procCgroup);

// The tightest CPU limit of the cpu.max files from `place.group` up to `place.mountPoint` (a parent's
// quota bounds its children); 0 when none limits or none can be read.
unsigned CgroupQuotaCpus(const CgroupPlace& place);

// The CPUs this process may use now: those of its affinity mask, no more than its cgroup's quota
// allows; at least 1. A few small reads of /proc and /sys; any thread.
unsigned UsableCpus();

} // namespace mailstore
