// The command line: scan order, value parsing and the post-scan checks.
#include "protocol/options.h"
#include "support/fixtures.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <csignal>

#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Calls options() on a copy of args with "solkari-owner" as argv[0] and a null terminator.
Options run(const std::vector<std::string>& args) {
    // The strings live in storage for the whole call because argv holds pointers into them.
    // storage is not changed after the pointers are taken, so every pointer stays valid.
    std::vector<std::string> storage;
    storage.push_back("solkari-owner");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    // This is a trailing null, as in a real argv. It is not counted in argc, so two arguments give
    // argc 3 with argv[3] null.
    argv.push_back(nullptr);
    return options(static_cast<int>(storage.size()), argv.data());
}

// Returns the text of the runtime_error that options() throws, or "<no error>" when parsing
// succeeds, so a case that should fail prints a readable mismatch. Any other exception type
// escapes to the test.
std::string errorOf(const std::vector<std::string>& args) {
    try {
        run(args);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<no error>";
}

// Brackets each argument so that empty strings and spaces stay visible in failure output. For
// example, {"--", ""} prints as [--][].
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += "[" + a + "]";
    return text;
}

// The record a valid command line must yield: the fields these cases set, in order.
struct Expected {
    // The three budgets must be given explicitly; the rows below show no default for them.
    int startupMs;
    int graceMs;
    int confirmMs;
    // cols and rows stay 0 when not given.
    int cols;
    int rows;
    // This is an argv index that counts argv[0]. With only the six budget words and "--" before
    // it, the command is argv[1 + 6 + 1] = argv[8].
    int commandIndex;
    bool guardian;
    bool pty;
    // Maps each descriptor to its direction: --input-fd gives true and --output-fd gives false, as
    // the guardian rows show.
    std::map<int, bool> extraFds;
};

// A command line paired with the record it must parse to.
struct Valid {
    std::vector<std::string> args;
    Expected expected;
};

// Six words that satisfy the budget half of check 1. Cases append "--" and a command, which then
// sits at argv[8].
const std::vector<std::string> budgets = {"--startup-ms", "500", "--grace-ms", "200", "--confirm-ms", "100"};

// head is taken by value, so the shared budgets vector is never changed. The result is head
// followed by tail.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The exact text for any --stop-signal value outside the six accepted names, including a bare
// number or a name without the SIG prefix.
const char* const stopSignalError = "stop signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2";

// The choices for ordinary commands, each alone and in the combinations a caller uses.
TEST(Options, ChoicesForOrdinaryCommands) {
    // --stdin-fd is checked for being open and for being 3 or more. A real descriptor on /dev/null
    // meets both rules, and the assertion guards the second one.
    fixtures::Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(input.get(), 3);
    const std::string open = std::to_string(input.get());
    // stopSignal 0 and stdinFd -1 are what Options holds when the option is absent.
    struct Choice {
        std::vector<std::string> head;
        bool guardian, pty, lossless;
        int stopSignal, stdinFd;
    };
    // The SIGUSR2-then-SIGTERM row shows that the last --stop-signal wins. --pty needs --cols and
    // --rows, just as --pty-guardian does.
    const Choice cases[] = {
        {{}, false, false, false, 0, -1},
        {{"--lossless"}, false, false, true, 0, -1},
        {{"--stop-signal", "SIGTERM"}, false, false, false, SIGTERM, -1},
        {{"--stop-signal", "SIGINT"}, false, false, false, SIGINT, -1},
        {{"--stop-signal", "SIGHUP"}, false, false, false, SIGHUP, -1},
        {{"--stop-signal", "SIGQUIT"}, false, false, false, SIGQUIT, -1},
        {{"--stop-signal", "SIGUSR1"}, false, false, false, SIGUSR1, -1},
        {{"--stop-signal", "SIGUSR2", "--stop-signal", "SIGTERM"}, false, false, false, SIGTERM, -1},
        {{"--stdin-fd", open}, false, false, false, 0, input.get()},
        {{"--lossless", "--stop-signal", "SIGTERM", "--stdin-fd", open}, false, false, true, SIGTERM, input.get()},
        {{"--pty", "--cols", "80", "--rows", "24", "--lossless"}, false, true, true, 0, -1},
        {{"--command-guardian", "--lossless", "--stop-signal", "SIGUSR1"}, true, false, true, SIGUSR1, -1},
        {{"--pty-guardian", "--cols", "80", "--rows", "24", "--lossless"}, true, true, true, 0, -1},
    };
    for (const auto& c : cases) {
        // Every case gets the budgets and an absolute command, so all post-scan checks pass and
        // only the choices differ.
        auto args = with(c.head, with(budgets, {"--", "/bin/true"}));
        Options o = run(args);
        EXPECT_EQ(o.guardian, c.guardian) << joined(args);
        EXPECT_EQ(o.pty, c.pty) << joined(args);
        EXPECT_EQ(o.lossless, c.lossless) << joined(args);
        EXPECT_EQ(o.stopSignal, c.stopSignal) << joined(args);
        EXPECT_EQ(o.stdinFd, c.stdinFd) << joined(args);
    }
}

TEST(Options, ValidCommandLines) {
    // commandIndex is 1 for argv[0], plus every word before "--", plus 1 for "--". The second row
    // has eight option words, giving 10. Adding "--cols 80" to the budgets also gives 10, and the
    // pty-guardian rows add five words for 13. --cols and --rows of 70000 are accepted here, while
    // 65536 fails in pty mode below.
    const Valid cases[] = {
        // Owner mode; the root's own arguments are untouched.
        {{"--startup-ms", "500", "--grace-ms", "200", "--confirm-ms", "100", "--", "/bin/sh", "-c", "x"},
         {500, 200, 100, 0, 0, 8, false, false, {}}},
        // Budgets in any order, repeated: the last occurrence wins.
        {{"--confirm-ms", "3", "--grace-ms", "2", "--startup-ms", "1", "--startup-ms", "9", "--", "/x"},
         {9, 2, 3, 0, 0, 10, false, false, {}}},
        // Leading zeros are accepted.
        {{"--startup-ms", "0010", "--grace-ms", "1", "--confirm-ms", "2147483647", "--", "/bin/true"},
         {10, 1, 2147483647, 0, 0, 8, false, false, {}}},
        // The command's arguments may look like this program's options.
        {with(budgets, {"--", "/bin/echo", "--startup-ms", "0", "--frobnicate", "--"}),
         {500, 200, 100, 0, 0, 8, false, false, {}}},
        // A "--" just after the command separator is the command... and must then be absolute.
        {with(budgets, {"--", "/--"}), {500, 200, 100, 0, 0, 8, false, false, {}}},
        // --cols in owner mode is accepted and has no effect.
        {with(budgets, {"--cols", "80", "--", "/bin/true"}), {500, 200, 100, 80, 0, 10, false, false, {}}},
        {with({"--rows", "70000", "--cols", "70000"}, with(budgets, {"--", "/bin/true"})),
         {500, 200, 100, 70000, 70000, 12, false, false, {}}},
        // Pty guardian.
        {with({"--pty-guardian", "--cols", "80", "--rows", "24"}, with(budgets, {"--", "/bin/sh"})),
         {500, 200, 100, 80, 24, 13, true, true, {}}},
        {with({"--pty-guardian", "--cols", "65535", "--rows", "65535"}, with(budgets, {"--", "/bin/sh"})),
         {500, 200, 100, 65535, 65535, 13, true, true, {}}},
        {with({"--pty-guardian", "--cols", "1", "--rows", "1"}, with(budgets, {"--", "/bin/sh"})),
         {500, 200, 100, 1, 1, 13, true, true, {}}},
        // The last mode flag decides pty.
        {with({"--pty-guardian", "--command-guardian"}, with(budgets, {"--", "/bin/sh"})),
         {500, 200, 100, 0, 0, 10, true, false, {}}},
        {with({"--command-guardian", "--pty-guardian", "--cols", "80", "--rows", "24"}, with(budgets, {"--", "/bin/sh"})),
         {500, 200, 100, 80, 24, 14, true, true, {}}},
        {with({"--command-guardian", "--command-guardian"}, with(budgets, {"--", "/bin/sh"})),
         {500, 200, 100, 0, 0, 10, true, false, {}}},
        // Command guardian with extra descriptors, also after the budgets.
        {with({"--command-guardian", "--input-fd", "3", "--output-fd", "4"}, with(budgets, {"--", "/bin/cat"})),
         {500, 200, 100, 0, 0, 13, true, false, {{3, true}, {4, false}}}},
        {with(budgets, {"--output-fd", "10", "--input-fd", "0005", "--command-guardian", "--", "/bin/cat"}),
         {500, 200, 100, 0, 0, 13, true, false, {{5, true}, {10, false}}}},
        {with({"--command-guardian", "--cols", "80"}, with(budgets, {"--", "/bin/cat"})),
         {500, 200, 100, 80, 0, 11, true, false, {}}},
    };
    for (const auto& c : cases) {
        Options o;
        // ASSERT stops the loop at the first case that throws. errorOf parses the line again only
        // to print the message.
        ASSERT_NO_THROW(o = run(c.args)) << joined(c.args) << " -> " << errorOf(c.args);
        const Expected& e = c.expected;
        EXPECT_EQ(o.startupMs, e.startupMs) << joined(c.args);
        EXPECT_EQ(o.graceMs, e.graceMs) << joined(c.args);
        EXPECT_EQ(o.confirmMs, e.confirmMs) << joined(c.args);
        EXPECT_EQ(o.cols, e.cols) << joined(c.args);
        EXPECT_EQ(o.rows, e.rows) << joined(c.args);
        EXPECT_EQ(o.commandIndex, e.commandIndex) << joined(c.args);
        EXPECT_EQ(o.guardian, e.guardian) << joined(c.args);
        EXPECT_EQ(o.pty, e.pty) << joined(c.args);
        EXPECT_EQ(o.extraFds, e.extraFds) << joined(c.args);
    }
}

// commandIndex indexes argv, which has the program name in front of args.
TEST(Options, CommandIndexPointsAtTheCommand) {
    std::vector<std::string> args = with(budgets, {"--", "/bin/sh", "-c", "x"});
    Options o = run(args);
    // argv[0] is the program, so argv[i] is args[i - 1].
    EXPECT_EQ(args[o.commandIndex - 1], "/bin/sh");
    EXPECT_EQ(args[o.commandIndex], "-c");
    EXPECT_EQ(args[o.commandIndex + 1], "x");
}

// A command line paired with the exact message its first failure must produce.
struct Invalid {
    std::vector<std::string> args;
    std::string message;
};

// Shared text of check 1. It is raised for a missing budget and for a command that is absent,
// empty, or does not start with "/".
const char* const absolute = "explicit budgets and absolute command required";

TEST(Options, InvalidCommandLines) {
    // Words are read as a name followed by a value, except for the value-less flags. The value is
    // parsed before the name is looked up, so "--frobnicate x" reports the value and "--frobnicate
    // 5" reports the name. Values must fit in int: 2147483647 passes and 2147483648 fails.
    // Descriptor range and uniqueness are checked during the scan on the parsed number, so "0004"
    // repeats 4, and "--input-fd 2" fails even without a guardian flag.
    const Invalid cases[] = {
        // Post-scan check 1.
        {{}, absolute},
        {budgets, absolute},
        {with(budgets, {"--"}), absolute},
        {with(budgets, {"--", "sh"}), absolute},
        {with(budgets, {"--", "bin/sh"}), absolute},
        {with(budgets, {"--", "./sh"}), absolute},
        {with(budgets, {"--", ""}), absolute},
        {with(budgets, {"--", "--", "/bin/sh"}), absolute},
        {{"--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/true"}, absolute},
        {{"--startup-ms", "1", "--confirm-ms", "1", "--", "/bin/true"}, absolute},
        {{"--startup-ms", "1", "--grace-ms", "1", "--", "/bin/true"}, absolute},
        {{"--", "/bin/true"}, absolute},
        // Scan stops at "--": options after it are the command's.
        {{"--", "/bin/true", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1"}, absolute},
        // "argument value required".
        {{"--startup-ms"}, "argument value required"},
        {with(budgets, {"--cols"}), "argument value required"},
        {{"--frobnicate"}, "argument value required"},
        {{"frobnicate"}, "argument value required"},
        {{"--startup-ms", "1", "--grace-ms"}, "argument value required"},
        {{"--pty-guardian", "--rows"}, "argument value required"},
        // "positive integer required": bad values, raised before the name is examined.
        {{"--startup-ms", "0"}, "positive integer required"},
        {{"--startup-ms", "-1"}, "positive integer required"},
        {{"--startup-ms", "+5"}, "positive integer required"},
        {{"--startup-ms", "10ms"}, "positive integer required"},
        {{"--startup-ms", " 5"}, "positive integer required"},
        {{"--startup-ms", "5 "}, "positive integer required"},
        {{"--startup-ms", "2147483648"}, "positive integer required"},
        {{"--startup-ms", ""}, "positive integer required"},
        {{"--startup-ms", "--grace-ms", "5"}, "positive integer required"},
        {{"--startup-ms", "--", "/bin/true"}, "positive integer required"},
        {{"--frobnicate", "x"}, "positive integer required"},
        {{"frobnicate", "x"}, "positive integer required"},
        {{"--cols", "0"}, "positive integer required"},
        {{"--input-fd", "-3"}, "positive integer required"},
        {{"--input-fd", "x", "--command-guardian"}, "positive integer required"},
        {with(budgets, {"--rows", "1.5", "--", "/bin/true"}), "positive integer required"},
        // "additional fd must be unique and >=3".
        {{"--command-guardian", "--input-fd", "2"}, "additional fd must be unique and >=3"},
        {{"--command-guardian", "--output-fd", "1"}, "additional fd must be unique and >=3"},
        {{"--command-guardian", "--input-fd", "3", "--output-fd", "3"}, "additional fd must be unique and >=3"},
        {{"--command-guardian", "--output-fd", "4", "--output-fd", "4"}, "additional fd must be unique and >=3"},
        {{"--command-guardian", "--input-fd", "4", "--input-fd", "0004"}, "additional fd must be unique and >=3"},
        {{"--input-fd", "2"}, "additional fd must be unique and >=3"},
        // "unknown option": the value was valid.
        {{"--frobnicate", "5"}, "unknown option"},
        {{"frobnicate", "5"}, "unknown option"},
        {{"-h", "1"}, "unknown option"},
        {{"--startup-ms=5", "5"}, "unknown option"},
        {{"--STARTUP-MS", "5"}, "unknown option"},
        {{"--startup", "5"}, "unknown option"},
        {{"---", "5"}, "unknown option"},
        {{"--pty-guardian=1", "5"}, "unknown option"},
        {with(budgets, {"/bin/true", "1", "--", "/bin/true"}), "unknown option"},
        // Scanning stops at the first error even when a later check would fail too.
        {{"--frobnicate", "5", "--startup-ms", "0"}, "unknown option"},
        {{"--startup-ms", "0", "--frobnicate", "5"}, "positive integer required"},
        // Post-scan check 2: "PTY size required".
        {with({"--pty-guardian", "--cols", "80"}, with(budgets, {"--", "/bin/sh"})), "PTY size required"},
        {with({"--pty-guardian", "--rows", "24"}, with(budgets, {"--", "/bin/sh"})), "PTY size required"},
        {with({"--pty-guardian"}, with(budgets, {"--", "/bin/sh"})), "PTY size required"},
        {with({"--pty-guardian", "--cols", "65536", "--rows", "24"}, with(budgets, {"--", "/bin/sh"})),
         "PTY size required"},
        {with({"--pty-guardian", "--cols", "80", "--rows", "65536"}, with(budgets, {"--", "/bin/sh"})),
         "PTY size required"},
        {with({"--command-guardian", "--cols", "80", "--pty-guardian"}, with(budgets, {"--", "/bin/sh"})),
         "PTY size required"},
        // Check 1 comes before check 2.
        {{"--pty-guardian", "--startup-ms", "1", "--", "/bin/sh"}, absolute},
        {with({"--pty-guardian"}, with(budgets, {"--", "sh"})), absolute},
        // Post-scan check 3: "additional fd requires command guardian".
        {with({"--input-fd", "5"}, with(budgets, {"--", "/bin/cat"})), "additional fd requires command guardian"},
        {with({"--output-fd", "5"}, with(budgets, {"--", "/bin/cat"})), "additional fd requires command guardian"},
        {with({"--pty-guardian", "--cols", "80", "--rows", "24", "--input-fd", "5"}, with(budgets, {"--", "/bin/cat"})),
         "additional fd requires command guardian"},
        {with({"--command-guardian", "--input-fd", "5", "--pty-guardian", "--cols", "80", "--rows", "24"},
              with(budgets, {"--", "/bin/cat"})),
         "additional fd requires command guardian"},
        // Check 1 comes before check 3, and check 2 before check 3.
        {{"--input-fd", "5", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/cat"}, absolute},
        {with({"--pty-guardian", "--input-fd", "5"}, with(budgets, {"--", "/bin/cat"})), "PTY size required"},
        // The choices for ordinary commands.
        {with({"--stop-signal", "SIGKILL"}, with(budgets, {"--", "/bin/true"})), stopSignalError},
        {with({"--stop-signal", "TERM"}, with(budgets, {"--", "/bin/true"})), stopSignalError},
        {with({"--stop-signal", "15"}, with(budgets, {"--", "/bin/true"})), stopSignalError},
        {{"--stop-signal"}, "argument value required"},
        {{"--stdin-fd", "x"}, "positive integer required"},
        {with({"--stdin-fd", "2"}, with(budgets, {"--", "/bin/cat"})), "stdin fd must be 3 or more"},
        {with({"--command-guardian", "--stdin-fd", "1000"}, with(budgets, {"--", "/bin/cat"})),
         "stdin fd requires owner mode"},
        {with({"--pty", "--cols", "80", "--rows", "24", "--stdin-fd", "1000"}, with(budgets, {"--", "/bin/cat"})),
         "pty and stdin fd exclude each other"},
        {with({"--stdin-fd", "1000"}, with(budgets, {"--", "/bin/cat"})), "stdin fd is not open"},
        {with({"--pty-guardian", "--pty"}, with(budgets, {"--", "/bin/sh"})), "pty requires owner mode"},
        {with({"--pty", "--command-guardian"}, with(budgets, {"--", "/bin/sh"})), "pty requires owner mode"},
        {with({"--pty", "--cols", "80"}, with(budgets, {"--", "/bin/sh"})), "PTY size required"},
        {with({"--lossless", "--pty"}, with(budgets, {"--", "/bin/sh"})), "PTY size required"},
    };
    // The message must match exactly. A case that parses without error shows up as "<no error>".
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.args), c.message) << joined(c.args);
}

}  // namespace
