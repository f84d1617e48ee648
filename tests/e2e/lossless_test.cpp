// Lossless runs: a parent that falls behind slows the root down instead of losing its
// output, and the run still stops, tears down and ends while the output waits.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace {

using e2e::Budgets;
using e2e::GuardianChannel;
using e2e::Supervisor;
using e2e::sh;

std::string randomBytes(std::size_t size) {
    std::mt19937_64 generator(0x5eed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word = generator();
        std::memcpy(&bytes[i], &word, 8);
    }
    return bytes;
}

std::string writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// How far a process has read the file open on descriptor fd; -1 once it is gone.
long long readPosition(int pid, int fd) {
    std::string info = e2e::fileText("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    auto at = info.find("pos:");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + 4));
}

std::size_t decodedSize(const std::vector<std::string>& lines) { return e2e::decodedOutput(lines, "stdout").size(); }

// 64 MiB of random bytes through a parent that reads a line now and then for its first
// seconds, then promptly: every byte arrives in order, nothing is counted as dropped, and
// while the parent lagged the root was held close behind it rather than running ahead.
TEST(Lossless, EveryByteArrivesAndTheRootFollowsASlowParent) {
    Supervisor owner;
    const std::string input = randomBytes(64u << 20);
    const std::string path = writeFile(owner.dir() + "/input", input);
    owner.start({"--lossless", "--startup-ms", "5000", "--grace-ms", "300", "--confirm-ms", "10000", "--", "/bin/cat",
                 path});
    int root = static_cast<int>(e2e::number(owner.events().waitFor("started"), "pid"));
    owner.send("ready");
    auto slowUntil = e2e::Clock::now() + std::chrono::seconds(2);
    while (e2e::Clock::now() < slowUntil) {
        owner.events().next();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long long position = readPosition(root, 3);
    std::size_t delivered = decodedSize(owner.events().lines());
    // What the root may have written beyond what the parent took: the queue, two pipes and
    // the root's own buffer, far less than the file.
    EXPECT_GE(position, 0) << "the root finished while the parent was still reading slowly";
    EXPECT_LT(static_cast<std::size_t>(position), delivered + (16u << 20));
    EXPECT_EQ(owner.finish(std::chrono::seconds(90)), 0);
    const auto& lines = owner.events().lines();
    EXPECT_TRUE(e2e::decodedOutput(lines, "stdout") == input) << "delivered " << decodedSize(lines) << " bytes";
    std::size_t largest = 0;
    for (const auto& line : lines)
        if (auto data = e2e::outputData(line, "stdout")) largest = std::max(largest, data->size());
    EXPECT_EQ(largest, 8192u) << "an output line carries at most 8192 bytes, and a busy stream fills them";
    EXPECT_TRUE(e2e::shapedAll(e2e::reportLines(lines), {e2e::started, e2e::ready, e2e::rootExit(0),
                                                         e2e::stopping("root_exit"), e2e::reaped("root_exit")}));
}

// The parent stops reading and asks for the stop: the teardown goes on while the output is
// held, the root is gone before the parent reads again, and then the run ends as usual.
TEST(Lossless, TerminateWhileTheParentIsNotReadingStillTearsDown) {
    Supervisor owner;
    owner.start({"--lossless", "--startup-ms", "5000", "--grace-ms", "300", "--confirm-ms", "10000", "--", "/bin/sh",
                 "-c", "trap '' TERM; exec cat /dev/zero"});
    int root = static_cast<int>(e2e::number(owner.events().waitFor("started"), "pid"));
    owner.send("ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    owner.send("terminate");
    EXPECT_TRUE(fixtures::eventually([&] { return ::kill(root, 0) != 0; }, e2e::patience))
        << "the root was not reaped while its output was held";
    EXPECT_EQ(owner.finish(), 0);
    auto report = e2e::reportLines(owner.events().lines());
    EXPECT_TRUE(e2e::shapedAll(report, {e2e::started, e2e::ready, e2e::stopping("terminate"), e2e::rootExit(137),
                                        e2e::reaped("terminate")}));
}

// A terminal is held like a pipe: every line of a root that writes while its parent pauses.
TEST(Lossless, AnOwnersTerminalIsHeldToo) {
    Supervisor owner;
    owner.start({"--lossless", "--pty", "--cols", "80", "--rows", "24", "--startup-ms", "5000", "--grace-ms", "300",
                 "--confirm-ms", "10000", "--", "/usr/bin/seq", "1", "200000"});
    owner.events().waitFor("started");
    owner.send("ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(owner.finish(), 0);
    std::string out = e2e::decodedOutput(owner.events().lines(), "stdout");
    EXPECT_NE(out.find("\r\n199999\r\n200000\r\n"), std::string::npos) << out.size() << " bytes";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200000);
    EXPECT_EQ(e2e::joined(owner.events().lines()).find("log_dropped"), std::string::npos);
}

// A command guardian whose parent pauses for a while neither overflows nor loses anything.
TEST(Lossless, GuardianWhoseParentPausesDoesNotOverflow) {
    Supervisor owner;
    GuardianChannel guardian{owner.dir(), "guardian"};
    std::vector<std::string> args = e2e::guardianArgs("--command-guardian", {"--lossless"},
                                                      sh("head -c 4000000 /dev/zero; echo end-of-output"));
    e2e::startReady(owner, sh(guardian.launchThrough(args, "sleep 1.5; cat")));
    auto& events = guardian.events();
    EXPECT_FALSE(events.waitFor("reaped").empty());
    EXPECT_TRUE(e2e::shapedAll(e2e::without(e2e::reportLines(events.lines()), "stream_end"),
                               {e2e::started, e2e::rootExit(0), e2e::stopping("root_exit"), e2e::reaped("root_exit")}))
        << e2e::joined(e2e::reportLines(events.lines()));
    EXPECT_EQ(e2e::decodedOutput(events.lines(), "stdout"), std::string(4000000, '\0') + "end-of-output\n");
    EXPECT_EQ(owner.finish(), 0);
    EXPECT_EQ(guardian.errors(), "");
}

}  // namespace
