// A run's control group: the root starts inside a group of its own, the group is killed and
// proven empty by the kernel, removed before reaped, and killed by the sentinel when the
// supervisor itself is SIGKILLed; --cgroup off keeps the process tree alone; require and the
// limits are refused where no group (or no controller) can be had. These need a writable
// cgroup2 hierarchy (root on this machine); where there is none they are skipped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using e2e::Budgets;
using e2e::Supervisor;
using e2e::ready;
using e2e::reaped;
using e2e::rootExit;
using e2e::sh;
using e2e::shaped;
using e2e::shapedAll;
using e2e::started;
using e2e::stopping;

// The cgroup2 mount point, or "" when there is none.
std::string hierarchy() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        return point;
    }
    return "";
}

// This process's group, as /proc/self/cgroup names it ("0::" line).
std::string ownGroup(const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/cgroup");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return "";
}

std::string directoryOf(const std::string& group) { return hierarchy() + (group == "/" ? "" : group); }

bool groupsWritable() {
    std::string mount = hierarchy();
    return !mount.empty() && ::access(directoryOf(ownGroup()).c_str(), W_OK) == 0 && ::geteuid() == 0;
}

#define REQUIRE_GROUPS() \
    if (!groupsWritable()) GTEST_SKIP() << "no writable cgroup2 hierarchy"

// The group a run's root is in, printed by the root as "group=PATH".
std::string printedGroup(e2e::LineStream& events) {
    if (!events.waitForOutput("group=") || !events.waitForOutput("\n")) return "";
    std::string out = e2e::decodedOutput(events.lines(), "stdout");
    auto at = out.find("group=") + 6;
    return out.substr(at, out.find('\n', at) - at);
}

const std::string printGroup = "echo group=$(sed -n 's/^0:://p' /proc/self/cgroup); ";

using e2e::withOwnerOptions;

void startAndConfirm(Supervisor& owner, const std::vector<std::string>& args) {
    owner.start(args);
    EXPECT_TRUE(shaped(owner.events().waitFor("started"), started));
    owner.send("ready");
    EXPECT_EQ(owner.events().waitFor("ready"), ready);
}

// The run's group is named for the supervisor, below the group the supervisor was started in.
std::string expectedRunGroup(int owner) {
    std::string parent = ownGroup();
    return (parent == "/" ? "" : parent) + "/solkari-run-" + std::to_string(owner);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The root's group is the run's own; everything the root left in it, in whatever session,
// dies by the group's kill, and the group is gone by the time reaped comes.
TEST(RunCgroup, RootStartsInItAndEscapeesDieWithIt) {
    REQUIRE_GROUPS();
    Supervisor owner;
    std::string script = printGroup +
                         "(setsid sh -c 'sleep 1000 & sleep 1000 & exec sleep 1000' </dev/null >/dev/null 2>&1 &); "
                         "perl -e 'setpgrp(0, 0); exec @ARGV' sleep 1000 </dev/null >/dev/null 2>&1 & "
                         "echo up; read line; exit 0";
    startAndConfirm(owner, withOwnerOptions({}, sh(script)));
    std::string group = printedGroup(owner.events());
    EXPECT_EQ(group, expectedRunGroup(owner.pid()));
    ASSERT_TRUE(owner.events().waitForOutput("up\n"));
    EXPECT_TRUE(exists(directoryOf(group)));
    owner.send("terminate");
    EXPECT_EQ(owner.finish(), 0);
    EXPECT_TRUE(shapedAll(e2e::reportLines(owner.events().lines()),
                          {started, ready, stopping("terminate"), rootExit(0), reaped("terminate")}));
    EXPECT_FALSE(exists(directoryOf(group))) << "the run's group outlived reaped";
    EXPECT_EQ(owner.errors(), "");
}

// Processes that keep forking while the kill comes: the group's kill takes them all at once,
// and reaped waits until the group reports itself empty.
TEST(RunCgroup, ForkStormEndsByTheGroupsKill) {
    REQUIRE_GROUPS();
    Supervisor owner;
    std::string storm =
        "$SIG{TERM} = 'IGNORE'; $| = 1; for my $k (1..4) { next if fork; "
        "for (1..100) { my $p = fork; if (defined $p && !$p) { sleep 1000; exit 0 } select(undef, undef, undef, 0.01) } "
        "sleep 1000; exit 0 } print \"storm\\n\"; my $line = <STDIN>; exit 0";
    Budgets b;
    b.graceMs = 200;
    startAndConfirm(owner, withOwnerOptions({}, sh(printGroup + "exec perl -e " + e2e::quoted(storm)), b));
    std::string group = printedGroup(owner.events());
    ASSERT_TRUE(owner.events().waitForOutput("storm\n"));
    owner.send("terminate");
    EXPECT_EQ(owner.finish(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(shapedAll(e2e::reportLines(owner.events().lines()),
                          {started, ready, stopping("terminate"), rootExit(0), reaped("terminate")}));
    EXPECT_FALSE(exists(directoryOf(group)));
    EXPECT_EQ(owner.errors(), "");
}

// The supervisor SIGKILLed: its sentinel kills the run's group, daemons that left the session
// included, and removes the group (the harness fails the test if a process of the run is alive
// two seconds later).
TEST(RunCgroup, SentinelKillsTheGroupOfAKilledSupervisor) {
    REQUIRE_GROUPS();
    Supervisor owner;
    std::string script = printGroup + "(setsid sh -c 'sleep 1000 & exec sleep 1000' </dev/null >/dev/null 2>&1 &); "
                                      "echo up; exec sleep 1000";
    startAndConfirm(owner, withOwnerOptions({}, sh(script)));
    std::string group = printedGroup(owner.events());
    ASSERT_TRUE(owner.events().waitForOutput("up\n"));
    owner.signal(SIGKILL);
    EXPECT_EQ(owner.finish(), 128 + SIGKILL);
    owner.checkLeftovers();
    EXPECT_TRUE(fixtures::eventually([&] { return !exists(directoryOf(group)); }, std::chrono::milliseconds(2000)))
        << "the run's group outlived the sentinel";
}

// Off: the root stays in the supervisor's own group, as before groups were used.
TEST(RunCgroup, OffKeepsTheSupervisorsGroup) {
    REQUIRE_GROUPS();
    Supervisor owner;
    startAndConfirm(owner, withOwnerOptions({"--cgroup", "off"}, sh(printGroup + "read line")));
    EXPECT_EQ(printedGroup(owner.events()), ownGroup());
    owner.send("terminate");
    EXPECT_EQ(owner.finish(), 0);
    EXPECT_TRUE(shapedAll(e2e::reportLines(owner.events().lines()),
                          {started, ready, stopping("terminate"), rootExit(0), reaped("terminate")}));
}

// Usage: the line comes just before reaped, with what the kernel counted for the group.
TEST(RunCgroup, UsageComesBeforeReaped) {
    REQUIRE_GROUPS();
    Supervisor owner;
    startAndConfirm(owner, withOwnerOptions({"--usage"}, sh("read line")));
    owner.send("terminate");
    EXPECT_EQ(owner.finish(), 0);
    auto lines = e2e::reportLines(owner.events().lines());
    ASSERT_EQ(lines.size(), 6u) << e2e::joined(lines);
    EXPECT_TRUE(shapedAll({lines[0], lines[1], lines[2], lines[3], lines[5]},
                          {started, ready, stopping("terminate"), rootExit(0), reaped("terminate")}));
    EXPECT_EQ(lines[4].rfind(R"({"version":1,"event":"usage","cpu_usec":)", 0), 0u) << lines[4];
}

// A nested guardian makes its group inside the group it was started in, the owner's run group.
TEST(RunCgroup, NestedGuardiansGroupIsInsideItsOwners) {
    REQUIRE_GROUPS();
    Supervisor owner;
    e2e::GuardianChannel guardian{owner.dir(), "guardian"};
    e2e::startReady(owner, sh(printGroup + guardian.launch(e2e::guardianArgs("--command-guardian", {}, sh(printGroup + "exit 0")))));
    std::string outer = printedGroup(owner.events());
    std::string inner = printedGroup(guardian.events());
    EXPECT_EQ(inner.rfind(outer + "/solkari-run-", 0), 0u) << inner << " is not inside " << outer;
    EXPECT_TRUE(shaped(guardian.events().waitFor("reaped"), reaped("root_exit")));
    EXPECT_EQ(owner.finish(), 0);
}

// Where no group can be made or no controller is offered, require, the limits and usage are
// refused at start with one line; auto goes on without a group.
struct Refusal {
    std::string name;
    std::vector<std::string> options;
    bool unprivileged;
    std::string message;  // "" : not refused
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, RefusedAtStartWithTheirMessage) {
    REQUIRE_GROUPS();
    const Refusal& c = GetParam();
    std::ifstream offered(directoryOf(ownGroup()) + "/cgroup.controllers");
    for (std::string controller; !c.unprivileged && offered >> controller;)
        if (controller == c.name.substr(0, c.name.find('_'))) GTEST_SKIP() << "this machine offers the controller";
    Supervisor owner;
    ::chmod(owner.dir().c_str(), 0777);
    if (c.unprivileged) owner.launchThrough({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    owner.start(withOwnerOptions(c.options, sh(printGroup + "read line")));
    if (c.message.empty()) {
        owner.send("ready");
        owner.send("terminate");
        EXPECT_EQ(owner.finish(), 0);
        EXPECT_EQ(printedGroup(owner.events()), ownGroup()) << "auto fell back to the supervisor's group";
        return;
    }
    EXPECT_EQ(owner.finish(), 1);
    EXPECT_TRUE(owner.events().lines().empty()) << e2e::joined(owner.events().lines());
    EXPECT_EQ(owner.errors(), "owner error: " + c.message + "\n");
}

const char* const notWritable = "cgroup unavailable: cgroup not writable";

INSTANTIATE_TEST_SUITE_P(
    Owner, Refusals,
    ::testing::Values(Refusal{"unprivileged_require", {"--cgroup", "require"}, true, notWritable},
                      Refusal{"unprivileged_memory", {"--memory-max", "67108864"}, true, notWritable},
                      Refusal{"unprivileged_tasks", {"--tasks-max", "20"}, true, notWritable},
                      Refusal{"unprivileged_cpu", {"--cpu-max", "20"}, true, notWritable},
                      Refusal{"unprivileged_usage", {"--usage"}, true, notWritable},
                      Refusal{"unprivileged_auto", {"--cgroup", "auto"}, true, ""},
                      Refusal{"memory_controller", {"--memory-max", "67108864"}, false,
                              "memory controller unavailable for --memory-max"},
                      Refusal{"pids_controller", {"--tasks-max", "20"}, false, "pids controller unavailable for --tasks-max"},
                      Refusal{"cpu_controller", {"--cpu-max", "20"}, false, "cpu controller unavailable for --cpu-max"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
