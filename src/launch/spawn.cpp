#include "launch/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

constexpr int rootGroupFailed = 121;
constexpr int readyWriteFailed = 122;
constexpr int settlingFailed = 123;
constexpr int wiringFailed = 124;
constexpr int parentGone = 125;
constexpr int execFailed = 127;

struct Pipes {
    int stdinPipe[2] = {-1, -1};
    int readyPipe[2] = {-1, -1};
    int stdoutPipe[2] = {-1, -1};
    int stderrPipe[2] = {-1, -1};
    int execPipe[2] = {-1, -1};
    std::map<int, std::pair<int, int>> extraPipes;  // root's descriptor -> (read end, write end)
};

// The child's end of an extra pipe: it reads an input and writes an output.
int childEnd(const Options& o, int number, const std::pair<int, int>& ends) {
    return o.extraFds.at(number) ? ends.first : ends.second;
}

int parentEnd(const Options& o, int number, const std::pair<int, int>& ends) {
    return o.extraFds.at(number) ? ends.second : ends.first;
}

void createPipes(const LaunchRequest& r, Pipes& p) {
    const Options& o = r.options;
    if (!o.pty && o.stdinFd < 0) pipePair(p.stdinPipe);
    pipePair(p.readyPipe);
    if (!o.pty) {
        pipePair(p.stdoutPipe);
        platform::widenPipe(p.stdoutPipe[0]);
    }
    if (!o.pty && !r.joinErrors) {
        pipePair(p.stderrPipe);
        platform::widenPipe(p.stderrPipe[0]);
    }
    if (o.guardian) pipePair(p.execPipe);
    if (now() >= r.startupDeadline) throw std::runtime_error("startup deadline before fork");
    for (auto& [number, input] : o.extraFds) {
        int ends[2];
        pipePair(ends);
        p.extraPipes[number] = {ends[0], ends[1]};
    }
}

// Everything between fork and exec runs here; it only moves descriptors as prepared and
// leaves through childExit, never returning.
[[noreturn]] void childExit(const Options& o, int execWrite, int code) {
    int error = errno;
    if (o.guardian) {
        ssize_t ignored = ::write(execWrite, &error, sizeof error);
        (void)ignored;
    }
    ::_exit(code);
}

void wireTerminal(const Options& o, int slave, int execWrite) {
    // An owner's root leads a session of its own: the terminal becomes its controlling
    // terminal, and its group the foreground. A guardian's root joins the guardian's session,
    // whose terminal the guardian already controls.
    if (!o.guardian && ::ioctl(slave, TIOCSCTTY, 0) < 0) childExit(o, execWrite, wiringFailed);
    for (int target = 0; target <= 2; ++target)
        if (::dup2(slave, target) < 0) childExit(o, execWrite, wiringFailed);
}

void wirePipes(const Options& o, const Pipes& p, int& execWrite) {
    int input = o.stdinFd >= 0 ? o.stdinFd : p.stdinPipe[0];
    int errors = p.stderrPipe[1] >= 0 ? p.stderrPipe[1] : p.stdoutPipe[1];
    std::map<int, int> targets = {{0, input}, {1, p.stdoutPipe[1]}, {2, errors}};
    for (auto& [number, ends] : p.extraPipes) targets[number] = childEnd(o, number, ends);
    int highest = targets.rbegin()->first;
    if (highest > 0x7ffffffd) {
        errno = EINVAL;
        childExit(o, execWrite, wiringFailed);
    }
    int base = highest + 1;
    if (o.guardian) {
        int moved = ::fcntl(execWrite, F_DUPFD_CLOEXEC, base);
        if (moved < 0) childExit(o, execWrite, wiringFailed);
        ::close(execWrite);
        execWrite = moved;
    }
    for (auto& [target, source] : targets) {
        source = ::fcntl(source, F_DUPFD_CLOEXEC, base);
        if (source < 0) childExit(o, execWrite, wiringFailed);
    }
    for (auto& [target, source] : targets)
        if (::dup2(source, target) < 0) childExit(o, execWrite, wiringFailed);
    // The inherited input now lives on 0 alone, as if the root had been started on it.
    if (o.stdinFd >= 0) ::close(o.stdinFd);
}

// Before the root can start anything in its group and session, the sentinel learns them,
// so that it can clean up should the supervisor die; a pty guardian's root takes the
// terminal's foreground (the terminal's stop signals are still ignored here). The step that
// failed, or 'R'.
char settle(const LaunchRequest& r) {
    int self = ::getpid();
    if (r.sentinel != nullptr && platform::guardWithSentinel(*r.sentinel, self, ::getsid(0)) < 0) return 'S';
    if (r.options.pty && r.options.guardian && ::tcsetpgrp(r.ptySlave, self) < 0) return 'F';
    return 'R';
}

// The child's one report: "R", or the letter of the step that failed followed by its errno.
bool report(int fd, char step, int error) {
    char line[16];
    std::size_t length = 0;
    line[length++] = step;
    if (step != 'R') {
        char digits[12];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + error % 10);
            error /= 10;
        } while (error > 0 && count < sizeof digits);
        while (count > 0) line[length++] = digits[--count];
    }
    line[length++] = '\n';
    return ::write(fd, line, length) == static_cast<ssize_t>(length);
}

// The child goes on to exec as soon as it has reported: nothing the parent does afterwards
// concerns it, so the two run side by side.
[[noreturn]] void child(const LaunchRequest& r, Pipes& p, int parent, bool admitted) {
    const Options& o = r.options;
    int execWrite = p.execPipe[1];
    // Where the kernel could not start it inside the run's group, it moves there itself before
    // anything of the root's runs.
    if (!admitted && platform::cgroupEnter(r.cgroupFd) < 0) childExit(o, execWrite, rootGroupFailed);
    // Should the supervisor be killed, the root goes with it rather than run on unsupervised.
    if (platform::dieWithParent(parent) < 0) childExit(o, execWrite, parentGone);
    ::close(p.readyPipe[0]);
    if (o.guardian) ::close(p.execPipe[0]);
    if ((o.guardian ? ::setpgid(0, 0) : ::setsid()) < 0) childExit(o, execWrite, rootGroupFailed);
    char step = settle(r);
    int error = errno;
    if (!report(p.readyPipe[1], step, error)) childExit(o, execWrite, readyWriteFailed);
    if (step != 'R') {
        errno = error;
        childExit(o, execWrite, settlingFailed);
    }
    ::close(p.readyPipe[1]);
    if (o.pty)
        wireTerminal(o, r.ptySlave, execWrite);
    else
        wirePipes(o, p, execWrite);
    if (platform::restoreDescriptorLimit(r.callerLimit) < 0) childExit(o, execWrite, wiringFailed);
    platform::restoreChildSignals(ignoredSignals, static_cast<int>(std::size(ignoredSignals)));
    ::execvp(r.argv[o.commandIndex], r.argv + o.commandIndex);
    childExit(o, execWrite, execFailed);
}

void closeChildEnds(const Options& o, Pipes& p) {
    ::close(p.readyPipe[1]);
    if (o.stdinFd >= 0) ::close(o.stdinFd);  // the root holds it now; a writer must see it go when the root does
    if (!o.pty) {
        ::close(p.stdinPipe[0]);
        ::close(p.stdoutPipe[1]);
        if (p.stderrPipe[1] >= 0) ::close(p.stderrPipe[1]);
    }
    for (auto& [number, ends] : p.extraPipes) ::close(childEnd(o, number, ends));
}

// Until the child reports, its group may not exist yet, and a caller that signals the group
// named in "started" must find it.
void awaitGroup(const LaunchRequest& r, Pipes& p, bool& rootGrouped) {
    std::string line = blockingReadLine(p.readyPipe[0], r.startupDeadline);
    ::close(p.readyPipe[0]);
    if (line.empty() || (line[0] != 'R' && line[0] != 'S' && line[0] != 'F') || (line[0] == 'R') != (line.size() == 1))
        throw std::runtime_error("root group handshake");
    rootGrouped = true;
    if (line[0] == 'R') return;
    errno = std::atoi(line.c_str() + 1);
    fail(line[0] == 'S' ? "root sentinel" : "PTY foreground group");
}

// The descriptors the parent keeps, each named by what the root sees.
void parentEnds(const LaunchRequest& r, const Pipes& p, LaunchedRoot& root) {
    const Options& o = r.options;
    root.input = o.pty ? r.ptyMaster : p.stdinPipe[1];
    if (o.pty) {
        root.outputs[r.ptyMaster] = 1;
    } else {
        root.outputs[p.stdoutPipe[0]] = 1;
        if (p.stderrPipe[0] >= 0) root.outputs[p.stderrPipe[0]] = 2;
    }
    for (auto& [number, ends] : p.extraPipes) {
        int fd = parentEnd(o, number, ends);
        if (o.extraFds.at(number))
            root.extraInputs[number] = fd;
        else
            root.outputs[fd] = number;
    }
}

// The child starts inside the run's group where the kernel can do that; admitted tells
// whether it did (no group counts as admitted).
pid_t forkRoot(const LaunchRequest& r, bool& admitted) {
    admitted = true;
    if (r.cgroupFd < 0) return ::fork();
    pid_t pid = platform::forkIntoCgroup(r.cgroupFd);
    if (pid >= 0 || (errno != ENOSYS && errno != E2BIG && errno != EINVAL)) return pid;
    admitted = false;
    return ::fork();
}

}  // namespace

int execResult(int fd, int64_t deadline) {
    int32_t value = 0;
    std::size_t received = 0;
    for (;;) {
        int remaining = static_cast<int>(std::max<int64_t>(0, deadline - now()));
        if (remaining == 0) throw std::runtime_error("exec handshake deadline");
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, remaining);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) throw std::runtime_error("exec handshake wait");
        ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + received, sizeof value - received);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) fail("exec handshake read");
        if (n == 0) {
            if (received == 0) return 0;
            throw std::runtime_error("truncated exec error");
        }
        received += static_cast<std::size_t>(n);
        if (received == sizeof value) {
            if (value > 0) return value;
            throw std::runtime_error("invalid exec error");
        }
    }
}

LaunchedRoot launchRoot(const LaunchRequest& r, int& rootPid, bool& rootGrouped) {
    Pipes p;
    createPipes(r, p);
    int parent = ::getpid();
    bool admitted = false;
    pid_t pid = forkRoot(r, admitted);
    if (pid < 0) fail("fork root");
    if (pid == 0) child(r, p, parent, admitted);
    if (r.options.guardian) ::close(p.execPipe[1]);
    rootPid = pid;
    closeChildEnds(r.options, p);
    // Not reaped yet, the child can be watched at once, while it sets itself up.
    if (!watch(r.kq, pid)) throw std::runtime_error("root exit watch");
    awaitGroup(r, p, rootGrouped);
    LaunchedRoot root;
    if (r.options.guardian) {
        root.execErrno = execResult(p.execPipe[0], r.startupDeadline);
        ::close(p.execPipe[0]);
    }
    parentEnds(r, p, root);
    return root;
}
