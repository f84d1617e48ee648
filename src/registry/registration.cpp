/*
 * Registers this process with the owner over a Unix stream socket whose path and token come from
 * the environment. The handshake goes in a fixed order: connect, send a register line, expect
 * "registered", leave for a session of its own, take a new pseudo-terminal as the controlling
 * terminal when a pty is asked for, send "detached" and expect "released". Every step is bounded
 * by one absolute deadline. The socket is nonblocking, so connecting and writing wait through poll
 * rather than in the call. The connected descriptor goes back to the caller.
 */
#include "registry/registration.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/sys.h"
#include "protocol/owner_protocol.h"
#include "protocol/parse.h"
#include "scope/scope.h"

namespace {

// Milliseconds left before deadline, never negative, as a poll timeout.
int remaining(int64_t deadline) {
    // Same clamping as the deadline helper in sys.cpp: a past deadline gives 0 and a distant one
    // gives INT_MAX.
    int64_t left = deadline - now();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool waitWritable(int fd, int timeout) {
    pollfd request{fd, POLLOUT, 0};
    // A timeout and a poll error both count as not writable.
    return ::poll(&request, 1, timeout) > 0;
}

sockaddr_un registryAddress(const std::string& endpoint) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The limit leaves room in sun_path for the terminating NUL, which the copy includes through
    // size() + 1.
    if (endpoint.size() > platform::socketPathLimit()) throw std::runtime_error("registry path too long");
    std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
    return address;
}

void connectBefore(int fd, const sockaddr_un& address, int64_t deadline) {
    // On a nonblocking socket EINPROGRESS means the connect is still pending; its result is read
    // through SO_ERROR once the socket turns writable.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    if (errno != EINPROGRESS) fail("guardian registry connect");
    int timeout = remaining(deadline);
    if (timeout == 0 || !waitWritable(fd, timeout)) throw std::runtime_error("registry connect deadline");
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) fail("registry connect status");
    // errno is set to the pending error so that fail reports why the connect failed.
    if (pending != 0) {
        errno = pending;
        fail("registry connect completion");
    }
}

std::string registerLine(bool pty, const std::string& token) {
    std::string body = "\"event\":\"register\",\"kind\":\"";
    // The kind tells the owner whether a terminal will follow.
    body += pty ? "pty" : "command";
    body += "\",\"token\":\"";
    body += token;
    body += "\"";
    return owner_protocol::frame(body);
}

void expectReply(int fd, int64_t deadline, const char* event, const char* refusal) {
    Fields reply = parse(blockingReadLine(fd, deadline));
    // A reply with any other event ends the handshake with the given refusal text.
    if (reply["event"] != event) throw std::runtime_error(refusal);
}

void takeTerminal(const Options& options, int& ptyMaster, int& ptySlave, uint32_t& ttyDevice) {
    openRootTerminal(options, ptyMaster, ptySlave, ttyDevice);
    // TIOCSCTTY works only for a session leader without a controlling terminal, which is why this
    // runs after setsid in parentRegistration.
    if (::ioctl(ptySlave, TIOCSCTTY, 0) < 0) fail("controlling PTY");
    // The device the process information reports as its terminal must be the slave just opened.
    if (info(::getpid()).e_tdev != ttyDevice) throw std::runtime_error("guardian controlling TTY mismatch");
}

}  // namespace

void openRootTerminal(const Options& options, int& ptyMaster, int& ptySlave, uint32_t& ttyDevice) {
    // Options already keeps rows and cols below 65536, so these casts do not truncate.
    auto rows = static_cast<unsigned short>(options.rows);
    auto cols = static_cast<unsigned short>(options.cols);
    if (platform::openTerminal(ptyMaster, ptySlave, rows, cols) < 0) fail("openpty");
    // The master is read and written by the loop, so it is made nonblocking; the slave stays
    // blocking. Both are set close-on-exec.
    fdFlags(ptyMaster, true);
    fdFlags(ptySlave, false);
    struct stat device;
    if (::fstat(ptySlave, &device) < 0) fail("PTY device");
    // The slave's device number, which takeTerminal then compares with the process's terminal.
    ttyDevice = static_cast<uint32_t>(device.st_rdev);
}

int parentRegistration(const Options& options, int& ptyMaster, int& ptySlave, uint32_t& ttyDevice,
                       int64_t deadline) {
    const char* endpoint = std::getenv("SOLKARI_NATIVE_OWNER_ENDPOINT");
    const char* token = std::getenv("SOLKARI_NATIVE_OWNER_TOKEN");
    // Both variables are required; either one missing stops registration before a socket is made.
    if (endpoint == nullptr || token == nullptr) throw std::runtime_error("native owner environment required");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("guardian registration socket");
    fdFlags(fd, true);
    connectBefore(fd, registryAddress(endpoint), deadline);
    blockingLine(fd, registerLine(options.pty, token), deadline);
    expectReply(fd, deadline, "registered", "registration refused");
    // The scope check above needed us inside the enclosing scope; the detach check needs
    // us out of it, leading a session of our own.
    if (::setsid() < 0) fail("guardian setsid");
    // Without a pty the three terminal out-parameters are left as the caller passed them.
    if (options.pty) takeTerminal(options, ptyMaster, ptySlave, ttyDevice);
    blockingLine(fd, owner_protocol::frame("\"event\":\"detached\""), deadline);
    expectReply(fd, deadline, "released", "release refused");
    // The caller owns the socket from here and must close it.
    return fd;
}

void blockingLine(int fd, const std::string& line, int64_t deadline) {
    std::size_t written = 0;
    while (written < line.size()) {
        int timeout = remaining(deadline);
        // Each write waits for room first; reaching the deadline with bytes still unsent throws.
        if (timeout == 0 || !waitWritable(fd, timeout)) throw std::runtime_error("handshake write deadline");
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw std::runtime_error("handshake closed");
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            fail("handshake write");
        }
    }
}
