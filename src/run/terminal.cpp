/*
 * Records each standard descriptor's status flags and file identity, plus the settings of the
 * first one that is a terminal, and later puts back only what changed while each descriptor still
 * names the same file. saveTerminal must run before anything touches the descriptors, since
 * restoreTerminal only compares against that snapshot. makeRaw and windowSize serve a run on a
 * terminal. stopKeyLost reads /proc for the command's root to judge whether a suspend key typed at
 * its terminal would be dropped.
 */
#include "run/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <initializer_list>

namespace {

// A descriptor fstat rejects keeps flags -1, which restoreTerminal reads as not open at the start
// and skips; device and inode let it tell whether the descriptor was later pointed at another
// file.
StreamState streamState(int fd) {
    StreamState state;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return state;
    state.flags = ::fcntl(fd, F_GETFL);
    state.device = st.st_dev;
    state.inode = st.st_ino;
    return state;
}

// Only the flag words, the control characters and the two speeds are compared; settings equal in
// these count as unchanged.
bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

// Settings changed from the background would stop this program with SIGTTOU; blocked, the
// change goes through.
void setSettings(int fd, const termios& settings) {
    // The previous mask is put back afterwards, so the caller's mask is unchanged; tcsetattr is
    // retried only on EINTR, and any other error is given up silently.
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

// The lowest-numbered terminal wins: with input from a file and output on a terminal, terminal
// becomes 1. All three streams are recorded, terminals or not, so flag changes such as O_NONBLOCK
// can be undone.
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
        // A descriptor now closed, or reopened on another file, is left alone, so the old flags
        // never land on a file this program did not see at the start.
        if (now.flags < 0 || now.device != before.device || now.inode != before.inode) continue;
        if (now.flags != before.flags) ::fcntl(fd, F_SETFL, before.flags);
    }
    termios current{};
    if (saved.terminal < 0 || ::tcgetattr(saved.terminal, &current) != 0 || sameSettings(current, saved.settings))
        return;
    setSettings(saved.terminal, saved.settings);
}

// VMIN 1 with VTIME 0 makes each read return as soon as one byte has arrived, with no timer; the
// cleared input flags stop CR/NL translation and flow control from altering keys.
bool makeRaw(int fd) {
    termios settings{};
    if (!::isatty(fd) || ::tcgetattr(fd, &settings) != 0) return false;
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                               IXANY | IXOFF);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // Not past SIGTTOU, unlike the restore: started in the background, this program waits,
    // stopped, until it is brought to the foreground, instead of taking the shell's terminal.
    while (::tcsetattr(fd, TCSADRAIN, &settings) != 0 && errno == EINTR) {
    }
    return true;
}

WindowSize windowSize() {
    // A size with zero columns or rows counts as unknown, so the next descriptor is tried before
    // the default.
    for (int fd : {1, 0, 2}) {
        winsize size{};
        if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
            return WindowSize{size.ws_col, size.ws_row};
    }
    return WindowSize{};
}

namespace {

// The controlling terminal and its foreground group from /proc/PID/stat (fields 7 and 8).
struct TerminalOf {
    dev_t device = 0;
    long long foreground = -1;
};

// The command name in field 2 may hold spaces or parentheses, so parsing starts after the last ")
// ". The fields then read are the state, parent, group, session, terminal device and foreground
// group. On an unreadable file or a failed parse, foreground never equals a positive root.
TerminalOf terminalOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    TerminalOf found;
    auto end = text.rfind(") ");
    if (end == std::string::npos) return found;
    std::istringstream fields(text.substr(end + 2));
    std::string state;
    long long parent = 0;
    long long group = 0;
    long long session = 0;
    unsigned long long device = 0;
    if (fields >> state >> parent >> group >> session >> device >> found.foreground)
        found.device = static_cast<dev_t>(device);
    return found;
}

// Pseudo-terminal slaves are majors 136 to 143, numbered on from 256 per major.
std::string slavePath(dev_t device) {
    // Major 137, minor 5 gives (137 - 136) * 256 + 5, so /dev/pts/261; any other major gives an
    // empty path.
    unsigned int high = major(device);
    if (high < 136 || high > 143) return "";
    return "/dev/pts/" + std::to_string((high - 136) * 256 + minor(device));
}

// Whether the process ignores or catches the signal, from the masks of /proc/PID/status.
bool handles(pid_t pid, int signal) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    // The masks are hexadecimal with bit N-1 for signal N, so signal 2 tests 1 << 1; the offset 7
    // skips either seven-character prefix, and a set bit in either line counts.
    unsigned long long bit = 1ULL << (signal - 1);
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("SigIgn:", 0) != 0 && line.rfind("SigCgt:", 0) != 0) continue;
        if (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) return true;
    }
    return false;
}

}  // namespace

bool stopKeyLost(pid_t root, const char* keys, std::size_t size) {
    // The cheap /proc checks come first; the slave is opened with O_NOCTTY so this process never
    // takes it as its controlling terminal, and it is closed as soon as its settings are read.
    if (root <= 0) return false;
    TerminalOf terminal = terminalOf(root);
    if (terminal.foreground != root || handles(root, SIGTSTP)) return false;
    std::string path = slavePath(terminal.device);
    if (path.empty()) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    termios settings{};
    bool read = ::tcgetattr(fd, &settings) == 0;
    ::close(fd);
    // With ISIG off or the suspend character disabled, that key is plain input, not a lost stop.
    if (!read || (settings.c_lflag & ISIG) == 0 || settings.c_cc[VSUSP] == _POSIX_VDISABLE) return false;
    return std::memchr(keys, settings.c_cc[VSUSP], size) != nullptr;
}
