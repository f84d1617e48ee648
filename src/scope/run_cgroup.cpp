/*
 * Sets up a cgroup v2 group for the run below this process's own group, through the platform
 * helpers. findParent checks that a hierarchy exists, that this process has a group, and that the
 * group can be written. With limits, the controllers are checked as offered and then enabled in
 * the parent's subtree_control, after this process moves into a leaf unless the parent is the
 * mount root. The run group is then made, its limits written, and it is opened and watched. Later
 * calls read whether it is populated, kill it, take out-of-memory changes, report usage, remove
 * it, and finally leave the leaf.
 */
#include "scope/run_cgroup.h"

#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/sys.h"

namespace {

// Tried in turn when a stale group of a crashed run still holds the first name.
constexpr int nameAttempts = 8;

// A process at the top of the hierarchy reports "/", so the mount itself is the parent; otherwise
// mount "/sys/fs/cgroup" with path "/a.slice/b.scope" gives "/sys/fs/cgroup/a.slice/b.scope".
std::string parentGroup(const std::string& mount, const std::string& path) {
    return path == "/" ? mount : mount + path;
}

// systemd names its units so, and owns a unit's group unless the unit was delegated.
bool undelegatedUnit(const std::string& dir) {
    // Only the last path component is tested, and a name that is nothing but the suffix does not
    // count; any answer from cgroupDelegated other than 1 counts as not delegated.
    std::string name = dir.substr(dir.rfind('/') + 1);
    for (const char* suffix : {".scope", ".service", ".slice"}) {
        std::string end = suffix;
        if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0)
            return platform::cgroupDelegated(dir) != 1;
    }
    return false;
}

// Why no group can be made below this process's own; null when one can.
const char* findParent(std::string& mount, std::string& parent) {
    std::string path;
    // The checks run in order and the first failure is reported; mount is filled before the later
    // checks run.
    if (platform::cgroupHierarchy(mount) < 0) return "no cgroup2 hierarchy";
    if (platform::cgroupOfProcess(path) < 0) return "no cgroup of its own";
    parent = parentGroup(mount, path);
    if (undelegatedUnit(parent)) return "systemd unit not delegated";
    if (platform::cgroupWritable(parent) < 0) return "cgroup not writable";
    return nullptr;
}

[[noreturn]] void unavailable(const std::string& reason) { throw std::runtime_error("cgroup unavailable: " + reason); }

// Makes parent/prefix-PID (or a numbered variant); empty on failure, errno set.
std::string makeGroup(const std::string& parent, const std::string& prefix) {
    // With parent P, prefix "solkari-run-" and pid 4242, the names tried are P/solkari-run-4242,
    // then P/solkari-run-4242-1 up to -7. Only EEXIST moves on to the next name, and after eight
    // taken names errno is left at EEXIST.
    std::string base = parent + "/" + prefix + std::to_string(::getpid());
    for (int attempt = 0; attempt < nameAttempts; ++attempt) {
        std::string dir = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (platform::cgroupMake(dir) == 0) return dir;
        if (errno != EEXIST) return "";
    }
    return "";
}

// controller must appear in the offered list, option names the flag in the error, and wanted is
// set when that option is nonzero.
struct Limit {
    const char* controller;
    const char* option;
    bool wanted;
};

std::vector<Limit> limits(const CgroupOptions& o) {
    return {{"memory", "--memory-max", o.memoryMax != 0},
            {"pids", "--tasks-max", o.tasksMax != 0},
            {"cpu", "--cpu-max", o.cpuMax != 0}};
}

// Whole words are compared, so "cpu" is not found inside "cpuset".
bool listed(const std::string& words, const std::string& word) {
    std::istringstream in(words);
    for (std::string each; in >> each;)
        if (each == word) return true;
    return false;
}

// Every controller a limit needs must be offered to this process's group.
void checkControllers(const CgroupOptions& o, const std::string& parent) {
    std::string offered;
    // The check comes before anything is changed, so a missing controller fails before this
    // process moves into a leaf.
    if (platform::cgroupRead(parent, "cgroup.controllers", offered) < 0) fail("cgroup controllers");
    for (const Limit& limit : limits(o))
        if (limit.wanted && !listed(offered, limit.controller))
            throw std::runtime_error(std::string(limit.controller) + " controller unavailable for " + limit.option);
}

// A group that hands controllers to its children may hold no process of its own (the top of
// the hierarchy excepted), so this process moves into a leaf first; what fails is undone.
void enableControllers(const CgroupOptions& o, RunCgroup& cgroup, bool top) {
    platform::CgroupLayout& layout = cgroup.layout;
    std::string enabled;
    if (platform::cgroupRead(layout.parent, "cgroup.subtree_control", enabled) < 0) fail("cgroup controllers");
    std::string wanted;
    for (const Limit& limit : limits(o)) {
        // Controllers already enabled are left out, so layout.controllers ends up holding just the
        // ones this call added.
        if (!limit.wanted || listed(enabled, limit.controller)) continue;
        if (!wanted.empty()) wanted += ' ';
        wanted += limit.controller;
    }
    if (wanted.empty()) return;
    if (!top) {
        layout.leaf = makeGroup(layout.parent, "solkari-owner-");
        if (layout.leaf.empty()) fail("cgroup unavailable: supervisor leaf");
        // When admission fails, the empty leaf is removed and errno is put back, so fail reports
        // the admission's error and not that of rmdir.
        if (platform::cgroupAdmit(layout.leaf, ::getpid()) < 0) {
            int error = errno;
            ::rmdir(layout.leaf.c_str());
            layout.leaf.clear();
            errno = error;
            fail("cgroup unavailable: supervisor leaf");
        }
    }
    std::string enable;
    std::istringstream names(wanted);
    // With wanted "memory cpu" this writes "+memory +cpu".
    for (std::string name; names >> name;) enable += (enable.empty() ? "+" : " +") + name;
    if (platform::cgroupWrite(layout.parent, "cgroup.subtree_control", enable) < 0) {
        int error = errno;
        // This process leaves the leaf again before the leaf is forgotten, with errno kept from
        // the failed write.
        platform::cgroupLeaveLeaf(layout);
        layout.leaf.clear();
        errno = error;
        fail("cgroup controllers not enabled");
    }
    layout.controllers = wanted;
}

void setLimit(const RunCgroup& cgroup, const char* file, const std::string& value) {
    if (platform::cgroupWrite(cgroup.layout.run, file, value) < 0) fail("cgroup limit");
}

// With cpuMax 50 the cpu.max line is "50000 100000": 50 ms in every 100 ms period. A zero option
// writes nothing, leaving that file as the kernel set it.
void applyLimits(const CgroupOptions& o, const RunCgroup& cgroup) {
    if (o.memoryMax != 0) setLimit(cgroup, "memory.max", std::to_string(o.memoryMax));
    if (o.tasksMax != 0) setLimit(cgroup, "pids.max", std::to_string(o.tasksMax));
    // A share of one processor per period of 100 ms.
    if (o.cpuMax != 0) setLimit(cgroup, "cpu.max", std::to_string(static_cast<uint64_t>(o.cpuMax) * 1000) + " 100000");
}

void openRunGroup(RunCgroup& cgroup) {
    const std::string& run = cgroup.layout.run;
    cgroup.dirFd = platform::cgroupOpen(run);
    if (cgroup.dirFd < 0) fail("cgroup open");
    // cgroup.events goes first, since cgroupPopulated reads the watch's first file.
    std::vector<std::string> watched{"cgroup.events"};
    if (cgroup.watchMemory) watched.push_back("memory.events");
    if (platform::cgroupWatch(run, watched, cgroup.watch) < 0) fail("cgroup watch");
}

void closeDescriptors(RunCgroup& cgroup) {
    if (cgroup.dirFd >= 0) ::close(cgroup.dirFd);
    platform::cgroupUnwatch(cgroup.watch);
    // dirFd is reset so that the second caller, removeRunCgroup and then leaveRunCgroup, does not
    // close it again.
    cgroup.dirFd = -1;
}

}  // namespace

void prepareRunCgroup(const CgroupOptions& o, RunCgroup& cgroup) {
    // Off leaves the layout untouched, so used() stays false.
    if (o.mode == CgroupMode::off) return;
    bool required = o.required();
    std::string mount, parent;
    if (const char* reason = findParent(mount, parent)) {
        if (required) unavailable(reason);
        return;
    }
    cgroup.layout.parent = parent;
    if (o.limited()) {
        checkControllers(o, parent);
        // Controllers are enabled before the run group is made, so the new group can take the
        // limits written below.
        enableControllers(o, cgroup, parent == mount);
    }
    cgroup.layout.run = makeGroup(parent, "solkari-run-");
    if (cgroup.layout.run.empty()) {
        if (required) fail("cgroup unavailable: run cgroup");
        // The whole layout is reset, so used() is false and the run falls back to the process
        // tree.
        cgroup.layout = platform::CgroupLayout{};
        return;
    }
    // memory.events is watched, and oom kills reported, only when a memory limit is set.
    cgroup.watchMemory = o.memoryMax != 0;
    applyLimits(o, cgroup);
    openRunGroup(cgroup);
}

bool cgroupPopulated(const RunCgroup& cgroup) {
    // The watch holds cgroup.events open (its first file): no path to look up each time.
    const platform::CgroupWatch& watch = cgroup.watch;
    // Without a watch the state is read by path instead.
    int populated = watch.files.empty() ? platform::cgroupPopulated(cgroup.layout.run)
                                        : platform::cgroupPopulatedFrom(watch.files.front());
    if (populated < 0) fail("cgroup events");
    return populated == 1;
}

void killRunCgroup(const RunCgroup& cgroup) {
    if (platform::cgroupKill(cgroup.layout.run) < 0) fail("cgroup kill");
}

bool takeCgroupChanges(RunCgroup& cgroup, uint64_t& count) {
    // Draining comes first so that the watch descriptor stops reading as readable. With oomKills 2
    // and a read of 3 this returns true with count 3; a second read of 3 returns false, and a
    // failed read counts as no change.
    platform::cgroupWatchDrain(cgroup.watch);
    if (!cgroup.watchMemory) return false;
    uint64_t kills = 0;
    if (platform::cgroupValue(cgroup.layout.run, "memory.events", "oom_kill", kills) < 0 || kills <= cgroup.oomKills)
        return false;
    cgroup.oomKills = kills;
    count = kills;
    return true;
}

std::string usageBody(const RunCgroup& cgroup) {
    const std::string& run = cgroup.layout.run;
    // Each counter is added only when its file can be read, so a missing controller just leaves
    // its field out, for example "\"event\":\"usage\",\"cpu_usec\":1200".
    std::string body = "\"event\":\"usage\"";
    uint64_t value = 0;
    if (platform::cgroupValue(run, "cpu.stat", "usage_usec", value) == 0) body += ",\"cpu_usec\":" + std::to_string(value);
    if (platform::cgroupValue(run, "memory.peak", nullptr, value) == 0) body += ",\"memory_peak\":" + std::to_string(value);
    if (platform::cgroupValue(run, "pids.peak", nullptr, value) == 0) body += ",\"tasks_peak\":" + std::to_string(value);
    return body;
}

void removeRunCgroup(RunCgroup& cgroup) {
    closeDescriptors(cgroup);
    // The descriptors are closed on every call; removed is set only after a successful removal, so
    // a failed one can be tried again and a finished one is not repeated.
    if (!cgroup.used() || cgroup.removed) return;
    if (platform::cgroupRemove(cgroup.layout.run) < 0) fail("cgroup remove");
    cgroup.removed = true;
}

void leaveRunCgroup(RunCgroup& cgroup) {
    closeDescriptors(cgroup);
    platform::cgroupLeaveLeaf(cgroup.layout);
}
