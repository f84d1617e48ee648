#include "protocol/output.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "protocol/owner_protocol.h"

namespace {

constexpr uint64_t controlLimit = 16;
// Several whole output lines (10983 bytes each for a full read) per gathered write, so that a
// reader that keeps up takes them with few calls; still bounded, so that one writer cannot
// hold up the loop's other work.
constexpr uint64_t flushBudget = 65536;
// Frames taken into one gathered write.
constexpr int gatherLimit = 128;  // more than a queue holds

}  // namespace

Output::Output(int fd, Kqueue& kq, bool lossy) : fd(fd), kq(&kq), lossy(lossy) { fdFlags(fd, true); }

void Output::push(std::string bytes, bool data, bool seal, uint64_t cost) {
    if (sealed || broken) return;
    if (bytes.empty()) return;
    if (data && full() && !holds) {
        if (lossy) {
            dropped += 1;
            droppedBytes += cost;
        } else {
            overflow = true;
        }
        return;
    }
    if (!data && !seal && controlQueued == controlLimit) {
        broken = true;
        return;
    }
    frames.push_back(Frame{std::move(bytes), data});
    if (data)
        dataQueued += 1;
    else
        controlQueued += 1;
    if (seal) sealed = true;
}

namespace {

// The queued bytes from the oldest frame on, as one gathered write of at most budget bytes.
int gather(const std::deque<Output::Frame>& frames, uint64_t offset, uint64_t budget, iovec* pieces) {
    int count = 0;
    for (const Output::Frame& frame : frames) {
        if (count == gatherLimit || budget == 0) break;
        uint64_t left = frame.bytes.size() - offset;
        uint64_t n = budget < left ? budget : left;
        pieces[count].iov_base = const_cast<char*>(frame.bytes.data() + offset);
        pieces[count].iov_len = static_cast<std::size_t>(n);
        ++count;
        budget -= n;
        offset = 0;
    }
    return count;
}

}  // namespace

// Takes written bytes off the front of the queue: whole frames leave, a partial one keeps
// its offset.
void Output::consume(uint64_t written) {
    while (written > 0) {
        Frame& oldest = frames.front();
        uint64_t left = oldest.bytes.size() - offset;
        if (written < left) {
            offset += written;
            return;
        }
        written -= left;
        if (oldest.data)
            dataQueued -= 1;
        else
            controlQueued -= 1;
        frames.pop_front();
        offset = 0;
    }
}

void Output::flush() {
    if (broken) {
        unwatch();
        return;
    }
    bool full = false;
    if (!frames.empty()) {
        // Several lines go out in one gathered write, within the budget; a short write means
        // the descriptor is full, and another would only find EAGAIN.
        iovec pieces[gatherLimit];
        int count = gather(frames, offset, flushBudget, pieces);
        uint64_t asked = 0;
        for (int i = 0; i < count; ++i) asked += pieces[i].iov_len;
        ssize_t written = ::writev(fd, pieces, count);
        if (written < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                broken = true;
            else
                full = true;
        } else if (written == 0) {
            broken = true;
        } else {
            consume(static_cast<uint64_t>(written));
            full = static_cast<uint64_t>(written) < asked;
        }
    }
    // The interest is taken when the descriptor turns bytes away and kept until the queue is
    // empty, so that a reader that keeps up costs no registration changes at all. A queue left
    // over only by the budget has no interest; the loop sees it through backlog().
    if (broken || frames.empty()) {
        unwatch();
    } else if (full && !writeArmed) {
        change(*kq, fd, EVFILT_WRITE, EV_ADD, 0, 0);
        writeArmed = true;
    }
}

void Output::emit(const std::string& body) { push(owner_protocol::frame(body), false, false, 0); }

std::string Output::counters() const {
    std::string text = ",\"queued\":";
    text += std::to_string(dataQueued + controlQueued);
    text += ",\"dropped\":";
    text += std::to_string(dropped);
    text += ",\"dropped_bytes\":";
    text += std::to_string(droppedBytes);
    return text;
}

void Output::emitLogDropped() {
    if (dropped == 0 || controlQueued == controlLimit) return;
    std::string body = "\"event\":\"log_dropped\",\"frames\":";
    body += std::to_string(dropped);
    body += ",\"bytes\":";
    body += std::to_string(droppedBytes);
    emit(body);
}

void Output::discard() {
    frames.clear();
    offset = 0;
    dataQueued = 0;
    controlQueued = 0;
}

void Output::unwatch() {
    if (writeArmed) {
        removeEvent(*kq, fd, EVFILT_WRITE);
        writeArmed = false;
    }
}
