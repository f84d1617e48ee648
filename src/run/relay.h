// The run as this program sees it: event lines in, the command's output out to our standard
// output and error, control words back to the supervisor.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "run/supervisor.h"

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

// What the supervisor reported, as far as the end of the run needs it.
struct Run {
    bool events = false;
    bool started = false;
    bool failed = false;
    bool reaped = false;
    bool terminateSent = false;
    std::string failedStage;
    std::string reason;
    int rootCode = -1;
    long long droppedFrames = 0;
    long long droppedBytes = 0;
    std::optional<Clock::time_point> stoppingAt;
    Clock::time_point reapedAt;
};

// Blocking write of everything; false once the descriptor is gone.
bool writeAll(int fd, const std::string& text);

// Until the supervisor has closed both its streams and everything it said has been written
// out. Returns what is left of an unfinished last event line.
std::string supervise(Run& run, Outbox& box, const Supervisor& supervisor, int signals, std::size_t room);
