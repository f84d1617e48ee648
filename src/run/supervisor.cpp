#include "run/supervisor.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "main/startup.h"
#include "run/joined.h"
#include "run/report.h"

namespace {

// The descriptor our standard input travels on to the supervisor, which makes it the
// command's standard input.
constexpr int passedInput = 3;

// A descriptor lifted above every target, so that no source is overwritten before it is used;
// closed when the supervisor starts.
int lifted(int fd) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    if (high < 0) throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
    return high;
}

// Owns the lifted copies until the supervisor has them.
struct Lifted {
    std::vector<int> fds;
    Lifted() = default;
    Lifted(const Lifted&) = delete;
    Lifted& operator=(const Lifted&) = delete;
    ~Lifted() {
        for (int fd : fds) ::close(fd);
    }
};

}  // namespace

std::vector<std::string> supervisorCommand(const std::string& program, const Arguments& a, const Mode& mode,
                                           const std::string& commandPath, bool builtIn) {
    std::vector<std::string> words = {program,   "--startup-ms", a.startupMs,    "--grace-ms",
                                      a.graceMs, "--confirm-ms", a.confirmMs,    "--stop-signal",
                                      mode.stopSignal};
    if (!a.lossy) words.emplace_back("--lossless");
    if (mode.terminal)
        words.insert(words.end(),
                     {"--pty", "--cols", std::to_string(mode.size.cols), "--rows", std::to_string(mode.size.rows)});
    else
        words.insert(words.end(), {"--stdin-fd", std::to_string(passedInput)});
    words.emplace_back("--");
    if (mode.joined && !builtIn) words.insert(words.end(), {ownPath(), joinedWord});
    words.push_back(commandPath);
    words.insert(words.end(), a.command.begin() + 1, a.command.end());
    return words;
}

namespace {

struct Pipes {
    int toChild[2];
    int fromChild[2];
    int errors[2];
};

// The three pipes to the supervisor, and where each end and our standard input go in it, each
// source lifted (and owned by high) so that no move overwrites a source not yet moved.
std::vector<std::pair<int, int>> makePipes(Pipes& p, const Mode& mode, Lifted& high) {
    if (::pipe2(p.toChild, O_CLOEXEC) != 0 || ::pipe2(p.fromChild, O_CLOEXEC) != 0 || ::pipe2(p.errors, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The supervisor's standard error is a pipe of ours too: it makes its descriptors
    // non-blocking, which must not reach a terminal shared with the shell.
    std::vector<std::pair<int, int>> moves = {{p.toChild[0], 0}, {p.fromChild[1], 1}, {p.errors[1], 2}};
    if (!mode.terminal) moves.emplace_back(0, passedInput);
    for (auto& move : moves) {
        high.fds.push_back(lifted(move.first));
        move.first = high.fds.back();
    }
    return moves;
}

Supervisor started(pid_t pid, int error, Pipes& p, const std::string& program) {
    ::close(p.toChild[0]);
    ::close(p.fromChild[1]);
    ::close(p.errors[1]);
    if (error != 0) {
        ::close(p.toChild[1]);
        ::close(p.fromChild[0]);
        ::close(p.errors[0]);
        throw std::runtime_error(program + ": " + std::strerror(error));
    }
    return Supervisor{pid, p.toChild[1], p.fromChild[0], p.errors[0]};
}

std::vector<char*> argumentVector(std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

// The supervisor as another program: posix_spawn rather than fork, since a spawn that shares
// our memory until the exec is the cheapest way to a new program.
Supervisor spawned(const std::vector<std::string>& words, const Mode& mode, const sigset_t& originalMask) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv = argumentVector(copy);
    Pipes p;
    Lifted high;
    std::vector<std::pair<int, int>> moves = makePipes(p, mode, high);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (auto [source, target] : moves) ::posix_spawn_file_actions_adddup2(&actions, source, target);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes, &pipe);
    ::posix_spawnattr_setsigmask(&attributes, &originalMask);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return started(pid, error, p, words[0]);
}

// The executable a guardian is started from: the found supervisor, by the path the kernel
// would give it if it ran.
std::string helperPath(const std::string& program) {
    char resolved[PATH_MAX];
    return ::realpath(program.c_str(), resolved) != nullptr ? std::string(resolved) : program;
}

// In the forked child: left as an exec of the supervisor would leave it, then the supervisor.
[[noreturn]] void becomeSupervisor(const std::vector<std::pair<int, int>>& moves, const Mode& mode,
                                   const sigset_t& originalMask, std::vector<std::string>& words,
                                   const std::string& helper) {
    for (auto [source, target] : moves)
        if (::dup2(source, target) < 0) ::_exit(statusFailed);
    ::close_range(mode.terminal ? 3 : passedInput + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    // What ps and pgrep show for the supervisor, as when it is started as a program.
    ::prctl(PR_SET_NAME, "solkari-owner", 0, 0, 0);
    // _exit, and nothing thrown let out: nothing of ours (the terminal's guard, buffered
    // output, the relay) may run a second time here.
    try {
        std::vector<char*> argv = argumentVector(words);
        ::_exit(run(static_cast<int>(words.size()), argv.data(), Embedding{helper, mode.joined}));
    } catch (...) {
        ::_exit(1);
    }
}

// The supervisor this program was built with, run in a child without an exec. The exec of a
// fresh static program pays the process's whole start-up again (the C library probes the
// processor, which costs dearly in a virtual machine): a sixth of a whole run's time.
Supervisor forked(const std::vector<std::string>& words, const Mode& mode, const sigset_t& originalMask) {
    std::string helper = helperPath(words[0]);
    std::vector<std::string> copy = words;
    Pipes p;
    Lifted high;
    std::vector<std::pair<int, int>> moves = makePipes(p, mode, high);
    pid_t pid = ::fork();
    if (pid == 0) becomeSupervisor(moves, mode, originalMask, copy, helper);
    return started(pid, pid < 0 ? errno : 0, p, words[0]);
}

}  // namespace

Supervisor launch(const std::vector<std::string>& words, const Mode& mode, const sigset_t& originalMask,
                  bool builtIn) {
    return builtIn ? forked(words, mode, originalMask) : spawned(words, mode, originalMask);
}

int waitFor(const Supervisor& supervisor) {
    int status = 0;
    while (::waitpid(supervisor.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
