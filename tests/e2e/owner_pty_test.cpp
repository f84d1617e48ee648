// An owner's root on a terminal of its own: its controlling terminal and foreground group,
// input, size changes and Ctrl-C through the parent's JSON lines, a hang-up at the stop, and
// every byte it wrote delivered before the end.
#include <string>

#include "e2e/harness.h"

namespace {

using e2e::Supervisor;
using e2e::writeLine;

std::vector<std::string> ptyArgs(const std::vector<std::string>& command, int graceMs = 300) {
    std::vector<std::string> args{"--pty", "--cols", "80", "--rows", "24"};
    for (auto& word : e2e::ownerArgs(command, e2e::Budgets{5000, graceMs, 3000})) args.push_back(word);
    return args;
}

std::string screen(Supervisor& owner) { return e2e::decodedOutput(owner.events().lines(), "stdout"); }

// A JSON resize as a parent writes it, with numbers.
std::string resize(int cols, int rows) {
    return "{\"version\":1,\"event\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
}

TEST(OwnerPty, TheRootOwnsATerminalAndSeesItsSizeChange) {
    Supervisor owner;
    owner.start(ptyArgs({"/bin/sh", "-c",
                         "tty; stty size; [ \"$(ps -o tpgid= -p $$)\" -eq $$ ] && echo foreground; read go; stty size"}));
    owner.events().waitFor("started");
    owner.send("ready");
    ASSERT_TRUE(owner.events().waitForOutput("foreground"));
    owner.send(resize(100, 30));
    owner.send(writeLine("0", "go\n"));
    EXPECT_EQ(owner.finish(), 0);
    std::string out = screen(owner);
    EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
    EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
    auto report = e2e::reportLines(owner.events().lines());
    EXPECT_TRUE(e2e::shapedAll(report, {e2e::started, e2e::ready, e2e::rootExit(0), e2e::stopping("root_exit"),
                                        e2e::reaped("root_exit")}));
}

// An interactive shell: a line typed runs, Ctrl-C interrupts the foreground job and the
// shell lives on, and a terminate hangs the terminal up on it.
TEST(OwnerPty, CtrlCInterruptsTheForegroundJobAndTerminateHangsUp) {
    Supervisor owner;
    owner.start(ptyArgs({"/bin/bash", "--norc", "--noprofile", "-i"}, 20000));
    owner.events().waitFor("started");
    owner.send("ready");
    owner.send(writeLine("0", "echo typed-$((6*7))\n"));
    ASSERT_TRUE(owner.events().waitForOutput("typed-42"));
    owner.send(writeLine("0", "sleep 100\n"));
    // The sleep runs when the shell reads the line; wait until it is the foreground job.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    owner.send(writeLine("0", "\x03"));
    owner.send(writeLine("0", "echo after-sleep-$?\n"));
    ASSERT_TRUE(owner.events().waitForOutput("after-sleep-130"));
    owner.send("terminate");
    // The grace is longer than the test's patience: the hang-up alone ends the shell.
    EXPECT_EQ(owner.finish(), 0);
    auto report = e2e::reportLines(owner.events().lines());
    EXPECT_TRUE(e2e::shapedAll(report, {e2e::started, e2e::ready, e2e::stopping("terminate"), e2e::rootExit(129),
                                        e2e::reaped("terminate")}))
        << e2e::joined(report);
}

// What the root wrote just before it ended is all delivered.
TEST(OwnerPty, TheTerminalIsDrainedAtTheEnd) {
    Supervisor owner;
    owner.start(ptyArgs({"/bin/sh", "-c", "i=0; while [ $i -lt 2000 ]; do echo line-$i; i=$((i+1)); done; echo last"}));
    owner.events().waitFor("started");
    owner.send("ready");
    EXPECT_EQ(owner.finish(), 0);
    std::string out = screen(owner);
    EXPECT_NE(out.find("line-0\r\nline-1\r\n"), std::string::npos);
    EXPECT_NE(out.find("line-1999\r\nlast\r\n"), std::string::npos) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

// Lines the terminal dialect cannot take stop the run as an unknown word does.
TEST(OwnerPty, AMalformedOrUnknownJsonLineIsAControlProtocolStop) {
    const std::string lines[] = {
        "{\"version\":1,\"event\":\"write\",\"fd\":0,\"data\":\"not base64!\"}",
        "{\"version\":1,\"event\":\"write\",\"fd\":1,\"data\":\"eA==\"}",
        "{\"version\":1,\"event\":\"end\",\"fd\":0}",
        "{\"version\":1,\"event\":\"signal\",\"signal\":\"SIGINT\"}",
        "{\"version\":1,\"event\":\"resize\",\"cols\":0,\"rows\":24}",
        "{\"version\":1,\"event\":\"resize\",\"cols\":65536,\"rows\":24}",
        "{\"version\":2,\"event\":\"terminate\"}",
        "{\"version\":1,\"event\":\"terminate\"",
        "{nonsense",
    };
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        Supervisor owner;
        owner.start(ptyArgs({"/bin/sh", "-c", "read never"}));
        owner.events().waitFor("started");
        owner.send("ready");
        owner.events().waitFor("ready");
        owner.send(line);
        EXPECT_EQ(owner.finish(), 1);
        auto report = e2e::reportLines(owner.events().lines());
        EXPECT_NE(e2e::joined(report).find(e2e::stopping("control_protocol")), std::string::npos) << e2e::joined(report);
        EXPECT_NE(e2e::joined(report).find("\"stage\":\"control_protocol\""), std::string::npos);
    }
}

}  // namespace
