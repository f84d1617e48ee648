#include "run/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

StreamState streamState(int fd) {
    StreamState state;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return state;
    state.flags = ::fcntl(fd, F_GETFL);
    state.device = st.st_dev;
    state.inode = st.st_ino;
    return state;
}

bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Settings changed from the background would stop this program with SIGTTOU; blocked, the
// change goes through.
void setSettings(int fd, const termios& settings) {
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &previous);
    while (::tcsetattr(fd, TCSADRAIN, &settings) != 0 && errno == EINTR) {
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

TerminalState saveTerminal() {
    TerminalState saved;
    for (int fd = 0; fd < 3; ++fd) {
        saved.streams[fd] = streamState(fd);
        if (saved.terminal < 0 && ::isatty(fd) && ::tcgetattr(fd, &saved.settings) == 0) saved.terminal = fd;
    }
    return saved;
}

void restoreTerminal(const TerminalState& saved) {
    for (int fd = 0; fd < 3; ++fd) {
        const StreamState& before = saved.streams[fd];
        if (before.flags < 0) continue;
        StreamState now = streamState(fd);
        if (now.flags < 0 || now.device != before.device || now.inode != before.inode) continue;
        if (now.flags != before.flags) ::fcntl(fd, F_SETFL, before.flags);
    }
    termios current{};
    if (saved.terminal < 0 || ::tcgetattr(saved.terminal, &current) != 0 || sameSettings(current, saved.settings))
        return;
    setSettings(saved.terminal, saved.settings);
}

bool makeRaw(int fd) {
    termios settings{};
    if (!::isatty(fd) || ::tcgetattr(fd, &settings) != 0) return false;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                               IXANY | IXOFF);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    setSettings(fd, settings);
    return true;
}

WindowSize windowSize() {
    for (int fd : {1, 0, 2}) {
        winsize size{};
        if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
            return WindowSize{size.ws_col, size.ws_row};
    }
    return WindowSize{};
}
