// Output is taken from the supervisor as fast as it comes and held here while this program's
// own reader is slow. The standard descriptors are never switched to non-blocking mode (their
// flags belong to descriptions shared with the shell): each write is at most one pipe buffer's
// worth and is made only once poll says the descriptor can take it.
#include "run/relay.h"

#include <limits.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/parse.h"

namespace {

// One write never exceeds what a pipe that polls writable is sure to take without blocking.
constexpr std::size_t writeChunk = PIPE_BUF;

bool writeBytes(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A descriptor someone else made non-blocking is waited for, not given up on.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

void discard(Outbox& box, int fd) {
    box.gone[fd] = true;
    std::deque<Chunk> kept;
    for (auto& chunk : box.chunks) {
        if (chunk.fd == fd)
            box.bytes -= chunk.bytes.size() - chunk.offset;
        else
            kept.push_back(std::move(chunk));
    }
    box.chunks = std::move(kept);
}

// One write of the oldest chunk, after poll said its descriptor can take some.
void writeSome(Outbox& box) {
    Chunk& front = box.chunks.front();
    std::size_t size = std::min(writeChunk, front.bytes.size() - front.offset);
    ssize_t n = ::write(front.fd, front.bytes.data() + front.offset, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        discard(box, front.fd);
        return;
    }
    front.offset += static_cast<std::size_t>(n);
    box.bytes -= static_cast<std::size_t>(n);
    if (front.offset == front.bytes.size()) box.chunks.pop_front();
}

long long number(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

void terminate(Run& run, const Supervisor& supervisor) {
    // Repeated terminates change nothing in the supervisor; one is enough.
    if (run.terminateSent) return;
    run.terminateSent = true;
    writeAll(supervisor.input, "terminate\n");
}

void handleLine(Run& run, Outbox& box, const Supervisor& supervisor, const std::string& line) {
    if (run.events) queue(box, 1, line + "\n");
    Fields fields;
    try {
        fields = parse(line);
    } catch (const std::exception& error) {
        queue(box, 2, std::string("solkari-run: unreadable event line (") + error.what() + ")\n");
        run.failed = true;
        return;
    }
    const std::string& event = fields["event"];
    if (event == "started") {
        run.started = true;
        // Start-up is confirmed at once: nothing in this program needs preparing.
        writeAll(supervisor.input, "ready\n");
    } else if (event == "output") {
        if (run.events) return;
        try {
            queue(box, fields["stream"] == "stderr" ? 2 : 1, decode(fields["data"]));
        } catch (const std::exception& error) {
            queue(box, 2, std::string("solkari-run: undecodable output (") + error.what() + ")\n");
            run.failed = true;
        }
    } else if (event == "stopping") {
        run.stoppingAt = Clock::now();
        if (run.reason.empty()) run.reason = fields["reason"];
    } else if (event == "root_exit") {
        run.rootCode = static_cast<int>(number(fields["code"]));
    } else if (event == "failed") {
        run.failed = true;
        run.failedStage = fields["stage"];
    } else if (event == "reaped") {
        run.reaped = true;
        run.reapedAt = Clock::now();
        run.reason = fields["reason"];
        run.droppedFrames = number(fields["dropped"]);
        run.droppedBytes = number(fields["dropped_bytes"]);
    }
}

// Reads what is there; false at end of file or on an error.
bool readInto(int fd, std::string& text) {
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool writeAll(int fd, const std::string& text) { return writeBytes(fd, text.data(), text.size()); }

void queue(Outbox& box, int fd, std::string bytes) {
    if (box.gone[fd] || bytes.empty()) return;
    box.bytes += bytes.size();
    // Small pieces for the same descriptor share a chunk, so that a stream of short lines
    // is written in full chunks.
    if (!box.chunks.empty() && box.chunks.back().fd == fd && box.chunks.back().bytes.size() < 65536)
        box.chunks.back().bytes += bytes;
    else
        box.chunks.push_back(Chunk{fd, std::move(bytes)});
}

// Events are read only while the outbox has room: past that, the supervisor holds the
// command's output back, and drops it only if this program takes nothing for a while.
std::string supervise(Run& run, Outbox& box, const Supervisor& supervisor, int signals, std::size_t room) {
    std::string pending;
    std::string errors;
    bool eventsOpen = true;
    bool errorsOpen = true;
    while (eventsOpen || errorsOpen || !box.chunks.empty()) {
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {signals, POLLIN, 0};
        int eventsAt = -1;
        int errorsAt = -1;
        if (eventsOpen && box.bytes < room) {
            eventsAt = static_cast<int>(count);
            fds[count++] = {supervisor.events, POLLIN, 0};
        }
        if (errorsOpen) {
            errorsAt = static_cast<int>(count);
            fds[count++] = {supervisor.errors, POLLIN, 0};
        }
        int outAt = -1;
        if (!box.chunks.empty()) {
            outAt = static_cast<int>(count);
            fds[count++] = {box.chunks.front().fd, POLLOUT, 0};
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            queue(box, 2, std::string("solkari-run: poll: ") + std::strerror(errno) + "\n");
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                // Once the supervisor is done, a stop signal gives up on output still waiting
                // for a reader that does not come.
                if (!eventsOpen && !errorsOpen) return pending;
                terminate(run, supervisor);
            }
        }
        if (eventsAt >= 0 && fds[eventsAt].revents != 0) {
            eventsOpen = readInto(supervisor.events, pending);
            std::size_t start = 0;
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
                handleLine(run, box, supervisor, pending.substr(start, nl - start));
                start = nl + 1;
            }
            pending.erase(0, start);
        }
        if (errorsAt >= 0 && fds[errorsAt].revents != 0) {
            errorsOpen = readInto(supervisor.errors, errors);
            auto nl = errors.rfind('\n');
            if (nl != std::string::npos || !errorsOpen) {
                std::size_t cut = nl == std::string::npos ? errors.size() : nl + 1;
                queue(box, 2, errors.substr(0, cut));
                errors.erase(0, cut);
            }
        }
        if (outAt >= 0 && fds[outAt].revents != 0) {
            if (fds[outAt].revents & (POLLERR | POLLNVAL))
                discard(box, fds[outAt].fd);
            else
                writeSome(box);
        }
        // A reader that went away wants no more: the run stops as at Ctrl-C.
        if (box.gone[1] && eventsOpen) terminate(run, supervisor);
    }
    return pending;
}
