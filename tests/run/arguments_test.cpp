// The runner's command line: durations, stop signals, the terminal choice, and where the
// command starts.
#include "run/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Puts the program name first, as main receives it, so argc counts it: {"cmd"} gives argc 2. The
// words are taken by value, so the pointers stay valid while arguments runs.
Arguments parsed(std::vector<std::string> words) {
    words.insert(words.begin(), "solkari-run");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    return arguments(static_cast<int>(argv.size()), argv.data());
}

// A bare number is seconds, and s, m, h or d scales it to milliseconds. "0.0001" gives 1, so a
// tiny positive duration still counts. Zero, signs, exponents, spaces, a lone dot and other units
// such as "ms" are refused.
TEST(RunnerArguments, DurationsAsTimeoutTakesThem) {
    const std::pair<const char*, long long> valid[] = {
        {"10", 10000}, {"1.5s", 1500}, {"2m", 120000}, {"1h", 3600000}, {"1d", 86400000},
        {"0.0001", 1}, {".5", 500},    {"3.", 3000},
    };
    // Streaming the text names the failing input in the message.
    for (const auto& [text, ms] : valid) EXPECT_EQ(durationMs(text), ms) << text;
    for (const char* text : {"", "0", "0s", "s", "-1", "1.2.3", "5x", "1ms", " 1", "1e3", ".", "1 s"})
        EXPECT_THROW(durationMs(text), UsageError) << text;
}

// A name matches with or without the SIG prefix and in any case ("hup" gives SIGHUP), and the
// result is always the full SIG name. SIGKILL, SIGSTOP, numbers and longer names are refused.
TEST(RunnerArguments, StopSignalsByName) {
    const std::pair<const char*, const char*> valid[] = {
        {"SIGTERM", "SIGTERM"}, {"TERM", "SIGTERM"}, {"hup", "SIGHUP"},   {"SIGINT", "SIGINT"},
        {"QUIT", "SIGQUIT"},    {"usr1", "SIGUSR1"}, {"SIGUSR2", "SIGUSR2"},
    };
    for (const auto& [text, name] : valid) EXPECT_EQ(stopSignalName(text), name) << text;
    for (const char* text : {"SIGKILL", "KILL", "9", "", "SIGSTOP", "SIGTERMX"})
        EXPECT_THROW(stopSignalName(text), UsageError) << text;
}

// Options are read only up to the first word that is not one, so "-T" and "--lossy" after "cmd"
// belong to the command. A value may be joined with = or come as the next word.
TEST(RunnerArguments, OptionsUpToTheCommand) {
    Arguments a = parsed({"-t", "--lossy", "--timeout=2m", "--stop-signal", "INT", "-v", "cmd", "-T", "--lossy"});
    EXPECT_EQ(a.terminal, TerminalChoice::forced);
    EXPECT_TRUE(a.lossy);
    EXPECT_EQ(a.timeoutMs, 120000);
    // The timeout is kept as typed as well as in milliseconds.
    EXPECT_EQ(a.timeoutText, "2m");
    EXPECT_EQ(a.stopSignal, "SIGINT");
    EXPECT_TRUE(a.verbose);
    EXPECT_EQ(a.command, (std::vector<std::string>{"cmd", "-T", "--lossy"}));

    Arguments defaults = parsed({"cmd"});
    EXPECT_EQ(defaults.terminal, TerminalChoice::automatic);
    EXPECT_FALSE(defaults.lossy);
    // Options that are not given stay unset.
    EXPECT_FALSE(defaults.timeoutMs);
    EXPECT_FALSE(defaults.stopSignal);
    EXPECT_FALSE(defaults.bufferBytes);
    EXPECT_FALSE(defaults.verbose);

    // When options conflict, the later one wins: -t then -T forbids the terminal, and -q after -v
    // turns verbose off.
    EXPECT_EQ(parsed({"-t", "-T", "cmd"}).terminal, TerminalChoice::forbidden);
    EXPECT_FALSE(parsed({"-v", "-q", "cmd"}).verbose);
}

// Each message is compared whole. A case that parses without throwing is reported as a failure
// that carries its expected message.
TEST(RunnerArguments, RefusedWithTheReason) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "no command given"},
        {{"-t"}, "no command given"},
        {{"--timeout"}, "--timeout needs a value"},
        {{"--timeout", "soon", "cmd"}, "--timeout needs a duration such as 10, 1.5s, 2m or 1h, not \"soon\""},
        {{"--stop-signal=KILL", "cmd"},
         "--stop-signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2, not \"KILL\""},
        {{"-x", "cmd"}, "unknown option -x"},
        {{"--tty", "cmd"}, "unknown option --tty"},
    };
    for (const auto& [words, message] : cases) {
        try {
            parsed(words);
            ADD_FAILURE() << message;
        } catch (const UsageError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

}  // namespace
