/*
 * Thin wrappers over descriptor, event-queue and clock calls that turn a failed call into a
 * std::runtime_error carrying errno's text. Deadlines are absolute milliseconds on the steady
 * clock from now(), and remainingMs turns them into poll timeouts. The event-queue helpers build a
 * platform::Change record and submit it to a Kqueue: to add a filter, to subscribe once to a
 * process's exit or exec, to arm a one-shot timer, or to delete a filter. blockingReadLine reads a
 * handshake line one byte at a time, so no byte after the newline is taken from the descriptor.
 */
#include "platform/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Longest handshake line accepted, newline excluded; blockingReadLine throws once its line grows
// past this.
constexpr std::size_t handshakeLineLimit = 65536;

// Milliseconds left until deadline, never negative and small enough for poll.
int remainingMs(int64_t deadline) {
    int64_t remaining = std::max<int64_t>(0, deadline - now());
    // Clamped so the cast cannot overflow: a deadline 3,000,000,000 ms away gives INT_MAX, and one
    // already past gives 0.
    return static_cast<int>(std::min<int64_t>(remaining, INT_MAX));
}

}  // namespace

// Never returns; the message is the given text, ": " and the description of errno as it stands
// when called.
void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

int64_t now() {
    // The steady clock does not move when the wall clock is set, so deadlines built from it keep
    // their length.
    auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

void fdFlags(int fd, bool nonblocking) {
    // Close-on-exec is set on every call; only the nonblocking flag depends on the argument.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) fail("close-on-exec");
    if (!nonblocking) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) fail("nonblocking fd");
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("nonblocking fd");
}

void pipePair(int fds[2]) {
    // O_CLOEXEC is set by pipe2 itself, so neither end exists for a moment without close-on-exec.
    if (pipe2(fds, O_CLOEXEC) < 0) fail("pipe");
}

void change(Kqueue& kq, int64_t ident, int16_t filter, uint16_t flags, uint32_t fflags, int64_t data) {
    platform::Change record{ident, filter, flags, fflags, data};
    if (kq.submit(record) < 0) fail("kevent change");
}

bool watchWithin(Kqueue& kq, int pid, bool& room) {
    // One-shot: the kernel drops the subscription after it fires once.
    platform::Change record{pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT | NOTE_EXEC, 0};
    room = true;
    if (kq.submit(record) == 0) return true;
    // The process is already gone; room stays true, so the caller can tell this apart from running
    // out of room.
    if (errno == ESRCH) return false;
    // Only the two descriptor-table exhaustion errors are reported through room; any other error
    // throws.
    if (errno != EMFILE && errno != ENFILE) fail("process exit subscription");
    room = false;
    return false;
}

bool watch(Kqueue& kq, int pid) {
    bool room = true;
    if (watchWithin(kq, pid, room)) return true;
    // Unlike watchWithin, running out of room is an error here; only a process already gone gives
    // false.
    if (!room) fail("process exit subscription");
    return false;
}

void timer(Kqueue& kq, int ident, int ms) { change(kq, ident, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, ms); }

void removeEvent(Kqueue& kq, int64_t ident, int16_t filter) {
    platform::Change record{ident, filter, EV_DELETE, 0, 0};
    // A filter that is already gone, such as a one-shot that has fired, counts as removed.
    if (kq.submit(record) == 0 || errno == ENOENT) return;
    fail("kevent delete");
}

std::string selfPath() {
    std::string path = platform::executablePath();
    if (path.empty()) throw std::runtime_error("helper executable path");
    // The kernel names the running executable by its own path, already free of symbolic links
    // and dot segments, so resolving it again would only walk it once per component; one
    // look-up still refuses a name that leads nowhere any more (the file was removed).
    struct stat status {};
    if (::stat(path.c_str(), &status) < 0) fail("helper realpath");
    return path;
}

std::string blockingReadLine(int fd, int64_t deadline) {
    std::string line;
    for (;;) {
        int remaining = remainingMs(deadline);
        // Checked before polling, because a zero timeout would make poll return at once and the
        // loop would spin.
        if (remaining == 0) throw std::runtime_error("handshake read deadline");
        pollfd ready{fd, POLLIN, 0};
        // A timeout and a failed poll both end the handshake with the deadline error.
        if (poll(&ready, 1, remaining) <= 0) throw std::runtime_error("handshake read deadline");
        char byte = 0;
        ssize_t got = read(fd, &byte, 1);
        if (got < 0) {
            // The byte was not there after all; the loop polls again with the time then left.
            if (errno == EINTR || errno == EAGAIN) continue;
            fail("handshake read");
        }
        if (got == 0) throw std::runtime_error("handshake EOF");
        // The newline is not kept: the bytes "ok\n" return "ok".
        if (byte == '\n') return line;
        line.push_back(byte);
        // Checked after the byte is added, so a line of exactly 65536 bytes passes and one more
        // byte throws.
        if (line.size() > handshakeLineLimit) throw std::runtime_error("handshake frame too large");
    }
}
