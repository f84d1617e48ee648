#include "run/supervisor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "run/joined.h"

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
                                           const std::string& commandPath) {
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
    if (!mode.joiner.empty()) words.insert(words.end(), {mode.joiner, joinedWord});
    words.push_back(commandPath);
    words.insert(words.end(), a.command.begin() + 1, a.command.end());
    return words;
}

// posix_spawn rather than fork: the supervisor is started on every run, and a spawn that
// shares our memory until the exec is the cheapest way there.
Supervisor launch(const std::vector<std::string>& words, const Mode& mode, const sigset_t& originalMask) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);

    int toChild[2];
    int fromChild[2];
    int errors[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The supervisor's standard error is a pipe of ours too: it makes its descriptors
    // non-blocking, which must not reach a terminal shared with the shell.
    std::vector<std::pair<int, int>> moves = {{toChild[0], 0}, {fromChild[1], 1}, {errors[1], 2}};
    if (!mode.terminal) moves.emplace_back(0, passedInput);
    Lifted high;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    for (auto [source, target] : moves) {
        high.fds.push_back(lifted(source));
        ::posix_spawn_file_actions_adddup2(&actions, high.fds.back(), target);
    }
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
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(errors[1]);
    if (error != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::close(errors[0]);
        throw std::runtime_error(words[0] + ": " + std::strerror(error));
    }
    return Supervisor{pid, toChild[1], fromChild[0], errors[0]};
}

int waitFor(const Supervisor& supervisor) {
    int status = 0;
    while (::waitpid(supervisor.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
