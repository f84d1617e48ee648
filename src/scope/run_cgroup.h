// The run's control group: a group of its own, made below the supervisor's own group where
// the system lets it, in which the root starts and which the kernel can kill and prove empty
// as a whole, whatever sessions and groups its processes moved to. Where none can be made the
// run falls back to the process tree (auto), or is refused (require, limits, usage).
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "protocol/cgroup_options.h"

struct RunCgroup {
    platform::CgroupLayout layout;  // layout.run is empty when the run has no group
    int dirFd = -1;                 // the run's group, open, for starting the root inside it
    platform::CgroupWatch watch;    // readable whenever cgroup.events or memory.events changes
    bool watchMemory = false;       // oom kills are reported
    uint64_t oomKills = 0;          // as last reported
    bool removed = false;

    bool used() const { return !layout.run.empty(); }
};

// Makes the run's group as the options ask, below the group this process is in. With limits
// this process first moves itself into a leaf of its own, because a group that hands
// controllers to its children may hold no process itself. Throws "cgroup unavailable: ..."
// where require (or a limit, or usage) finds no group can be made, and "... controller
// unavailable for --..." where a limit's controller is not offered.
void prepareRunCgroup(const CgroupOptions& options, RunCgroup& cgroup);

// Whether a live process is still in the run's group; throws "cgroup events".
bool cgroupPopulated(const RunCgroup& cgroup);

// Kills everything in the run's group at once; throws "cgroup kill".
void killRunCgroup(const RunCgroup& cgroup);

// Takes the changes the watch descriptor announced; true when the out-of-memory kill count
// grew, with count the new total.
bool takeCgroupChanges(RunCgroup& cgroup, uint64_t& count);

// The body of the usage line: what the kernel counted for the run's group.
std::string usageBody(const RunCgroup& cgroup);

// Removes the run's group once it is empty, and closes its descriptors; throws "cgroup remove".
void removeRunCgroup(RunCgroup& cgroup);

// At the very end: gives back the group this process was started in, where it left it.
void leaveRunCgroup(RunCgroup& cgroup);
