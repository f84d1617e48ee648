// Black box: the built executable with bad command lines prints its diagnostic line and a
// pointer to --help on standard error, nothing on standard output, and exits with status 1;
// --help and --version answer only as the sole argument.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

struct Result {
    std::string out;
    std::string err;
    int status = -1;
    bool timedOut = false;
};

// Runs the executable with args, standard input from /dev/null, and collects both output
// streams until they close. The child is killed if it runs for more than 20 seconds.
Result runOwner(const std::vector<std::string>& args) {
    // Starts at the defaults (status -1, not timed out), so a failed fork returns a result that
    // matches no expected exit status.
    Result result;
    fixtures::Pipe out;
    fixtures::Pipe err;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from functions
    // returning void; a failed pipe still shows as a test failure.
    EXPECT_GE(out.read.get(), 0);
    EXPECT_GE(err.read.get(), 0);

    // The strings must outlive execv because argv points into them; element 0 is the executable
    // path and the caller's args follow.
    std::vector<std::string> storage;
    storage.push_back(OWNER_BINARY);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // A non-const data() gives execv the char* it needs; a terminating nullptr follows.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        // Standard input comes from /dev/null and output and error go to the pipes; a failed
        // redirect exits 120 and a failed exec exits 127, so neither can pass as the expected
        // status 0 or 1.
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out.write.get(), 1) < 0 || ::dup2(err.write.get(), 2) < 0)
            ::_exit(120);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return result;
    // The parent drops its copies of the write ends; otherwise the pipes never reach end of file
    // and the loop below would run until the deadline.
    out.write.reset();
    err.write.reset();

    // One deadline for the whole run: each pass recomputes the time left, so many small reads
    // cannot stretch it past 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // On timeout the child is killed and reading stops, but it is still reaped below so no
            // zombie is left.
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A stream that has closed is given fd -1, which poll ignores, so only open streams are
        // watched.
        pollfd fds[2] = {{outOpen ? out.read.get() : -1, POLLIN, 0}, {errOpen ? err.read.get() : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A zero return means poll's wait ran out, so the next pass finds no time left and takes
        // the timeout branch.
        if (ready <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            // An interrupted read skips this stream for this pass; poll reports it again on the
            // next one.
            if (n < 0 && errno == EINTR) continue;
            // End of file (0) or a read error closes that stream; the loop ends once both are
            // closed.
            if (n <= 0) {
                (k == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    int status = 0;
    // Retries when a signal interrupts the wait, so the child is always collected.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Kept raw, so callers decode it with WIFEXITED and WEXITSTATUS.
    result.status = status;
    return result;
}

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    // Brackets keep empty and space-bearing arguments visible in the trace, e.g. {"--startup-ms",
    // " 5"} gives "[--startup-ms][ 5]".
    for (const auto& a : args) text += "[" + a + "]";
    return text;
}

// args excludes the program name; message is the text between "owner error: " and the newline.
struct Case {
    std::vector<std::string> args;
    std::string message;
};

TEST(CommandLine, BadCommandLinesFailWithOneDiagnosticLine) {
    const char* absolute = "explicit budgets and absolute command required";
    // "2147483648" is one more than the largest 32-bit signed integer, so it checks that overflow
    // is rejected, not wrapped.
    const Case cases[] = {
        {{}, absolute},
        {{"--startup-ms", "500", "--grace-ms", "200", "--confirm-ms", "100"}, absolute},
        {{"--startup-ms", "500", "--grace-ms", "200", "--confirm-ms", "100", "--"}, absolute},
        {{"--startup-ms", "500", "--grace-ms", "200", "--confirm-ms", "100", "--", "sh", "-c", "x"}, absolute},
        {{"--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/true"}, absolute},
        {{"--startup-ms"}, "argument value required"},
        {{"--frobnicate"}, "argument value required"},
        {{"--startup-ms", "0"}, "positive integer required"},
        {{"--startup-ms", "-1"}, "positive integer required"},
        {{"--startup-ms", "+5"}, "positive integer required"},
        {{"--startup-ms", "10ms"}, "positive integer required"},
        {{"--startup-ms", " 5"}, "positive integer required"},
        {{"--startup-ms", "2147483648"}, "positive integer required"},
        {{"--startup-ms", "--grace-ms", "5"}, "positive integer required"},
        {{"--frobnicate", "x"}, "positive integer required"},
        {{"--frobnicate", "5"}, "unknown option"},
        {{"bare", "5", "--", "/bin/true"}, "unknown option"},
        {{"--command-guardian", "--input-fd", "2"}, "additional fd must be unique and >=3"},
        {{"--command-guardian", "--input-fd", "3", "--output-fd", "3"}, "additional fd must be unique and >=3"},
        {{"--pty-guardian", "--cols", "65536", "--rows", "24", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms",
          "1", "--", "/bin/sh"},
         "PTY size required"},
        {{"--pty-guardian", "--cols", "80", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/sh"},
         "PTY size required"},
        {{"--input-fd", "5", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/cat"},
         "additional fd requires command guardian"},
        {{"--pty-guardian", "--cols", "80", "--rows", "24", "--input-fd", "5", "--startup-ms", "1", "--grace-ms", "1",
          "--confirm-ms", "1", "--", "/bin/cat"},
         "additional fd requires command guardian"},
        {{"--input-fd", "5", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/cat"}, absolute},
        {{"--stop-signal", "SIGKILL", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/true"},
         "stop signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2"},
        {{"--stdin-fd", "2", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/cat"},
         "stdin fd must be 3 or more"},
        {{"--stdin-fd", "900", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/cat"},
         "stdin fd is not open"},
        {{"--command-guardian", "--stdin-fd", "900", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--",
          "/bin/cat"},
         "stdin fd requires owner mode"},
        {{"--pty", "--cols", "80", "--rows", "24", "--stdin-fd", "900", "--startup-ms", "1", "--grace-ms", "1",
          "--confirm-ms", "1", "--", "/bin/cat"},
         "pty and stdin fd exclude each other"},
        {{"--pty-guardian", "--pty", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/sh"},
         "pty requires owner mode"},
        {{"--pty", "--rows", "24", "--startup-ms", "1", "--grace-ms", "1", "--confirm-ms", "1", "--", "/bin/sh"},
         "PTY size required"},
        // Help and version words beside others are parsed like any other word.
        {{"--help", "5"}, "unknown option"},
        {{"--version", "--startup-ms"}, "positive integer required"},
        {{"--startup-ms", "5", "--help"}, "argument value required"},
        {{"--startup-ms", "5", "--grace-ms", "5", "--confirm-ms", "5", "--", "--help"}, absolute},
    };
    // Each case starts its own process; the trace names the argument list of any case that fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Result r = runOwner(c.args);
        // A timed-out run holds only partial output, so the remaining checks would mislead.
        ASSERT_FALSE(r.timedOut);
        // Both lines are matched exactly, so extra output on standard error fails the case.
        EXPECT_EQ(r.err, "owner error: " + c.message + "\nsee solkari-owner --help for the command line\n");
        EXPECT_EQ(r.out, "");
        // WEXITSTATUS means nothing unless the child exited normally, so this must hold first.
        ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
    }
}

struct AnswerCase {
    std::vector<std::string> args;
    // The pattern has to match the whole first line, not just a part of it.
    std::string firstLine;  // a pattern
};

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutput) {
    // The brackets are escaped so the regex matches a literal "[--lossless]" and "[--stop-signal
    // NAME]".
    const std::string usage = "usage: solkari-owner \\[--lossless\\] \\[--stop-signal NAME\\] .*";
    const AnswerCase cases[] = {
        {{"--help"}, usage},
        {{"-h"}, usage},
        {{"--version"}, "solkari-owner [0-9]+\\.[0-9]+\\.[0-9]+ \\(protocol [0-9]+\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Result r = runOwner(c.args);
        ASSERT_FALSE(r.timedOut);
        // Only the text before the first newline is matched; with no newline, find gives npos and
        // substr keeps the whole output.
        EXPECT_TRUE(std::regex_match(r.out.substr(0, r.out.find('\n')), std::regex(c.firstLine))) << r.out;
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
    }
    // A separate run checks that each word appears somewhere in the full help text; "--pty "
    // carries a space so that "--pty-guardian" cannot satisfy it.
    Result help = runOwner({"--help"});
    for (const char* word : {"--pty-guardian", "--command-guardian", "--input-fd", "--output-fd", "--cols", "--rows",
                             "ready", "terminate", "Exit status", "solkari-run", "--lossless", "--stop-signal",
                             "--stdin-fd", "--pty ", "--lossless --stop-signal SIGTERM"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST(CommandLine, TheVersionNamesTheProtocolOfTheEventLines) {
    Result version = runOwner({"--version"});
    auto open = version.out.find("(protocol ");
    ASSERT_NE(open, std::string::npos) << version.out;
    // The offset 10 is the length of "(protocol "; for "solkari-owner 1.2.3 (protocol 1)" the
    // number extracted is "1".
    std::string number = version.out.substr(open + 10, version.out.find(')', open) - open - 10);
    Result run = runOwner({"--startup-ms", "5000", "--grace-ms", "1000", "--confirm-ms", "5000", "--", "/bin/true"});
    // rfind with position 0 returning 0 means standard output starts with the started line
    // carrying the same protocol number.
    EXPECT_EQ(run.out.rfind("{\"version\":" + number + ",\"event\":\"started\"", 0), 0u) << run.out;
}

// A temporary directory that is not there stops the start with the variable and its value,
// before anything is started; the parent still gets its failed line.
TEST(CommandLine, TemporaryDirectoryThatIsNotThereIsNamedWithItsVariable) {
    fixtures::TempDir tmp;
    std::string file = tmp.path() + "/plain";
    // A regular file, so the second value names a path that exists but is not a directory.
    fixtures::Fd made(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    const char* saved = ::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    std::string restore = saved ? saved : "";
    // One path that does not exist and one that is a plain file; both must give the same
    // diagnostic.
    for (const std::string& value : {tmp.path() + "/missing", file}) {
        SCOPED_TRACE(value);
        ::setenv("TMPDIR", value.c_str(), 1);
        Result r = runOwner({"--startup-ms", "5000", "--grace-ms", "300", "--confirm-ms", "3000", "--", "/bin/true"});
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.err, "owner error: TMPDIR is not a directory: " + value + "\n");
        // Even though nothing is started, standard output still carries the failed event line.
        EXPECT_EQ(r.out, "{\"version\":1,\"event\":\"failed\",\"stage\":\"native_api\",\"scope\":\"none\"}\n");
        ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 1);
    }
    // Puts TMPDIR back as it was, or removes it if it was unset, so later tests in the process see
    // the original environment.
    if (saved)
        ::setenv("TMPDIR", restore.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

}  // namespace
