// Output is taken from the supervisor while there is room for it here, and held while this
// program's own reader is slow; past the room the supervisor holds the command. The standard
// descriptors are never switched to non-blocking mode (their flags belong to descriptions
// shared with the shell): each write is at most one pipe buffer's worth and is made only once
// poll says the descriptor can take it.
#include "run/relay.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/owner_protocol.h"
#include "protocol/parse.h"
#include "run/terminal.h"

namespace {

// One write never exceeds what a pipe that polls writable is sure to take without blocking.
constexpr std::size_t writeChunk = PIPE_BUF;

// Keys are passed on in pieces a terminal's input queue takes whole.
constexpr std::size_t keystrokeChunk = 4096;

// Keys are read only while fewer control bytes than this wait for the supervisor.
constexpr std::size_t controlRoom = 65536;

constexpr char ctrlD = 0x04;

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

// Lines for the supervisor's standard input, our own pipe end made non-blocking: the loop
// never waits on a supervisor that is busy.
struct Control {
    int fd = -1;
    std::string pending;
    bool closed = false;
};

void flushControl(Control& control) {
    while (!control.pending.empty() && !control.closed) {
        ssize_t n = ::write(control.fd, control.pending.data(), control.pending.size());
        if (n > 0) {
            control.pending.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else {
            // The supervisor is gone; its end of the run shows on its output.
            control.closed = true;
            control.pending.clear();
        }
    }
}

void send(Control& control, const std::string& line) {
    if (control.closed) return;
    control.pending += line;
    flushControl(control);
}

long long number(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoll(text);
    } catch (const std::exception&) {
        return -1;
    }
}

void terminate(Run& run, Control& control) {
    // Repeated terminates change nothing in the supervisor; one is enough.
    if (run.terminateSent) return;
    run.terminateSent = true;
    send(control, "terminate\n");
}

// As a shell passes Ctrl-C to its foreground job: to the command's whole process group. The
// root stays unreaped until the supervisor's final line, so its group id is not anyone else's.
// A second one within the grace means the command did not listen: the run stops.
void interrupt(Run& run, Control& control, const RelaySettings& settings) {
    Clock::time_point now = Clock::now();
    bool again = run.interruptedAt && now - *run.interruptedAt < settings.grace;
    if (run.rootPid > 0 && !run.reaped && !run.terminateSent && !again) {
        ::kill(-run.rootPid, SIGINT);
        run.interruptedAt = now;
        return;
    }
    terminate(run, control);
}

void sendSize(Control& control) {
    WindowSize size = windowSize();
    send(control, resizeLine(size.cols, size.rows));
}

// As a shell stops its foreground job (Ctrl-Z on pipes, SIGTSTP to this program): the command's
// process group first, with SIGSTOP because a group whose parent is in another session
// ignores SIGTSTP; then this program, with its terminal as it found it. When it is continued
// the terminal is made ours again and the group goes on.
void suspend(const Run& run, Control& control, const RelaySettings& settings) {
    bool live = run.rootPid > 0 && !run.reaped;
    if (live) ::kill(-run.rootPid, SIGSTOP);
    if (settings.terminal != nullptr) restoreTerminal(*settings.terminal);
    ::kill(::getpid(), SIGSTOP);
    if (settings.raw) makeRaw(0);
    if (live && settings.resizes) sendSize(control);
    if (live) ::kill(-run.rootPid, SIGCONT);
}

// SIGQUIT (Ctrl-\ at a terminal) and the user signals go to the command's process group as
// they came.
void pass(const Run& run, int signal) {
    if (run.rootPid > 0 && !run.reaped) ::kill(-run.rootPid, signal);
}

void handleLine(Run& run, Outbox& box, const RelaySettings& settings, const std::string& line) {
    if (settings.events) queue(box, 1, line + "\n");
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
        run.rootPid = static_cast<pid_t>(number(fields["pid"]));
    } else if (event == "output") {
        if (settings.events) return;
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

// Passes what was typed on; false once our input has ended.
bool relayKeys(const Run& run, Control& control, const RelaySettings& settings) {
    char buffer[keystrokeChunk];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) {
        // The command's terminal turns its suspend key into SIGTSTP for the foreground group;
        // when that is the root's own, whose parent is in another session, the kernel drops it.
        // A shell would have stopped the job: so does this program. Asked before the key goes:
        // once it has, a shell inside may have taken its terminal back from the job it stopped.
        bool lost = settings.raw && !run.reaped && stopKeyLost(run.rootPid, buffer, static_cast<std::size_t>(n));
        send(control, writeLine(buffer, static_cast<std::size_t>(n)));
        if (lost) suspend(run, control, settings);
        return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // Input from a file or pipe ends as a person ends it at a terminal.
    if (n == 0 && !settings.inputIsTerminal) send(control, writeLine(&ctrlD, 1));
    return false;
}

// Acts on the signals that came; true when one of them gives up on output still waiting for
// a reader that does not come, once the supervisor is done.
bool takeSignals(int signals, Run& run, Control& control, const RelaySettings& settings, bool supervisorDone) {
    signalfd_siginfo info{};
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int signal = static_cast<int>(info.ssi_signo);
        if (signal == SIGWINCH) {
            if (settings.resizes && run.started && !run.reaped) sendSize(control);
        } else if (signal == SIGTSTP) {
            suspend(run, control, settings);
        } else if (supervisorDone) {
            return true;
        } else if (signal == SIGINT) {
            interrupt(run, control, settings);
        } else if (signal == SIGTERM || signal == SIGHUP) {
            terminate(run, control);
        } else {
            pass(run, signal);
        }
    }
    return false;
}

// Reads event lines and acts on the whole ones; false once the supervisor's output ended.
bool readEvents(int fd, std::string& pending, Run& run, Outbox& box, const RelaySettings& settings) {
    bool open = readInto(fd, pending);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        handleLine(run, box, settings, pending.substr(start, nl - start));
        start = nl + 1;
    }
    pending.erase(0, start);
    return open;
}

// Milliseconds poll may wait: until the deadline, or for ever.
int pollTimeout(const Run& run, const RelaySettings& settings) {
    if (!settings.deadline || run.timedOut || run.stoppingAt) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*settings.deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

void checkDeadline(Run& run, Control& control, const RelaySettings& settings) {
    if (!settings.deadline || run.timedOut || run.stoppingAt || Clock::now() < *settings.deadline) return;
    run.timedOut = true;
    terminate(run, control);
}

}  // namespace

bool writeAll(int fd, const std::string& text) { return writeBytes(fd, text.data(), text.size()); }

std::string writeLine(const char* data, std::size_t size) {
    return "{\"version\":1,\"event\":\"write\",\"fd\":0,\"data\":\"" + owner_protocol::base64(data, size) + "\"}\n";
}

std::string resizeLine(int cols, int rows) {
    return "{\"version\":1,\"event\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) +
           "}\n";
}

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

std::string supervise(Run& run, Outbox& box, const Supervisor& supervisor, int signals, const RelaySettings& settings) {
    Control control;
    control.fd = supervisor.input;
    ::fcntl(control.fd, F_SETFL, ::fcntl(control.fd, F_GETFL) | O_NONBLOCK);
    // Start-up is confirmed before it is reported: nothing in this program needs preparing, and
    // the supervisor finds the word waiting instead of waiting for a round trip through us.
    send(control, "ready\n");
    std::string pending;
    std::string errors;
    bool eventsOpen = true;
    bool errorsOpen = true;
    bool inputOpen = settings.keystrokes;
    while (eventsOpen || errorsOpen || !box.chunks.empty()) {
        pollfd fds[6];
        nfds_t count = 0;
        auto add = [&](int fd, short events) {
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        add(signals, POLLIN);
        int eventsAt = eventsOpen && box.bytes < settings.room ? add(supervisor.events, POLLIN) : -1;
        int errorsAt = errorsOpen ? add(supervisor.errors, POLLIN) : -1;
        int outAt = !box.chunks.empty() ? add(box.chunks.front().fd, POLLOUT) : -1;
        int controlAt = !control.pending.empty() && !control.closed ? add(control.fd, POLLOUT) : -1;
        bool keysWanted = inputOpen && run.started && !run.reaped && !run.terminateSent && !control.closed &&
                          control.pending.size() < controlRoom;
        int keysAt = keysWanted ? add(0, POLLIN) : -1;
        if (::poll(fds, count, pollTimeout(run, settings)) < 0) {
            if (errno == EINTR) continue;
            queue(box, 2, std::string("solkari-run: poll: ") + std::strerror(errno) + "\n");
            break;
        }
        checkDeadline(run, control, settings);
        if ((fds[0].revents & POLLIN) && takeSignals(signals, run, control, settings, !eventsOpen && !errorsOpen))
            return pending;
        if (eventsAt >= 0 && fds[eventsAt].revents != 0)
            eventsOpen = readEvents(supervisor.events, pending, run, box, settings);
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
        if (controlAt >= 0 && fds[controlAt].revents != 0) flushControl(control);
        if (keysAt >= 0 && fds[keysAt].revents != 0) inputOpen = relayKeys(run, control, settings);
        // A reader that went away wants no more: the run stops as at SIGTERM.
        if (box.gone[1] && eventsOpen) terminate(run, control);
    }
    return pending;
}
