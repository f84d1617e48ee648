// The stop signal: whatever stops the run, the root and every process it left behind hear
// the chosen signal first, once, and a run whose members end on it ends at once instead of
// after the grace.
#include <signal.h>

#include <functional>
#include <string>

#include "e2e/harness.h"

namespace {

using e2e::Supervisor;

// (A shell ignores SIGINT and SIGQUIT in what it starts in the background, so they cannot be
// trapped there.) The root and a daemon it starts in a session of their own each leave a marker from their
// handler and exit; the root writes "up" once the daemon is in place, and stays unless told.
std::string family(const std::string& dir, const std::string& signal, bool rootStays) {
    std::string d = e2e::quoted(dir);
    std::string daemon = "trap 'echo " + signal + " >" + d + "/daemon-told; exit 0' " + signal + "; : >" + d +
                         "/daemon-up; while :; do sleep 0.05; done";
    std::string root = "trap 'echo " + signal + " >" + d + "/root-told; exit 3' " + signal + "; setsid sh -c " +
                       e2e::quoted(daemon) + " & while [ ! -e " + d + "/daemon-up ]; do sleep 0.02; done; echo up; " +
                       (rootStays ? "while :; do sleep 0.05; done" : "exit 0");
    return root;
}

struct StopCase {
    std::string name;
    std::string signal;  // the --stop-signal value, and what the handlers trap
    bool rootStays;      // false: the root ends by itself and only the daemon is left
    std::function<void(Supervisor&)> stop;
    std::string reason;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopSignal : public ::testing::TestWithParam<StopCase> {};

// The grace is far longer than the test's patience: only the signal can end these runs in time.
TEST_P(StopSignal, ReachesTheRootAndItsDaemonForEveryStopReason) {
    const StopCase& c = GetParam();
    Supervisor owner;
    // A start-up deadline has to come before the test loses patience, yet after the daemon is in place.
    std::string startup = c.reason == "startup_deadline" ? "2000" : "5000";
    owner.start({"--stop-signal", c.signal, "--startup-ms", startup, "--grace-ms", "60000", "--confirm-ms", "5000", "--",
                 "/bin/sh", "-c", family(owner.dir(), c.signal.substr(3), c.rootStays)});
    owner.events().waitFor("started");
    if (c.reason != "startup_deadline") {
        owner.send("ready");
        owner.events().waitFor("ready");
    }
    ASSERT_TRUE(owner.events().waitForOutput("up\n"));
    c.stop(owner);
    EXPECT_EQ(owner.finish(), 0);
    auto report = e2e::reportLines(owner.events().lines());
    EXPECT_NE(e2e::joined(report).find(e2e::stopping(c.reason)), std::string::npos) << e2e::joined(report);
    EXPECT_TRUE(e2e::shaped(report.back(), e2e::reaped(c.reason)));
    std::string signal = c.signal.substr(3) + "\n";
    EXPECT_EQ(e2e::fileText(owner.dir() + "/daemon-told"), signal);
    if (c.rootStays) {
        EXPECT_EQ(e2e::fileText(owner.dir() + "/root-told"), signal);
        EXPECT_NE(e2e::joined(report).find(e2e::rootExit(3)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owner, StopSignal,
    ::testing::Values(StopCase{"terminate", "SIGTERM", true, [](Supervisor& s) { s.send("terminate"); }, "terminate"},
                      StopCase{"root_exit", "SIGTERM", false, [](Supervisor&) {}, "root_exit"},
                      StopCase{"owner_eof", "SIGUSR2", true, [](Supervisor& s) { s.closeInput(); }, "owner_eof"},
                      StopCase{"signal", "SIGUSR1", true, [](Supervisor& s) { s.signal(SIGTERM); }, "signal"},
                      StopCase{"startup_deadline", "SIGHUP", true, [](Supervisor&) {}, "startup_deadline"}),
    [](const auto& info) { return info.param.name; });

// A guardian's choice replaces the SIGTERM it sends during the grace.
TEST(StopSignal, AGuardiansChoiceReplacesItsGraceSignal) {
    Supervisor owner;
    e2e::GuardianChannel guardian{owner.dir(), "guardian"};
    std::string told = e2e::quoted(owner.dir() + "/told");
    auto args = e2e::guardianArgs("--command-guardian", {"--stop-signal", "SIGUSR1"},
                                  {"/bin/sh", "-c", "trap 'echo USR1 >" + told + "; exit 5' USR1; echo up; sleep 100 & wait"});
    e2e::startReady(owner, e2e::sh(guardian.launch(args)));
    ASSERT_TRUE(guardian.events().waitForOutput("up\n"));
    guardian.send(e2e::terminateLine);
    EXPECT_FALSE(guardian.events().waitFor("reaped").empty());
    EXPECT_NE(e2e::joined(guardian.events().lines()).find(e2e::rootExit(5)), std::string::npos);
    EXPECT_EQ(e2e::fileText(owner.dir() + "/told"), "USR1\n");
    guardian.closeInput();
    EXPECT_EQ(owner.finish(), 0);
}

// Without the option an owner's root hears only the shutdown line: the run keeps the old design.
TEST(StopSignal, NotGivenAnOwnerSendsNoSignal) {
    Supervisor owner;
    e2e::startReady(owner, {"/bin/sh", "-c", "trap 'echo told >&2' TERM INT HUP; echo up; read line; echo \"read:$line\""},
                    e2e::Budgets{5000, 300, 3000});
    ASSERT_TRUE(owner.events().waitForOutput("up\n"));
    owner.send("terminate");
    EXPECT_EQ(owner.finish(), 0);
    EXPECT_EQ(e2e::decodedOutput(owner.events().lines(), "stdout"), "up\nread:shutdown\n");
    EXPECT_EQ(e2e::decodedOutput(owner.events().lines(), "stderr"), "");
}

}  // namespace
