// The runner's own standard descriptors and terminal: what they were when the run began, so
// that whatever happened to them during the run (the command's doing, or raw mode) is undone.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <termios.h>

struct StreamState {
    int flags = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

struct TerminalState {
    StreamState streams[3];
    int terminal = -1;  // the first standard descriptor that is a terminal
    termios settings{};
};

TerminalState saveTerminal();

// Puts back the status flags of the standard descriptors that still name the same file, and
// the terminal's settings if they differ.
void restoreTerminal(const TerminalState& saved);

// Restores on every way out of a scope, exceptions included.
class TerminalGuard {
public:
    explicit TerminalGuard(const TerminalState& saved) : saved_(saved) {}
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;
    ~TerminalGuard() { restoreTerminal(saved_); }

private:
    const TerminalState& saved_;
};

// Every key goes through as a byte: no echo, no line editing, no signals, no output
// processing (the command's own terminal does that). False when fd is not a terminal.
bool makeRaw(int fd);

struct WindowSize {
    int cols = 80;
    int rows = 24;
};

// The size of the first standard descriptor that is a terminal and knows one (output first),
// else 80 by 24.
WindowSize windowSize();

// Whether the keys typed at the terminal of the command whose root is root hold the terminal's
// suspend character while it makes signals (ISIG), with the root's own process group in front
// and the root leaving SIGTSTP at its default: its parent is in another session, so the kernel
// drops the SIGTSTP the key makes instead of stopping it. A root that ignores or catches the
// signal (a shell at its prompt, an editor) gets what it would get anywhere.
bool stopKeyLost(pid_t root, const char* keys, std::size_t size);
