// solkari-run as a person meets it: at a terminal (a pseudo-terminal here, with Ctrl-C typed
// as the byte 0x03), or with its output captured. Every process a test starts carries a
// random marker in its environment, so the test can prove the whole tree is gone afterwards
// and kill whatever a failing run left behind.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds patience{20000};
constexpr const char* markerName = "SOLKARI_RUN_TEST_MARKER";

// The size the test's terminal has from the start, and the one it is changed to.
constexpr winsize firstSize{31, 97, 0, 0};
constexpr winsize secondSize{50, 132, 0, 0};

std::string runner() { return std::string(OWNER_BUILD_DIR) + "/solkari-run"; }

std::string randomMarker() {
    unsigned char raw[12];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char c : raw) {
        hex += "0123456789abcdef"[c >> 4];
        hex += "0123456789abcdef"[c & 15];
    }
    return hex;
}


std::vector<int> marked(const std::string& marker) {
    return fixtures::processesWithEnvironment(std::string(markerName) + "=" + marker);
}

std::vector<std::string> ownerDirectories(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.path().filename().string().rfind("solkari-owner-", 0) == 0) found.push_back(entry.path().string());
    return found;
}

// One run of solkari-run, with its standard output and error either captured on pipes or
// joined on a pseudo-terminal whose session it leads. The destructor kills the runner's
// group and every marked process, then reaps the runner.
// How one run is started: on a pseudo-terminal or on pipes (standard input then carries
// input and ends), which program (solkari-run unless a shell wraps it), and what is added to
// the environment.
struct Launch {
    bool terminal = false;
    std::vector<std::string> environment;
    std::string program = runner();
    std::string input;
};

class RunnerRun {
public:
    RunnerRun(const std::vector<std::string>& args, bool terminal, std::vector<std::string> environment = {})
        : RunnerRun(args, Launch{terminal, std::move(environment), runner(), ""}) {}
    RunnerRun(const std::vector<std::string>& args, Launch launch) : marker_(randomMarker()) {
        ::signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> words = {launch.program};
        words.insert(words.end(), args.begin(), args.end());
        std::string entry = std::string(markerName) + "=" + marker_;
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (launch.terminal) {
            int master = -1;
            winsize size = firstSize;
            pid_ = ::forkpty(&master, nullptr, nullptr, &size);
            if (pid_ == 0) {
                ::putenv(entry.data());
                for (auto& e : launch.environment) ::putenv(e.data());
                ::execv(argv[0], argv.data());
                ::_exit(126);
            }
            out_.reset(master);
            return;
        }
        int in[2];
        int out[2];
        int err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::putenv(entry.data());
            for (auto& e : launch.environment) ::putenv(e.data());
            ::execv(argv[0], argv.data());
            ::_exit(126);
        }
        ::setpgid(pid_, pid_);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        // Small enough for the pipe: written whole before anyone reads.
        if (!launch.input.empty()) {
            ssize_t ignored = ::write(in[1], launch.input.data(), launch.input.size());
            (void)ignored;
        }
        ::close(in[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
    }
    RunnerRun(const RunnerRun&) = delete;
    RunnerRun& operator=(const RunnerRun&) = delete;
    ~RunnerRun() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            reap(patience);
        }
        killMarked();
    }

    const std::string& marker() const { return marker_; }
    int terminalFd() const { return out_.get(); }
    pid_t pid() const { return pid_; }
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

    // Reads both streams until the text shows up in standard output (or the terminal).
    bool waitForOutput(const std::string& text, milliseconds budget = patience) {
        auto deadline = Clock::now() + budget;
        while (outText_.find(text) == std::string::npos) {
            if (!pump(deadline)) return outText_.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads everything until both streams end, then reaps the runner: its wait status, or
    // nullopt when it did not end within the budget.
    std::optional<int> finish(milliseconds budget = patience) {
        auto deadline = Clock::now() + budget;
        while (pump(deadline)) {
        }
        return reap(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()) + milliseconds(1000));
    }

    void killMarked() {
        for (int i = 0; i < 50; ++i) {
            auto left = marked(marker_);
            if (left.empty()) return;
            for (int pid : left) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

private:
    // One round of reading; false once every stream ended or the deadline passed.
    bool pump(Clock::time_point deadline) {
        pollfd fds[2];
        int count = 0;
        if (out_.get() >= 0) fds[count++] = {out_.get(), POLLIN, 0};
        if (err_.get() >= 0) fds[count++] = {err_.get(), POLLIN, 0};
        if (count == 0) return false;
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left));
        if (ready <= 0) return ready < 0 && errno == EINTR;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            fixtures::Fd& fd = fds[i].fd == out_.get() ? out_ : err_;
            std::string& text = fds[i].fd == out_.get() ? outText_ : errText_;
            char buffer[65536];
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)  // a terminal whose slave side is gone says EIO
                fd.reset();
        }
        return true;
    }

    std::optional<int> reap(milliseconds budget) {
        auto deadline = Clock::now() + budget;
        while (pid_ > 0) {
            int status = 0;
            pid_t got = ::waitpid(pid_, &status, WNOHANG);
            if (got == pid_) {
                pid_ = -1;
                return status;
            }
            if (got < 0 && errno != EINTR) {
                pid_ = -1;
                return std::nullopt;
            }
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return std::nullopt;
    }

    std::string marker_;
    pid_t pid_ = -1;
    fixtures::Fd out_;
    fixtures::Fd err_;
    std::string outText_;
    std::string errText_;
};

std::vector<std::string> command(const std::vector<std::string>& options, const std::string& script) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"--", "sh", "-c", script});
    return args;
}

// The last line of standard error: the summary.
std::string lastLine(const std::string& text) {
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
    auto nl = trimmed.rfind('\n');
    std::string line = nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Checks the run left nothing behind: no marked process, no registry directory.
void expectNothingLeft(RunnerRun& run, const std::string& tmpdir) {
    EXPECT_TRUE(fixtures::eventually([&] { return marked(run.marker()).empty(); }, patience))
        << "processes of the run are still alive";
    EXPECT_TRUE(ownerDirectories(tmpdir).empty()) << "a registry directory was left in " << tmpdir;
}

int exitCode(const std::optional<int>& status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

class SolkariRun : public ::testing::Test {
protected:
    fixtures::TempDir tmp{true};
};

// ---------------------------------------------------------------------------------------

struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* summary;  // the start of the last line of standard error, or nullptr for none at all
};

TEST_F(SolkariRun, ExitsWithTheStatusAShellWouldGive) {
    const ExitCase cases[] = {
        {"success", {"sh", "-c", "exit 0"}, 0, nullptr},
        {"the command's own status", {"sh", "-c", "exit 3"}, 3, nullptr},
        {"a high status", {"sh", "-c", "exit 200"}, 200, nullptr},
        {"death by SIGTERM", {"sh", "-c", "kill -TERM $$"}, 143, nullptr},
        {"death by SIGKILL", {"sh", "-c", "kill -KILL $$"}, 137, nullptr},
        {"verbose success", {"-v", "sh", "-c", "exit 0"}, 0, "solkari-run: reason=root_exit code=0 teardown="},
        {"verbose status", {"--verbose", "sh", "-c", "exit 3"}, 3, "solkari-run: reason=root_exit code=3 teardown="},
        {"quiet after verbose", {"-v", "-q", "sh", "-c", "exit 3"}, 3, nullptr},
        {"timeout", {"--timeout", "0.3", "sleep", "30"}, 124, "solkari-run: reason=terminate code=143 teardown="},
        {"timeout with a unit", {"--timeout=300ms", "sleep", "30"}, 125, "solkari-run: --timeout needs a duration"},
        {"timeout not reached", {"--timeout", "1h", "sh", "-c", "exit 5"}, 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRun run(c.args, false);
        EXPECT_EQ(exitCode(run.finish()), c.code) << run.err();
        if (c.summary == nullptr) {
            EXPECT_EQ(run.err(), "");
        } else {
            std::string summary = lastLine(run.err());
            EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << summary;
        }
        EXPECT_EQ(run.out(), "");
        expectNothingLeft(run, tmp.path());
    }
}

TEST_F(SolkariRun, CopiesStandardOutputAndErrorExactly) {
    // Bytes a terminal would mangle, a NUL, and more than one read's worth on each stream.
    std::string script =
        "printf 'one\\000two\\377\\r\\n'; printf 'err\\001\\n' >&2; "
        "i=0; while [ $i -lt 3000 ]; do echo \"line $i of the output\"; i=$((i+1)); done; "
        "i=0; while [ $i -lt 2000 ]; do echo \"problem $i\" >&2; i=$((i+1)); done";
    RunnerRun run(command({}, script), false);
    EXPECT_EQ(exitCode(run.finish()), 0);
    std::string out("one\0two\377\r\n", 10);
    for (int i = 0; i < 3000; ++i) out += "line " + std::to_string(i) + " of the output\n";
    std::string err = "err\001\n";
    for (int i = 0; i < 2000; ++i) err += "problem " + std::to_string(i) + "\n";
    EXPECT_EQ(run.out(), out);
    EXPECT_EQ(run.err(), err);
    expectNothingLeft(run, tmp.path());
}

TEST_F(SolkariRun, EventsPrintsTheRawLines) {
    RunnerRun run(command({"--events"}, "echo hi; exit 5"), false);
    EXPECT_EQ(exitCode(run.finish()), 5);
    std::vector<std::string> lines;
    std::istringstream in(run.out());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.rfind("{\"version\":1,\"event\":\"", 0), 0u) << line;
    EXPECT_EQ(lines.front().rfind("{\"version\":1,\"event\":\"started\",\"pid\":", 0), 0u);
    // How many lines were still queued when the last one was built depends on the reader.
    EXPECT_EQ(lines.back().rfind("{\"version\":1,\"event\":\"reaped\",\"active\":0,\"reason\":\"root_exit\",\"queued\":", 0),
              0u)
        << lines.back();
    EXPECT_NE(lines.back().find(",\"dropped\":0,\"dropped_bytes\":0}"), std::string::npos) << lines.back();
    auto has = [&](const std::string& wanted) {
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    };
    EXPECT_TRUE(has("{\"version\":1,\"event\":\"output\",\"stream\":\"stdout\",\"data\":\"aGkK\"}"));
    EXPECT_TRUE(has("{\"version\":1,\"event\":\"root_exit\",\"code\":5}"));
    EXPECT_TRUE(has("{\"version\":1,\"event\":\"stopping\",\"reason\":\"root_exit\"}"));
    EXPECT_EQ(run.err().find("hi"), std::string::npos) << "output was decoded as well";
    expectNothingLeft(run, tmp.path());
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};

TEST_F(SolkariRun, RefusesWhatItCannotRun) {
    std::string notExecutable = tmp.path() + "/plain-file";
    std::ofstream(notExecutable) << "not a program\n";
    const RefusedCase cases[] = {
        {"not on PATH", {"--", "solkari-no-such-command-xyz"}, 127, "solkari-no-such-command-xyz: command not found"},
        {"missing path", {"--", tmp.path() + "/missing"}, 127, "no such file"},
        {"not executable", {"--", notExecutable}, 126, "not an executable file"},
        {"no command", {"--"}, 125, "no command given"},
        {"options only", {"--quiet"}, 125, "no command given"},
        {"unknown option", {"--frobnicate", "true"}, 125, "unknown option --frobnicate"},
        {"option after --", {"--", "--quiet"}, 127, "--quiet: command not found"},
        {"bad budget", {"--grace-ms", "0", "--", "true"}, 125, "--grace-ms needs a positive integer"},
        {"missing value", {"--grace-ms"}, 125, "--grace-ms needs a value"},
        {"bad joined budget", {"--confirm-ms=soon", "true"}, 125, "--confirm-ms needs a positive integer"},
        {"bad buffer", {"--buffer-kb", "-1", "true"}, 125, "--buffer-kb needs a positive integer"},
        {"bad stop signal", {"--stop-signal", "SIGKILL", "true"}, 125, "--stop-signal must be SIGTERM, SIGINT"},
        {"bad timeout", {"--timeout", "soon", "true"}, 125, "--timeout needs a duration such as 10, 1.5s, 2m or 1h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRun run(c.args, false);
        EXPECT_EQ(exitCode(run.finish()), c.code);
        EXPECT_NE(run.err().find(c.message), std::string::npos) << run.err();
        EXPECT_EQ(run.out(), "");
        expectNothingLeft(run, tmp.path());
    }
}

TEST_F(SolkariRun, ASupervisorFailureEndsWith125) {
    // A temporary directory that does not exist: the supervisor cannot open its registry.
    RunnerRun run(command({}, "exit 0"), false, {"TMPDIR=" + tmp.path() + "/missing"});
    EXPECT_EQ(exitCode(run.finish()), 125);
    EXPECT_NE(run.err().find("owner error: "), std::string::npos) << run.err();
    EXPECT_EQ(lastLine(run.err()).rfind("solkari-run: supervisor=failed", 0), 0u) << run.err();
    EXPECT_EQ(run.out(), "");
    expectNothingLeft(run, tmp.path());
}

TEST_F(SolkariRun, HelpDocumentsTheOptions) {
    RunnerRun run({"--help"}, false);
    EXPECT_EQ(exitCode(run.finish()), 0);
    for (const char* word : {"usage: solkari-run", "--grace-ms", "--confirm-ms", "--startup-ms", "--events", "--quiet",
                             "--owner", "SOLKARI_OWNER", "--buffer-kb", "--version", "Ctrl-C", "Exit status", "127",
                             "-t ", "-T ", "--timeout", "--stop-signal", "--lossy", "--verbose", "124", "125"})
        EXPECT_NE(run.out().find(word), std::string::npos) << word;
    RunnerRun version({"--version"}, false);
    EXPECT_EQ(exitCode(version.finish()), 0);
    EXPECT_TRUE(std::regex_match(version.out(), std::regex("solkari-run [0-9]+\\.[0-9]+\\.[0-9]+ \\(protocol [0-9]+\\)\n")))
        << version.out();
}

// ---------------------------------------------------------------------------------------
// At a terminal.

// One step of a session at the terminal: wait for a text, then change the size or type.
struct Step {
    std::string awaited;
    std::string typed;
    bool resize = false;
};

struct SessionCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<Step> steps;
    int code;
    std::vector<std::string> never;  // texts that must not show up
};

TEST_F(SolkariRun, AtATerminalTheCommandHasATerminalOfItsOwn) {
    const std::string ctrlC = "\x03";
    const std::string ctrlD = "\x04";
    const std::string ctrlZ = "\x1a";
    // A job that says when it holds the terminal, so that Ctrl-Z is typed at it and not at the
    // shell handing the terminal over (field 5 of the stat line is the process group, 8 the
    // terminal's foreground group).
    std::string front = tmp.path() + "/front.sh";
    std::ofstream(front) << "until [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$(cut -d' ' -f8 /proc/$$/stat)\" ]; do "
                            "sleep 0.05; done; echo in front; exec sleep 100\n";
    const SessionCase cases[] = {
        {"sized like the outer terminal and resized with it",
         {"sh", "-c", "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo on-a-terminal; stty size; read x; stty size"},
         {{"on-a-terminal", ""}, {"31 97", "", true}, {"", "\r"}, {"50 132", ""}},
         0,
         {}},
        {"Ctrl-C reaches the command's handler",
         {"sh", "-c", "trap 'echo caught; exit 7' INT; echo up; while :; do sleep 0.1; done"},
         {{"up", ctrlC}, {"caught", ""}},
         7,
         {}},
        {"-T: the terminal's Ctrl-C reaches the command on pipes through the runner",
         {"-T", "sh", "-c", "trap 'echo caught; exit 3' INT; [ -t 1 ] || echo up on pipes; while :; do sleep 0.1; done"},
         {{"up on pipes", ctrlC}, {"caught", ""}},
         3,
         {}},
        {"python: Ctrl-C interrupts, the REPL goes on, Ctrl-D ends it",
         {"python3", "-q"},
         // Keys are typed at a prompt, as a person would: typed ahead, a Ctrl-D could meet the
         // terminal while the line editor changes its mode, and the kernel would lose it.
         {{">>> ", "import time; time.sleep(60)\r"},
          {"sleep(60)\r\n", ctrlC},
          {"KeyboardInterrupt\r\n>>> ", "print(6 * 7)\r"},
          {"42\r\n>>> ", ctrlD}},
         0,
         {}},
        {"bash: job control with fg and Ctrl-Z",
         {"bash", "--norc", "--noprofile", "-i"},
         {// Quoted apart, so that the echo of this line does not read as the prompt.
          {"", "PS1='READY''> '\r"},
          // At its prompt the shell ignores Ctrl-Z, here as anywhere.
          {"READY> ", ctrlZ},
          {"", "sh '" + front + "' &\r"},
          {"[1] ", "fg\r"},
          {"in front", ctrlZ},
          {"Stopped", "kill -KILL %1; while jobs %1 >/dev/null 2>&1; do sleep 0.1; done; echo \"gone $((2 + 3))\"\r"},
          {"gone 5", "exit 5\r"}},
         5,
         {"cannot set terminal process group", "no job control"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRun run(c.args, true);
        for (const auto& step : c.steps) {
            if (!step.awaited.empty()) {
                ASSERT_TRUE(run.waitForOutput(step.awaited)) << step.awaited << " in " << run.out();
            }
            if (step.resize) {
                ASSERT_EQ(::ioctl(run.terminalFd(), TIOCSWINSZ, &secondSize), 0);
            }
            if (!step.typed.empty()) {
                ASSERT_EQ(::write(run.terminalFd(), step.typed.data(), step.typed.size()),
                          static_cast<ssize_t>(step.typed.size()));
            }
        }
        EXPECT_EQ(exitCode(run.finish()), c.code) << run.out();
        for (const auto& text : c.never) EXPECT_EQ(run.out().find(text), std::string::npos) << run.out();
        EXPECT_EQ(run.out().find("solkari-run:"), std::string::npos) << run.out();
        expectNothingLeft(run, tmp.path());
    }
}

struct ChoiceCase {
    const char* name;
    bool terminal;  // the runner itself on a terminal, else on pipes
    std::vector<std::string> options;
    const char* printed;
};

TEST_F(SolkariRun, ATerminalOnlyWhenInputAndOutputAreOneOrWhenForced) {
    const char* script = "if [ -t 0 ] && [ -t 1 ]; then echo on-a-terminal; else echo on-pipes; fi";
    const ChoiceCase cases[] = {
        {"at a terminal", true, {}, "on-a-terminal"},
        {"at a terminal, -T", true, {"-T"}, "on-pipes"},
        {"on pipes", false, {}, "on-pipes"},
        {"on pipes, -t", false, {"-t"}, "on-a-terminal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRun run(command(c.options, script), c.terminal);
        EXPECT_EQ(exitCode(run.finish()), 0) << run.out() << run.err();
        EXPECT_NE(run.out().find(c.printed), std::string::npos) << run.out();
        expectNothingLeft(run, tmp.path());
    }
    // Input from a pipe ends on the command's terminal as a Ctrl-D would.
    Launch piped;
    piped.input = "typed\n";
    RunnerRun run({"-t", "cat"}, piped);
    EXPECT_EQ(exitCode(run.finish()), 0) << run.out() << run.err();
    EXPECT_EQ(run.out(), "typed\r\ntyped\r\n");
    expectNothingLeft(run, tmp.path());
}

// A signal, sent to the runner alone once the output so far holds a text.
struct SignalStep {
    int signal;
    const char* awaited;
};

struct SignalCase {
    const char* name;
    std::vector<std::string> options;
    std::string script;
    std::vector<SignalStep> steps;
    int code;
    const char* printed;
};

TEST_F(SolkariRun, OnPipesSignalsActAsAShellPassesThem) {
    const std::string loop = "echo up; while :; do sleep 0.1; done";
    const SignalCase cases[] = {
        {"SIGINT runs the command's handler", {}, "trap 'echo got INT; exit 3' INT; " + loop, {{SIGINT, "up\n"}}, 3,
         "got INT"},
        {"a second SIGINT within the grace stops the run", {"--grace-ms", "60000"}, "trap 'echo got INT' INT; " + loop,
         {{SIGINT, "up\n"}, {SIGINT, "got INT"}}, 143, "got INT"},
        {"SIGTERM runs the command's handler", {}, "trap 'echo got TERM; exit 4' TERM; " + loop, {{SIGTERM, "up\n"}},
         4, "got TERM"},
        {"SIGHUP stops the run with the stop signal", {}, "trap 'echo got TERM; exit 4' TERM; " + loop,
         {{SIGHUP, "up\n"}}, 4, "got TERM"},
        {"another stop signal", {"--stop-signal", "SIGUSR1"}, "trap 'echo got USR1; exit 6' USR1; " + loop,
         {{SIGTERM, "up\n"}}, 6, "got USR1"},
        // Its background child ignores SIGQUIT, as a shell without job control has it.
        {"SIGQUIT goes to the command", {}, "trap 'echo got QUIT; exit 8' QUIT; echo up; sleep 100 & wait",
         {{SIGQUIT, "up\n"}}, 8, "got QUIT"},
        {"SIGUSR2 goes to the command", {}, "trap 'echo got USR2; exit 9' USR2; " + loop, {{SIGUSR2, "up\n"}}, 9,
         "got USR2"},
        {"a deaf command is killed after the grace", {"--grace-ms", "300"}, "trap '' INT TERM; " + loop,
         {{SIGTERM, "up\n"}}, 137, "up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRun run(command(c.options, c.script), false);
        for (const auto& step : c.steps) {
            ASSERT_TRUE(run.waitForOutput(step.awaited)) << run.out();
            ::kill(run.pid(), step.signal);
        }
        EXPECT_EQ(exitCode(run.finish()), c.code) << run.out() << run.err();
        EXPECT_NE(run.out().find(c.printed), std::string::npos) << run.out();
        EXPECT_EQ(run.err().find("solkari-run:"), std::string::npos) << run.err();
        expectNothingLeft(run, tmp.path());
    }
}

// The state letter of /proc/PID/stat ('T' when stopped), or 0 when it cannot be read.
char processState(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(") ");
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

TEST_F(SolkariRun, AtATerminalCtrlZStopsAPlainCommandAsAShellStopsAJob) {
    // The root leads the command's terminal, so the kernel would drop the SIGTSTP of Ctrl-Z.
    RunnerRun run({"sh", "-c", "echo \"pid $$\"; read x; echo \"read $x\""}, true);
    ASSERT_TRUE(run.waitForOutput("\n")) << run.out();
    int root = std::atoi(run.out().c_str() + run.out().find("pid ") + 4);
    ASSERT_GT(root, 0) << run.out();
    ASSERT_EQ(::write(run.terminalFd(), "\x1a", 1), 1);
    EXPECT_TRUE(fixtures::eventually(
        [&] { return processState(run.pid()) == 'T' && processState(root) == 'T'; }, patience));
    ::kill(run.pid(), SIGCONT);
    EXPECT_TRUE(fixtures::eventually(
        [&] { return processState(run.pid()) != 'T' && processState(root) != 'T'; }, patience));
    ASSERT_EQ(::write(run.terminalFd(), "on\r", 3), 3);
    EXPECT_EQ(exitCode(run.finish()), 0) << run.out();
    EXPECT_NE(run.out().find("read on"), std::string::npos) << run.out();
    expectNothingLeft(run, tmp.path());
}

TEST_F(SolkariRun, OnPipesSIGTSTPStopsTheCommandWithTheRunner) {
    std::string pidFile = tmp.path() + "/pid";
    // A root that forks nothing: a shell stopped amid a fork waits for its child in state D.
    RunnerRun run(command({}, "echo $$ > '" + pidFile + "'; echo up; exec sleep 100"), false);
    ASSERT_TRUE(run.waitForOutput("up\n")) << run.out();
    int root = 0;
    std::ifstream(pidFile) >> root;
    ASSERT_GT(root, 0);
    ::kill(run.pid(), SIGTSTP);
    EXPECT_TRUE(fixtures::eventually(
        [&] { return processState(run.pid()) == 'T' && processState(root) == 'T'; }, patience));
    ::kill(run.pid(), SIGCONT);
    EXPECT_TRUE(fixtures::eventually(
        [&] { return processState(run.pid()) != 'T' && processState(root) != 'T'; }, patience));
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(exitCode(run.finish()), 143) << run.out() << run.err();
    expectNothingLeft(run, tmp.path());
}

struct LeftoverCase {
    const char* name;
    bool terminal;
    const char* signal;  // the stop signal of the mode
};

TEST_F(SolkariRun, ALeftoverIsToldWithTheStopSignalAndEndsAtOnce) {
    const LeftoverCase cases[] = {{"on pipes", false, "TERM"}, {"at a terminal", true, "HUP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string told = tmp.path() + "/told";
        std::string ready = tmp.path() + "/ready";
        std::filesystem::remove(told);
        std::filesystem::remove(ready);
        // The root starts a daemon of its own session and exits once the daemon listens. With a
        // grace of a minute, only a daemon that was told ends the run within the test's patience.
        std::string daemon = tmp.path() + "/daemon.sh";
        std::ofstream(daemon) << "trap 'echo told > \"" << told << "\"; exit 0' " << c.signal << "\n: > \"" << ready
                              << "\"\nwhile :; do sleep 0.1; done\n";
        std::string script = "setsid sh '" + daemon + "' & while [ ! -e '" + ready + "' ]; do sleep 0.05; done; echo up";
        RunnerRun run(command({"--grace-ms", "60000"}, script), c.terminal);
        EXPECT_EQ(exitCode(run.finish()), 0) << run.out() << run.err();
        std::ifstream file(told);
        std::string word;
        file >> word;
        EXPECT_EQ(word, "told");
        expectNothingLeft(run, tmp.path());
    }
}

// ---------------------------------------------------------------------------------------
// The command line, standard input, and the choice of supervisor.

struct FormCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // the runner's standard input, a pipe that then ends
    std::string out;
    int code;
    bool summary;
};

TEST_F(SolkariRun, TheFirstWordThatIsNotAnOptionStartsTheCommand) {
    const FormCase cases[] = {
        {"bare command", {"echo", "hi"}, "", "hi\n", 0, false},
        {"after --", {"--", "echo", "hi"}, "", "hi\n", 0, false},
        {"verbose", {"-v", "echo", "hi"}, "", "hi\n", 0, true},
        {"quiet", {"-q", "echo", "hi"}, "", "hi\n", 0, false},
        {"long verbose, joined value", {"--verbose", "--grace-ms=300", "echo", "hi"}, "", "hi\n", 0, true},
        {"options after the command are its own", {"-v", "--grace-ms", "300", "echo", "--quiet", "-q"}, "",
         "--quiet -q\n", 0, true},
        {"a failing command ends without a summary", {"sh", "-c", "exit 3"}, "", "", 3, false},
        {"input through cat", {"-q", "cat"}, "hello\nworld\n", "hello\nworld\n", 0, false},
        {"input read line by line", {"sh", "-c", "read a; read b; echo \"$b $a\""}, "one\ntwo\n", "two one\n", 0, false},
        {"input is the runner's own, with no shell in between",
         {"sh", "-c", "cat; cat /proc/$PPID/comm"}, "in\n", "in\nsolkari-owner\n", 0, false},
        {"input without a newline", {"-q", "wc", "-c"}, "12345", "5\n", 0, false},
        {"no input", {"-q", "cat"}, "", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch;
        launch.input = c.input;
        RunnerRun run(c.args, launch);
        EXPECT_EQ(exitCode(run.finish()), c.code) << run.err();
        EXPECT_EQ(run.out(), c.out);
        if (c.summary)
            EXPECT_EQ(lastLine(run.err()).rfind("solkari-run: reason=root_exit code=", 0), 0u) << run.err();
        else
            EXPECT_EQ(run.err(), "");
        expectNothingLeft(run, tmp.path());
    }
}

TEST_F(SolkariRun, TheCommandReadsTheTerminal) {
    RunnerRun run({"-q", "sh", "-c", "echo ready; read line; echo \"got $line\""}, true);
    ASSERT_TRUE(run.waitForOutput("ready")) << run.out();
    std::string typed = "typed at the terminal\n";
    ASSERT_EQ(::write(run.terminalFd(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(exitCode(run.finish()), 0) << run.out();
    EXPECT_NE(run.out().find("got typed at the terminal\r\n"), std::string::npos) << run.out();
    expectNothingLeft(run, tmp.path());
}

struct OwnerCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    int code;
    const char* message;  // on standard error, if any
    bool builtIn;         // the supervisor runs in a child of the runner, without an exec
};

// What the command sees of its supervisor: the helper it is told to start guardians with, the
// executable its parent runs, and the name ps shows for it.
const std::vector<std::string> showSupervisor = {
    "sh", "-c", "echo \"$SOLKARI_NATIVE_OWNER_HELPER\"; readlink /proc/$PPID/exe; cat /proc/$PPID/comm"};

std::string shownSupervisor(const std::string& helper, const std::string& executable) {
    return helper + "\n" + executable + "\nsolkari-owner\n";
}

TEST_F(SolkariRun, FindsTheSupervisor) {
    std::string owner = std::filesystem::canonical(OWNER_BINARY).string();
    std::string missing = tmp.path() + "/no-owner";
    auto shown = [&](std::vector<std::string> args) {
        args.insert(args.end(), showSupervisor.begin(), showSupervisor.end());
        return args;
    };
    const OwnerCase cases[] = {
        {"--owner", shown({"--owner", owner, "-q"}), {"SOLKARI_OWNER=" + missing}, 0, nullptr, false},
        {"joined --owner", shown({"--owner=" + owner, "-q"}), {}, 0, nullptr, false},
        {"SOLKARI_OWNER", shown({"-q"}), {"SOLKARI_OWNER=" + owner}, 0, nullptr, false},
        {"empty SOLKARI_OWNER", shown({"-q"}), {"SOLKARI_OWNER="}, 0, nullptr, true},
        {"--owner not there", {"--owner", missing, "true"}, {"SOLKARI_OWNER=" + owner}, 125, "--owner ", false},
        {"SOLKARI_OWNER not there", {"true"}, {"SOLKARI_OWNER=" + missing}, 125, "SOLKARI_OWNER ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerRun run(c.args, false, c.environment);
        EXPECT_EQ(exitCode(run.finish()), c.code) << run.err();
        if (c.message != nullptr) {
            EXPECT_NE(run.err().find(std::string(c.message) + missing + ": not an executable file"), std::string::npos)
                << run.err();
        } else {
            EXPECT_EQ(run.err(), "");
            std::string executable = c.builtIn ? std::filesystem::canonical(runner()).string() : owner;
            EXPECT_EQ(run.out(), shownSupervisor(owner, executable));
        }
        expectNothingLeft(run, tmp.path());
    }

    // A runner elsewhere uses the supervisor beside it: the one built into it, with the one
    // beside it as the guardians' helper, by its real path.
    std::filesystem::create_directory(tmp.path() + "/bin");
    std::filesystem::copy_file(runner(), tmp.path() + "/bin/solkari-run");
    std::filesystem::create_symlink(owner, tmp.path() + "/bin/solkari-owner");
    Launch beside;
    beside.program = tmp.path() + "/bin/solkari-run";
    beside.environment = {"SOLKARI_OWNER="};
    RunnerRun run(shown({"-q"}), beside);
    EXPECT_EQ(exitCode(run.finish()), 0) << run.err();
    EXPECT_EQ(run.out(), shownSupervisor(owner, beside.program));
    expectNothingLeft(run, tmp.path());
}

// The runner blocks the signals it relays and ignores SIGPIPE; the command gets neither,
// whichever way the supervisor was started.
TEST_F(SolkariRun, TheCommandStartsWithNoSignalBlockedOrIgnored) {
    const std::vector<std::string> show = {"-q", "grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    for (const std::string& named : {std::string(), std::string(OWNER_BINARY)}) {
        SCOPED_TRACE(named);
        RunnerRun run(show, false, {"SOLKARI_OWNER=" + named});
        EXPECT_EQ(exitCode(run.finish()), 0) << run.err();
        EXPECT_EQ(run.out(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
        expectNothingLeft(run, tmp.path());
    }
}

// ---------------------------------------------------------------------------------------
// A reader of the runner's output that is slow or stalls.

struct LosslessCase {
    const char* name;
    std::string pipeline;  // SOURCE and RUNNER stand for the file and the runner
    std::string printed;
};

TEST_F(SolkariRun, EveryByteArrivesHoweverSlowTheReader) {
    // 64 MiB of bytes that repeat nowhere, far more than every buffer on the way holds.
    const std::size_t total = std::size_t{64} * 1024 * 1024;
    std::string source = tmp.path() + "/source";
    {
        std::string bytes(total, '\0');
        std::uint64_t state = 0x9e3779b97f4a7c15u;
        for (auto& byte : bytes) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            byte = static_cast<char>(state >> 56);
        }
        std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string copy = tmp.path() + "/copy";
    const LosslessCase cases[] = {
        {"to a file", "RUNNER cat SOURCE > '" + copy + "' && cmp SOURCE '" + copy + "' && echo identical", "identical\n"},
        {"to a reader that starts late", "RUNNER cat SOURCE | (sleep 2; wc -c)", std::to_string(total) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = std::regex_replace(std::regex_replace(c.pipeline, std::regex("SOURCE"), "'" + source + "'"),
                                                std::regex("RUNNER"), "'" + runner() + "'");
        Launch launch;
        launch.program = "/bin/sh";
        RunnerRun run({"-c", script}, launch);
        EXPECT_EQ(exitCode(run.finish(std::chrono::minutes(2))), 0) << run.err();
        EXPECT_EQ(run.out(), c.printed);
        EXPECT_EQ(run.err(), "");
        expectNothingLeft(run, tmp.path());
    }
}

struct SharedOutputCase {
    const char* name;
    std::string redirection;  // after the runner's command; FILE stands for the file written
    std::string owner;        // SOLKARI_OWNER: empty for the built-in supervisor, which joins the
                              // two streams itself; a named one runs the command through the runner
};

TEST_F(SolkariRun, OutputAndErrorSharingAFileKeepTheirOrder) {
    std::string file = tmp.path() + "/shared";
    const SharedOutputCase cases[] = {
        {"one file", "> FILE 2>&1", ""},
        {"one pipe", "2>&1 | cat > FILE", ""},
        {"one file, supervisor program", "> FILE 2>&1", OWNER_BINARY},
        {"one pipe, supervisor program", "2>&1 | cat > FILE", OWNER_BINARY},
    };
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "SOLKARI_OWNER='" + c.owner + "' '" + runner() +
                             "' sh -c 'i=0; while [ $i -lt 500 ]; do echo \"out $i\"; echo \"err $i\" >&2; "
                             "i=$((i+1)); done' " +
                             std::regex_replace(c.redirection, std::regex("FILE"), "'" + file + "'");
        Launch launch;
        launch.program = "/bin/sh";
        RunnerRun run({"-c", script}, launch);
        EXPECT_EQ(exitCode(run.finish()), 0) << run.err();
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, expected);
        expectNothingLeft(run, tmp.path());
    }
}

TEST_F(SolkariRun, AStalledReaderMakesTheSupervisorDropAndTheRunnerSaySo) {
    // Far more than every buffer on the way holds, so that the supervisor drops output while
    // the root writes it.
    std::string done = tmp.path() + "/done";
    RunnerRun run({"--lossy", "--buffer-kb", "64", "sh", "-c", "head -c 16000000 /dev/zero; touch '" + done + "'"},
                  false);
    ASSERT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(done); }, patience));
    EXPECT_EQ(exitCode(run.finish()), 1);
    EXPECT_LT(run.out().size(), 16000000u);
    EXPECT_NE(run.err().find("of output were lost"), std::string::npos) << run.err();
    std::string summary = lastLine(run.err());
    EXPECT_EQ(summary.rfind("solkari-run: reason=root_exit code=0 ", 0), 0u) << summary;
    EXPECT_EQ(summary.find(" dropped=0 frames"), std::string::npos) << summary;
    expectNothingLeft(run, tmp.path());
}

TEST_F(SolkariRun, ASlowReaderGetsEveryByteTheSupervisorDelivered) {
    // Nothing is read until the root is done: more than the supervisor's buffers hold, so
    // without the runner's own a reader this slow would lose most of it. The supervisor never
    // slows the root down, so a root this fast may still outrun the runner itself; whatever
    // the supervisor dropped is counted, and everything else reaches the reader.
    std::string done = tmp.path() + "/done";
    const long long total = 8000000;
    RunnerRun run({"--lossy", "-v", "sh", "-c", "head -c " + std::to_string(total) + " /dev/zero; touch '" + done + "'"},
                  false);
    ASSERT_TRUE(fixtures::eventually([&] { return std::filesystem::exists(done); }, patience));
    int code = exitCode(run.finish());
    EXPECT_EQ(run.out().find_first_not_of('\0'), std::string::npos);
    std::string summary = lastLine(run.err());
    auto at = summary.find(" dropped=");
    ASSERT_NE(at, std::string::npos) << summary;
    long long frames = std::atoll(summary.c_str() + at + 9);
    auto bytesAt = summary.find("frames/", at);
    ASSERT_NE(bytesAt, std::string::npos) << summary;
    long long bytes = std::atoll(summary.c_str() + bytesAt + 7);
    EXPECT_EQ(static_cast<long long>(run.out().size()) + bytes, total) << summary;
    EXPECT_EQ(code, frames == 0 ? 0 : 1) << run.err();
    EXPECT_EQ(run.err().find("of output were lost") != std::string::npos, frames != 0) << run.err();
    expectNothingLeft(run, tmp.path());
}

// ---------------------------------------------------------------------------------------
// The terminal after a run: a shell on a pseudo-terminal records the flags of its standard
// descriptors and the terminal's settings, runs one program, and compares.

struct TerminalCase {
    const char* name;
    std::string command;
    const char* printed;  // something the command prints, to show it ran
};

TEST_F(SolkariRun, TheTerminalIsLeftAsItWas) {
    std::string owner = std::string("'") + OWNER_BINARY + "' --startup-ms 5000 --grace-ms 500 --confirm-ms 5000 -- ";
    const TerminalCase cases[] = {
        {"runner", "'" + runner() + "' echo plain", "plain"},
        // Makes its input (the terminal) non-blocking and raw, and leaves it so.
        {"runner over a command that changes the terminal",
         "'" + runner() + "' perl -MFcntl -e 'fcntl(STDIN, F_SETFL, O_NONBLOCK); system(q(stty raw)); print qq(changed)'",
         "changed"},
        {"runner at a terminal stopped by SIGTERM",
         "exec 3<&0; '" + runner() + "' sleep 30 0<&3 & pid=$!; sleep 1; kill -TERM $pid; wait $pid; echo \"ended $?\"",
         "ended 129"},
        {"runner at a terminal out of time", "'" + runner() + "' --timeout 0.5 sleep 30; echo \"ended $?\"", "ended 124"},
        {"runner at a terminal over a command killed", "'" + runner() + "' sh -c 'kill -KILL $$'; echo \"ended $?\"",
         "ended 137"},
        {"runner at a terminal refusing its arguments", "'" + runner() + "' --frobnicate; echo \"ended $?\"",
         "ended 125"},
        {"supervisor writing to the terminal", "(echo ready; sleep 1; echo terminate) | " + owner + "/bin/echo hi",
         "\"event\":\"reaped\""},
        {"supervisor refusing to read the terminal", owner + "/bin/echo hi; echo \"status $?\"",
         "expects a parent on pipes (at a terminal, use solkari-run)\r\nstatus 1"},
    };
    const std::string state =
        "$(grep -h '^flags' /proc/$$/fdinfo/0 /proc/$$/fdinfo/1 /proc/$$/fdinfo/2 | tr -d ' \\t\\n'; stty -g)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = "before=" + state + "; " + c.command + "; after=" + state +
                             "; [ \"$before\" = \"$after\" ] && echo TERMINAL-SAME || echo \"TERMINAL-CHANGED $before "
                             "$after\"";
        Launch launch;
        launch.terminal = true;
        launch.program = "/bin/sh";
        RunnerRun run({"-c", script}, launch);
        EXPECT_EQ(exitCode(run.finish()), 0) << run.out();
        EXPECT_NE(run.out().find(c.printed), std::string::npos) << run.out();
        EXPECT_NE(run.out().find("TERMINAL-SAME"), std::string::npos) << run.out();
        expectNothingLeft(run, tmp.path());
    }
}

}  // namespace
