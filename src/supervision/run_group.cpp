#include "supervision/run_group.h"

#include <string>

namespace {

void reportOomKills(Supervisor& s) {
    uint64_t count = 0;
    if (takeCgroupChanges(s.outer.cgroup, count))
        s.parent().emit("\"event\":\"oom_kill\",\"count\":" + std::to_string(count));
}

}  // namespace

bool groupPopulated(Supervisor& s) { return s.outer.cgroup.used() && !s.outer.cgroup.removed && cgroupPopulated(s.outer.cgroup); }

bool waitForGroup(Supervisor& s, bool warning) {
    // Released guardians live inside the group and prove their own scopes; until they have,
    // the group is not killed and its members are found one by one.
    if (!groupPopulated(s) || !s.registry.empty()) return false;
    if (s.killing) {
        killRunCgroup(s.outer.cgroup);
        return true;
    }
    return !warning;
}

void groupChanged(Supervisor& s) { reportOomKills(s); }

void groupQuiescent(Supervisor& s) {
    RunCgroup& group = s.outer.cgroup;
    if (!group.used()) return;
    reportOomKills(s);
    if (s.options.cgroup.usage) s.usageLine = usageBody(group);
    removeRunCgroup(group);
}

void groupReport(Supervisor& s) {
    if (!s.usageLine.empty()) s.parent().emit(s.usageLine);
}
