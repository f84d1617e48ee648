#include "run/supervisor.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// The descriptor our standard input travels on to the supervisor, which makes it the
// command's standard input.
constexpr int passedInput = 3;

// Moves source onto target in a child about to exec: first above every target, so that no
// source is overwritten before it is used.
void placeAt(const std::vector<std::pair<int, int>>& moves) {
    std::vector<std::pair<int, int>> lifted;
    for (auto [source, target] : moves) {
        int high = ::fcntl(source, F_DUPFD_CLOEXEC, 10);
        if (high < 0) ::_exit(1);
        lifted.emplace_back(high, target);
    }
    for (auto [source, target] : lifted)
        if (::dup2(source, target) < 0) ::_exit(1);
}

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
    words.push_back(commandPath);
    words.insert(words.end(), a.command.begin() + 1, a.command.end());
    return words;
}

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
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The supervisor's standard error is a pipe of ours too: it makes its descriptors
        // non-blocking, which must not reach a terminal shared with the shell.
        std::vector<std::pair<int, int>> moves = {{toChild[0], 0}, {fromChild[1], 1}, {errors[1], 2}};
        if (!mode.terminal) {
            int input = ::fcntl(0, F_GETFD) >= 0 ? 0 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (input < 0) ::_exit(1);
            moves.emplace_back(input, passedInput);
        }
        placeAt(moves);
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
        ::execv(argv[0], argv.data());
        std::fprintf(stderr, "solkari-run: %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(1);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ::close(errors[1]);
    return Supervisor{pid, toChild[1], fromChild[0], errors[0]};
}

int waitFor(const Supervisor& supervisor) {
    int status = 0;
    while (::waitpid(supervisor.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
