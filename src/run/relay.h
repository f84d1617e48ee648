// The run as this program sees it: event lines in, the command's output out to our standard
// output and error, control lines (start-up, keys, sizes, the stop) back to the supervisor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "run/supervisor.h"
#include "run/terminal.h"

using Clock = std::chrono::steady_clock;

// Bytes on their way to standard output or error, in the order they arrived.
struct Chunk {
    int fd;
    std::string bytes;
    std::size_t offset = 0;
};

struct Outbox {
    std::deque<Chunk> chunks;
    std::size_t bytes = 0;
    bool gone[3] = {false, false, false};
};

void queue(Outbox& box, int fd, std::string bytes);

// How the relay behaves, fixed for the run.
struct RelaySettings {
    bool events = false;          // raw event lines out instead of the decoded output
    bool keystrokes = false;      // our standard input goes to the command's terminal as write lines
    bool inputIsTerminal = false; // else its end is typed as a Ctrl-D
    bool resizes = false;         // SIGWINCH sends our terminal's size
    std::size_t room = 0;         // output held here before the supervisor is left to wait
    Clock::duration grace{};      // a second Ctrl-C within this stops the run
    std::optional<Clock::time_point> deadline;
    const TerminalState* terminal = nullptr;  // put back while this program is stopped
    bool raw = false;                         // our terminal is in raw mode, again after a stop
};

// What the supervisor reported, as far as the end of the run needs it.
struct Run {
    bool started = false;
    bool failed = false;
    bool reaped = false;
    bool terminateSent = false;
    bool timedOut = false;
    pid_t rootPid = -1;
    std::string failedStage;
    std::string reason;
    int rootCode = -1;
    long long droppedFrames = 0;
    long long droppedBytes = 0;
    std::optional<Clock::time_point> stoppingAt;
    std::optional<Clock::time_point> interruptedAt;
    Clock::time_point reapedAt;
};

// Blocking write of everything; false once the descriptor is gone.
bool writeAll(int fd, const std::string& text);

// The control lines of a terminal run.
std::string writeLine(const char* data, std::size_t size);
std::string resizeLine(int cols, int rows);

// Until the supervisor has closed both its streams and everything it said has been written
// out. Returns what is left of an unfinished last event line.
std::string supervise(Run& run, Outbox& box, const Supervisor& supervisor, int signals, const RelaySettings& settings);
