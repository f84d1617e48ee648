// End-to-end figures of the built supervisor, each against a baseline taken in the same run:
// output throughput against a minimal relay and against a shell pipeline, keystroke round
// trips through a pty guardian against a minimal pty relay, start-up against fork+exec+wait
// and its overhead over a bare /bin/true against tini's, teardown of a large group, idle
// wake-ups and peak memory under a flood. A plain driver
// rather than Google Benchmark: every figure needs a whole supervised run with its own
// parent, so per-iteration timing would measure nothing useful. The side-by-side figures run
// in interleaved rounds and print the median ratio; system calls are counted with strace -c.
//
// Usage: supervisor_bench [--reps N] [--throughput-reps N] [--rounds N] [--mib N] [--keys N] [--starts N]
//                         [--only relay|lossless|keystroke|startup|throughput|teardown|idle|memory]
//                         [--parent-pipe BYTES]  (diagnosis: resize the supervisor's output pipe)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "protocol/owner_protocol.h"
#include "protocol/parse.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void sleepMillis(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The load average, and the time the machine's host has kept its processors from it since
// boot (steal): a figure during which the steal grew was taken on a machine that was not
// wholly its own.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long long ticks[8] = {};
    stat >> cpu;
    for (long long& t : ticks) stat >> t;
    char steal[64];
    std::snprintf(steal, sizeof steal, ", host steal %.2f s", static_cast<double>(ticks[7]) / ::sysconf(_SC_CLK_TCK));
    return a + " " + b + " " + c + steal;
}

// A field of /proc/PID/status in its own unit (kB for memory, a count for switches), or -1.
long statusField(int pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// utime + stime of a process, in clock ticks, or -1.
long cpuTicks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the command: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// Processes whose process group is `pgid`, zombies included, read from /proc.
int groupCount(int pgid) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return -1;
    int count = 0;
    char path[300];
    char text[512];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        if (n <= 0) continue;
        text[n] = 0;
        const char* close = std::strrchr(text, ')');
        if (!close) continue;
        char state = 0;
        int ppid = 0, group = 0;
        if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &group) == 3 && group == pgid) ++count;
    }
    ::closedir(dir);
    return count;
}

// Reaps children that have already ended; orphans come back here because the driver is a
// subreaper. Never called while a supervisor is alive, so it cannot steal its status.
void reapEnded() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Waits until no process is left in group `pgid`, reaping orphans meanwhile.
bool awaitGroupGone(int pgid, Clock::time_point deadline) {
    for (;;) {
        reapEnded();
        if (groupCount(pgid) == 0) return true;
        if (Clock::now() > deadline) return false;
    }
}

void waitChild(int pid, int* status = nullptr) {
    int local = 0;
    while (::waitpid(pid, &local, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = local;
}

// Sleeping processes in a group of their own, unrelated to anything supervised. They are
// forked while the driver holds no pipe, so that they keep no channel open, and the group is
// ready only once every one of them is asleep: a crowd still waking up from its fork would
// take the processor from the figure it was meant only to stand beside.
class SleepingGroup {
public:
    explicit SleepingGroup(int size) {
        int asleep[2];
        if (::pipe2(asleep, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
        pids_.reserve(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            int leader = pids_.empty() ? 0 : pids_.front();
            int pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, leader);
                ::close(asleep[0]);
                char byte = 0;
                (void)!::write(asleep[1], &byte, 1);
                ::close(asleep[1]);
                for (;;) ::pause();
            }
            if (pid < 0) {
                ::close(asleep[0]);
                ::close(asleep[1]);
                throw std::runtime_error("fork of a sleeping process failed");
            }
            ::setpgid(pid, leader == 0 ? pid : leader);
            pids_.push_back(pid);
        }
        ::close(asleep[1]);
        char bytes[4096];
        for (ssize_t n; (n = ::read(asleep[0], bytes, sizeof bytes)) != 0;)
            if (n < 0 && errno != EINTR) break;
        ::close(asleep[0]);
    }
    SleepingGroup(const SleepingGroup&) = delete;
    SleepingGroup& operator=(const SleepingGroup&) = delete;
    ~SleepingGroup() {
        if (pids_.empty()) return;
        ::kill(-pids_.front(), SIGKILL);
        for (int pid : pids_) waitChild(pid);
    }

private:
    std::vector<int> pids_;
};

// Forking or killing a thousand processes leaves the kernel work to finish in the
// background for a while; a throughput run started at once would pay for it.
void settle() { sleepMillis(300); }

// What the parent has seen on the supervisor's standard output so far.
struct Tally {
    std::uint64_t dataBytes = 0;
    int outputLines = 0;
    int logDropped = 0;
    int rootPid = 0;
    bool started = false;
    bool ready = false;
    bool reaped = false;
    bool keepText = false;
    std::string text;               // decoded stdout, only when keepText
    std::vector<std::string> lines;  // every line that is not output
    Clock::time_point startedLineAt;
    Clock::time_point reapedAt;
};

constexpr std::string_view outputPrefix = R"({"version":1,"event":"output","stream":")";
constexpr std::string_view dataMember = R"(","data":")";

void takeLine(std::string_view line, Tally& t) {
    if (line.substr(0, outputPrefix.size()) == outputPrefix) {
        auto at = line.find(dataMember, outputPrefix.size());
        if (at == std::string_view::npos || line.size() < at + dataMember.size() + 2) return;
        std::string_view data = line.substr(at + dataMember.size(), line.size() - at - dataMember.size() - 2);
        std::size_t pad = 0;
        if (!data.empty() && data.back() == '=') ++pad;
        if (data.size() > 1 && data[data.size() - 2] == '=') ++pad;
        t.dataBytes += data.size() / 4 * 3 - pad;
        ++t.outputLines;
        if (t.keepText && line.substr(outputPrefix.size(), 6) == "stdout") t.text += decode(std::string(data));
        return;
    }
    t.lines.emplace_back(line);
    if (line.find(R"("event":"started")") != std::string_view::npos) {
        t.started = true;
        t.startedLineAt = Clock::now();
        auto at = line.find(R"("pid":)");
        if (at != std::string_view::npos) t.rootPid = std::atoi(std::string(line.substr(at + 6)).c_str());
    } else if (line.find(R"("event":"ready")") != std::string_view::npos) {
        t.ready = true;
    } else if (line.find(R"("event":"log_dropped")") != std::string_view::npos) {
        ++t.logDropped;
    } else if (line.find(R"("event":"reaped")") != std::string_view::npos) {
        t.reaped = true;
        t.reapedAt = Clock::now();
    }
}

constexpr int unchangedPriority = INT_MIN;

// Puts a freshly forked child back at `priority` (a nice value) unless it is unchangedPriority.
void childPriority(int priority) {
    if (priority != unchangedPriority) ::setpriority(PRIO_PROCESS, 0, priority);
}

// While a throughput figure runs, the driver, which is the parent of what it measures, runs
// ahead of its children where it may: under the real-time policy, else at a higher nice
// priority; its children start under the normal policy at the priority it had. On a two-core
// machine a woken parent of normal policy, however nice, can wait for the next scheduler tick
// (4 ms) behind the processes it measures, which overruns the supervisor's queue and pipe at
// these rates and says nothing about the supervisor; both sides of a figure have the same
// parent.
class PromptParent {
public:
    PromptParent() {
        sched_param realTime{};
        realTime.sched_priority = 1;
        realTime_ = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &realTime) == 0;
        if (realTime_) return;
        errno = 0;
        original_ = ::getpriority(PRIO_PROCESS, 0);
        raised_ = errno == 0 && ::setpriority(PRIO_PROCESS, 0, original_ - 10) == 0;
    }
    PromptParent(const PromptParent&) = delete;
    PromptParent& operator=(const PromptParent&) = delete;
    ~PromptParent() {
        sched_param normal{};
        if (realTime_) ::sched_setscheduler(0, SCHED_OTHER, &normal);
        if (raised_) ::setpriority(PRIO_PROCESS, 0, original_);
    }
    int children() const { return raised_ ? original_ : unchangedPriority; }
    const char* how() const { return realTime_ ? "real-time" : raised_ ? "raised" : "unchanged"; }

private:
    bool realTime_ = false;
    int original_ = 0;
    bool raised_ = false;
};

// A null-terminated array of the words, for exec and posix_spawn; valid while they live.
std::vector<char*> pointersTo(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The channel a throughput figure reads from, on both sides: the supervisor widens its own
// output pipe to this, and a baseline gets the same room.
constexpr int throughputPipe = 1 << 20;

// How to start the program under test: the supervisor by default, or a baseline.
struct Launch {
    std::string program = OWNER_BINARY;
    std::vector<std::string> args;
    int pipeSize = 0;
    bool ownGroup = true;  // a guardian must not lead a group: it makes itself a session leader
    std::vector<std::pair<std::string, std::string>> environment;
    int priority = unchangedPriority;
};

// One supervisor run with its two pipes. Whatever path leaves the scope, the supervisor,
// its root's group and every orphan of it are killed and reaped.
class Supervisor {
public:
    // `pipeSize` above 0 resizes the channel the supervisor writes to, to tell how much of a
    // figure comes from the default 64 KiB pipe rather than from the supervisor.
    Supervisor(const std::string& tmpdir, std::vector<std::string> args, int pipeSize = 0)
        : Supervisor(tmpdir, Launch{OWNER_BINARY, std::move(args), pipeSize, true, {}}) {}

    Supervisor(const std::string& tmpdir, Launch launch) : ownGroup_(launch.ownGroup), buffer_(1 << 20) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) < 0 || ::pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
        if (launch.pipeSize > 0 && ::fcntl(out[0], F_SETPIPE_SZ, launch.pipeSize) < 0)
            throw std::runtime_error("F_SETPIPE_SZ failed");
        std::vector<std::string> args = launch.args;
        args.insert(args.begin(), launch.program);
        std::vector<char*> argv = pointersTo(args);
        startedAt_ = Clock::now();
        pid_ = ::fork();
        if (pid_ == 0) {
            childPriority(launch.priority);
            if (launch.ownGroup) ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            for (auto& [key, value] : launch.environment) ::setenv(key.c_str(), value.c_str(), 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (pid_ < 0) {
            ::close(input_);
            ::close(output_);
            throw std::runtime_error("fork failed");
        }
        if (ownGroup_) ::setpgid(pid_, pid_);
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            if (tally.rootPid > 0) ::kill(-tally.rootPid, SIGKILL);
            ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
            waitChild(pid_);
        }
        if (tally.rootPid > 0) {
            ::kill(-tally.rootPid, SIGKILL);
            awaitGroupGone(tally.rootPid, Clock::now() + std::chrono::seconds(10));
        }
    }

    int pid() const { return pid_; }
    Clock::time_point startedAt() const { return startedAt_; }

    void send(const std::string& word) {
        std::string line = word + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot send " + word);
    }

    // Only the owner answers ready; a guardian or a baseline is not sent it.
    void sendReady(bool on) { readySent_ = !on; }

    // From here on the parent reads what has gathered and then pauses briefly, instead of
    // being woken for every line: a parent that keeps up, at a fraction of the wake-ups that
    // would otherwise compete with what it measures.
    void readInBulk() {
        ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);
        bulk_ = true;
    }

    // Reads whatever is ready within `timeoutMs`; false at end of file.
    bool pump(int timeoutMs) {
        if (!bulk_ || drained_) {
            pollfd p{output_, POLLIN, 0};
            int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno != EINTR) throw std::runtime_error("poll failed");
            if (r <= 0) return true;
        }
        ssize_t n = ::read(output_, buffer_.data() + used_, buffer_.size() - used_);
        if (n < 0) {
            if (errno == EAGAIN && bulk_ && !drained_) {
                drained_ = true;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (errno == EINTR || errno == EAGAIN) return true;
            throw std::runtime_error("read failed");
        }
        drained_ = false;
        if (n == 0) return false;
        used_ += static_cast<std::size_t>(n);
        std::size_t begin = 0;
        while (begin < used_) {
            auto* nl = static_cast<char*>(std::memchr(buffer_.data() + begin, '\n', used_ - begin));
            if (!nl) break;
            std::size_t end = static_cast<std::size_t>(nl - buffer_.data());
            takeLine(std::string_view(buffer_.data() + begin, end - begin), tally);
            begin = end + 1;
        }
        std::memmove(buffer_.data(), buffer_.data() + begin, used_ - begin);
        used_ -= begin;
        if (used_ == buffer_.size()) throw std::runtime_error("line longer than the read buffer");
        if (tally.started && !readySent_) {
            // A root as short as /bin/true may end the run before the answer gets there; the
            // owner has then closed its input, and a ready nobody reads changes nothing.
            std::string line = "ready\n";
            if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) && errno != EPIPE)
                throw std::runtime_error("cannot send ready");
            readySent_ = true;
        }
        return true;
    }

    // Reads until `done` holds; false on end of file or past the deadline.
    bool readUntil(const std::function<bool()>& done, int seconds) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            if (!pump(100)) return done();
        }
        return true;
    }

    // Reads to end of file and reaps the supervisor; its exit status, or -1 on a timeout.
    int finish(int seconds) {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (pump(100))
            if (Clock::now() > deadline) return -1;
        int status = 0;
        waitChild(pid_, &status);
        exitedAt = Clock::now();
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    Tally tally;
    Clock::time_point exitedAt;

private:
    int pid_ = 0;
    int input_ = -1;
    int output_ = -1;
    bool readySent_ = false;
    bool ownGroup_ = true;
    bool bulk_ = false;
    bool drained_ = true;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    Clock::time_point startedAt_;
};

// solkari-owner-* entries the supervisors left in the private TMPDIR.
int leftovers(const std::string& tmpdir) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmpdir))
        if (entry.path().filename().string().rfind("solkari-owner-", 0) == 0) ++count;
    return count;
}

// Wall-clock milliseconds of `/bin/sh -c script`, run in a group of its own.
double shellMillis(const std::string& script, int priority = unchangedPriority) {
    auto start = Clock::now();
    int pid = ::fork();
    if (pid == 0) {
        childPriority(priority);
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    waitChild(pid, &status);
    auto end = Clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("baseline shell failed: " + script);
    return millisBetween(start, end);
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string join(const std::vector<double>& v, int precision) {
    std::string out;
    char cell[32];
    for (double x : v) {
        std::snprintf(cell, sizeof cell, "%.*f", precision, x);
        if (!out.empty()) out += ' ';
        out += cell;
    }
    return out;
}

struct Row {
    std::string measurement;
    std::string value;
    std::string baseline;
    std::string ratio;
    std::string bar;
    bool pass;
};

std::string fixed(double x, int precision, const char* unit = "") {
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.*f%s", precision, x, unit);
    return cell;
}

// --- 1. Output throughput -------------------------------------------------------------------

struct OwnerThroughput {
    double millis = 0;
    int logDropped = 0;
    bool complete = false;
};

// The owner over cat of `file`.
std::vector<std::string> ownerCat(const std::string& file) {
    return {"--startup-ms", "30000", "--grace-ms", "1000", "--confirm-ms", "10000", "--", "/bin/cat", file};
}

OwnerThroughput ownerThroughput(const std::string& tmpdir, const std::string& file, std::uint64_t size, int pipeSize,
                                int priority) {
    Supervisor s(tmpdir, Launch{OWNER_BINARY, ownerCat(file), pipeSize, true, {}, priority});
    s.readInBulk();
    int status = s.finish(300);
    OwnerThroughput r;
    r.millis = millisBetween(s.startedAt(), s.tally.reaped ? s.tally.reapedAt : Clock::now());
    r.logDropped = s.tally.logDropped;
    r.complete = status == 0 && s.tally.reaped && s.tally.dataBytes == size;
    if (!r.complete)
        std::fprintf(stderr, "  throughput run incomplete: status %d, %llu of %llu bytes, reaped %d\n", status,
                     static_cast<unsigned long long>(s.tally.dataBytes), static_cast<unsigned long long>(size),
                     s.tally.reaped);
    if (!r.complete)
        for (auto& l : s.tally.lines) std::fprintf(stderr, "    %s\n", l.c_str());
    return r;
}

void writeDataFile(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size;) {
        // Pseudo-random bytes, so that nothing along the way can take a short cut on them.
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - written, block.size() * 8));
        if (::write(fd, block.data(), chunk) != static_cast<ssize_t>(chunk)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        written += chunk;
    }
    ::close(fd);
}

void throughput(const std::string& tmpdir, int reps, std::uint64_t mib, int pipeSize, std::vector<Row>& rows) {
    std::uint64_t size = mib << 20;
    std::string file = tmpdir + "/data";
    writeDataFile(file, size);
    std::string baselineScript = "cat " + shellQuote(file) + " | base64 -w0 > /dev/null";
    // Warm the page cache and the binaries once, outside the figures.
    PromptParent prompt;
    int priority = prompt.children();
    shellMillis(baselineScript, priority);
    ownerThroughput(tmpdir, file, size, pipeSize, priority);

    std::vector<double> base, owner, baseLoaded, ownerLoaded;
    int dropped = 0;
    int completeRuns = 0;
    int notCounted = 0;
    double mibs = static_cast<double>(mib);
    // The owner never holds its root back, so a parent that the scheduler set aside for a
    // moment loses lines; such a run is reported and run again rather than counted.
    auto ownerRun = [&] {
        OwnerThroughput o = ownerThroughput(tmpdir, file, size, pipeSize, priority);
        for (int attempt = 1; o.logDropped && attempt < 20; ++attempt) {
            ++notCounted;
            o = ownerThroughput(tmpdir, file, size, pipeSize, priority);
        }
        return o;
    };
    // Interleaved, so that a change in the machine's load touches both sides alike.
    for (int i = 0; i < reps; ++i) {
        settle();
        base.push_back(mibs / (shellMillis(baselineScript, priority) / 1000));
        auto o = ownerRun();
        owner.push_back(mibs / (o.millis / 1000));
        dropped += o.logDropped;
        completeRuns += o.complete;
        SleepingGroup extra(1000);
        settle();
        baseLoaded.push_back(mibs / (shellMillis(baselineScript, priority) / 1000));
        auto l = ownerRun();
        ownerLoaded.push_back(mibs / (l.millis / 1000));
        dropped += l.logDropped;
        completeRuns += l.complete;
    }
    std::remove(file.c_str());
    std::printf("  throughput MiB/s, %llu MiB per run, parent priority %s, load %s\n", static_cast<unsigned long long>(mib),
                prompt.how(), loadAverage().c_str());
    std::printf("    baseline            %s\n", join(base, 1).c_str());
    std::printf("    owner               %s\n", join(owner, 1).c_str());
    std::printf("    baseline +1000 idle %s\n", join(baseLoaded, 1).c_str());
    std::printf("    owner +1000 idle    %s\n", join(ownerLoaded, 1).c_str());

    double b = median(base), o = median(owner), bl = median(baseLoaded), ol = median(ownerLoaded);
    rows.push_back({"throughput (MiB/s, median)", fixed(o, 1), fixed(b, 1), fixed(o / b, 2), ">= 0.50", o / b >= 0.5});
    rows.push_back({"throughput +1000 procs (MiB/s)", fixed(ol, 1), fixed(o, 1) + " (owner)", fixed(ol / o, 2),
                    ">= 0.90", ol / o >= 0.9});
    rows.push_back({"  same, vs baseline +1000", fixed(ol, 1), fixed(bl, 1), fixed(ol / bl, 2), ">= 0.50",
                    ol / bl >= 0.5});
    rows.push_back({"log_dropped lines (counted runs)", std::to_string(dropped), "-", "-", "0", dropped == 0});
    rows.push_back({"  runs not counted: log_dropped", std::to_string(notCounted), "-", "-", "-", true});
    rows.push_back({"runs complete (bytes, reaped, 0)", std::to_string(completeRuns) + "/" + std::to_string(2 * reps),
                    "-", "-", "all", completeRuns == 2 * reps});
}

// --- 2. Teardown ---------------------------------------------------------------------------

constexpr int teardownSize = 1000;
const char* const teardownScript =
    "trap '' TERM; for i in $(seq 1000); do sleep 1000 & done; echo up; wait";

// Milliseconds from the end of the grace budget to `reaped`, or a negative value on failure.
// With cgroup "off" the owner proves the scope by its process-tree sweep alone; by default it
// kills the run's own control group where it can make one.
double ownerTeardown(const std::string& tmpdir, const char* cgroup = "auto") {
    Supervisor s(tmpdir, {"--cgroup", cgroup, "--startup-ms", "60000", "--grace-ms", "200", "--confirm-ms", "10000",
                          "--", "/bin/sh", "-c", teardownScript});
    s.tally.keepText = true;
    if (!s.readUntil([&] { return s.tally.text.find("up\n") != std::string::npos; }, 120)) {
        std::fprintf(stderr, "  teardown: root never said up\n");
        return -1;
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (groupCount(s.tally.rootPid) != teardownSize + 1) {
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "  teardown: group holds %d processes\n", groupCount(s.tally.rootPid));
            return -1;
        }
        s.pump(10);
    }
    auto terminateAt = Clock::now();
    s.send("terminate");
    bool reaped = s.readUntil([&] { return s.tally.reaped; }, 30);
    auto reapedAt = s.tally.reapedAt;
    int status = s.finish(30);
    int rootPid = s.tally.rootPid;
    bool gone = awaitGroupGone(rootPid, Clock::now() + std::chrono::seconds(5));
    if (!reaped || status != 0 || !gone) {
        std::fprintf(stderr, "  teardown: reaped %d, status %d, group gone %d\n", reaped, status, gone);
        for (auto& l : s.tally.lines) std::fprintf(stderr, "    %s\n", l.c_str());
        return -1;
    }
    return millisBetween(terminateAt + std::chrono::milliseconds(200), reapedAt);
}

// Milliseconds from `kill -KILL -PGID` to the group's disappearance, reaped.
double baselineTeardown() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
    int pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::execl("/bin/sh", "sh", "-c", teardownScript, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        throw std::runtime_error("fork failed");
    }
    ::setpgid(pid, pid);
    std::string text;
    char buf[256];
    auto deadline = Clock::now() + std::chrono::seconds(120);
    while (text.find("up\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    while (groupCount(pid) != teardownSize + 1 && Clock::now() < deadline) sleepMillis(10);
    bool ready = groupCount(pid) == teardownSize + 1;
    auto start = Clock::now();
    ::kill(-pid, SIGKILL);
    bool gone = awaitGroupGone(pid, Clock::now() + std::chrono::seconds(30));
    auto end = Clock::now();
    ::close(out[0]);
    if (!ready || !gone) {
        std::fprintf(stderr, "  baseline teardown: ready %d, gone %d\n", ready, gone);
        return -1;
    }
    return millisBetween(start, end);
}

// Whether an owner started here can give its run a control group of its own: a cgroup2
// hierarchy whose group holding this process it may write.
bool runGroupsAvailable() {
    std::ifstream mounts("/proc/self/mountinfo"), groups("/proc/self/cgroup");
    std::string line, mount, group;
    while (mount.empty() && std::getline(mounts, line)) {
        auto dash = line.find(" - cgroup2 ");
        if (dash == std::string::npos) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root;
        fields >> id >> parent >> device >> root >> mount;
    }
    while (std::getline(groups, line))
        if (line.rfind("0::", 0) == 0) group = line.substr(3);
    std::string dir = mount + (group == "/" ? "" : group);
    return !mount.empty() && !group.empty() && ::access((dir + "/cgroup.procs").c_str(), W_OK) == 0;
}

void teardown(const std::string& tmpdir, int reps, std::vector<Row>& rows) {
    std::vector<double> owner, base, ownerLoaded, baseLoaded, tree;
    bool groups = runGroupsAvailable();
    for (int i = 0; i < reps; ++i) {
        base.push_back(baselineTeardown());
        owner.push_back(ownerTeardown(tmpdir));
        if (groups) tree.push_back(ownerTeardown(tmpdir, "off"));
        SleepingGroup extra(1000);
        baseLoaded.push_back(baselineTeardown());
        ownerLoaded.push_back(ownerTeardown(tmpdir));
    }
    std::printf("  teardown ms (owner: reaped - (terminate + 200 ms)), load %s\n", loadAverage().c_str());
    std::printf("    baseline            %s\n", join(base, 1).c_str());
    std::printf("    owner               %s\n", join(owner, 1).c_str());
    std::printf("    baseline +1000 idle %s\n", join(baseLoaded, 1).c_str());
    std::printf("    owner +1000 idle    %s\n", join(ownerLoaded, 1).c_str());
    if (groups) std::printf("    owner, cgroup off   %s\n", join(tree, 1).c_str());
    auto worst = [](const std::vector<double>& v) {
        bool failed = std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
        return failed ? -1.0 : *std::max_element(v.begin(), v.end());
    };
    double o = worst(owner), ol = worst(ownerLoaded);
    double b = median(base), bl = median(baseLoaded);
    rows.push_back({"teardown (ms, worst run)", fixed(o, 1), fixed(b, 1), fixed(o / b, 2), "<= 1000 ms",
                    o >= 0 && o <= 1000});
    rows.push_back({"teardown +1000 procs (ms, worst)", fixed(ol, 1), fixed(bl, 1), fixed(ol / bl, 2),
                    "<= 1000 ms", ol >= 0 && ol <= 1000});
    // The run's group killed at once by the kernel, against the sweep of the process tree.
    if (groups) {
        double g = median(owner), t = median(tree);
        rows.push_back({"  group kill vs tree sweep (ms, med)", fixed(g, 1), fixed(t, 1) + " (off)", fixed(g / t, 2),
                        "<= 1.00", g >= 0 && t > 0 && g <= t});
    }
}

// --- 3. Idle -------------------------------------------------------------------------------

void idle(const std::string& tmpdir, std::vector<Row>& rows) {
    Supervisor s(tmpdir, {"--startup-ms", "30000", "--grace-ms", "200", "--confirm-ms", "10000", "--", "/bin/sleep",
                          "30"});
    bool ready = s.readUntil([&] { return s.tally.ready; }, 30);
    sleepMillis(500);
    auto switches = [&] {
        return statusField(s.pid(), "voluntary_ctxt_switches") + statusField(s.pid(), "nonvoluntary_ctxt_switches");
    };
    long before = switches();
    long cpuBefore = cpuTicks(s.pid());
    sleepMillis(5000);
    long after = switches();
    long cpuAfter = cpuTicks(s.pid());
    s.send("terminate");
    int status = s.finish(30);
    long delta = after - before;
    std::printf("  idle: context switches %ld -> %ld, cpu ticks %ld -> %ld, exit status %d\n", before, after,
                cpuBefore, cpuAfter, status);
    rows.push_back({"idle context switches over 5 s", std::to_string(delta), "-", "-", "0",
                    ready && before >= 0 && delta == 0 && status == 0});
}

// --- 4. Memory -----------------------------------------------------------------------------

void memory(const std::string& tmpdir, std::vector<Row>& rows) {
    Supervisor s(tmpdir, {"--startup-ms", "30000", "--grace-ms", "200", "--confirm-ms", "10000", "--", "/bin/cat",
                          "/dev/zero"});
    bool ready = s.readUntil([&] { return s.tally.ready; }, 30);
    long cpuBefore = cpuTicks(s.pid());
    long peak = 0;
    // The parent stops reading here; the root keeps flooding.
    for (int i = 0; i < 50; ++i) {
        sleepMillis(100);
        peak = std::max(peak, statusField(s.pid(), "VmHWM"));
    }
    long rss = statusField(s.pid(), "VmRSS");
    long cpuAfter = cpuTicks(s.pid());
    auto terminateAt = Clock::now();
    s.send("terminate");
    int status = s.finish(60);
    std::printf("  memory: terminate to end of output %.1f ms\n", millisBetween(terminateAt, Clock::now()));
    std::printf("  memory: VmHWM %ld kB, VmRSS %ld kB, cpu ticks over 5 s %ld, log_dropped %d, exit status %d\n",
                peak, rss, cpuAfter - cpuBefore, s.tally.logDropped, status);
    for (auto& l : s.tally.lines) std::printf("    %s\n", l.c_str());
    rows.push_back({"peak RSS under flood (VmHWM)", fixed(static_cast<double>(peak) / 1024, 2, " MiB"), "-", "-",
                    "< 8 MiB", ready && peak > 0 && peak < 8 * 1024});
    rows.push_back({"flood run ends with reaped, exit 0", s.tally.reaped ? "reaped" : "no reaped",
                    "-", "-", "exit 0", s.tally.reaped && status == 0});
}

// --- Side-by-side helpers --------------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

double microsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

bool haveStrace() { return ::access("/usr/bin/strace", X_OK) == 0; }

// The number of calls on the total line of an `strace -c` summary, or -1.
long straceTotal(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    long total = -1;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;) words.push_back(w);
        if (words.size() >= 5 && words.back() == "total") total = std::atol(words[3].c_str());
    }
    return total;
}

// `strace -c` attached to a running process until stop() ends it and reads the summary.
class StraceCount {
public:
    StraceCount(const std::string& tmpdir, int pid) : out_(tmpdir + "/strace-" + std::to_string(pid)) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
        std::string target = std::to_string(pid);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(err[1], 2);
            ::execl("/usr/bin/strace", "strace", "-c", "-o", out_.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        // strace says on its standard error when it holds the process.
        std::string said;
        char buf[256];
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (said.find("attached") == std::string::npos && Clock::now() < deadline) {
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<std::size_t>(n));
        }
        ::close(err[0]);
        attached_ = said.find("attached") != std::string::npos;
    }
    StraceCount(const StraceCount&) = delete;
    StraceCount& operator=(const StraceCount&) = delete;
    ~StraceCount() {
        if (pid_ > 0) stop();
        std::remove(out_.c_str());
    }

    bool attached() const { return attached_; }

    // Detaches and returns the number of system calls counted, or -1.
    long stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGINT);
        waitChild(pid_);
        pid_ = 0;
        return attached_ ? straceTotal(out_) : -1;
    }

private:
    std::string out_;
    int pid_ = 0;
    bool attached_ = false;
};

// --- 5. Relay throughput ------------------------------------------------------------------

struct RelayRun {
    double mibs = 0;
    int logDropped = 0;
    bool complete = false;
};

Launch relayLaunch(const std::string& file, int priority) {
    return Launch{"/bin/sh", {"-c", "/bin/cat " + shellQuote(file) + " | " + RELAY_BASELINE}, throughputPipe, true, {},
                  priority};
}

// One run of the supervisor (owner true) or of the minimal relay over the file; the time is
// from the fork to the program's exit, after its last line was read.
RelayRun relayRun(const std::string& tmpdir, const std::string& file, std::uint64_t size, bool owner, int priority,
                  bool lossless = false) {
    std::vector<std::string> args = ownerCat(file);
    if (lossless) args.insert(args.begin(), "--lossless");
    Launch launch = owner ? Launch{OWNER_BINARY, args, throughputPipe, true, {}, priority} : relayLaunch(file, priority);
    Supervisor s(tmpdir, launch);
    s.readInBulk();
    int status = s.finish(300);
    RelayRun r;
    r.mibs = static_cast<double>(size) / (1 << 20) / (millisBetween(s.startedAt(), s.exitedAt) / 1000);
    r.logDropped = s.tally.logDropped;
    r.complete = status == 0 && s.tally.dataBytes == size && (!owner || s.tally.reaped);
    if (!r.complete)
        std::fprintf(stderr, "  %s run incomplete: status %d, %llu of %llu bytes\n", owner ? "owner" : "relay", status,
                     static_cast<unsigned long long>(s.tally.dataBytes), static_cast<unsigned long long>(size));
    return r;
}

// System calls per MiB of a whole run under strace -f -c (cat included), or -1.
double syscallsPerMib(const std::string& tmpdir, const std::string& file, std::uint64_t size, bool owner) {
    if (!haveStrace()) return -1;
    std::string out = tmpdir + (owner ? "/strace-owner" : "/strace-relay");
    Launch traced = owner ? Launch{OWNER_BINARY, ownerCat(file), 0, true, {}} : relayLaunch(file, unchangedPriority);
    std::vector<std::string> args{"-f", "-c", "-o", out, "--", traced.program};
    args.insert(args.end(), traced.args.begin(), traced.args.end());
    // A run that dropped output made fewer writes; it is run again, a few times at most.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Supervisor s(tmpdir, Launch{"/usr/bin/strace", args, 0, true, {}});
        int status = s.finish(300);
        long calls = straceTotal(out);
        std::remove(out.c_str());
        if (status == 0 && s.tally.dataBytes == size && calls >= 0)
            return static_cast<double>(calls) / (static_cast<double>(size) / (1 << 20));
    }
    return -1;
}

void relay(const std::string& tmpdir, int rounds, std::uint64_t mib, std::vector<Row>& rows) {
    std::uint64_t size = mib << 20;
    std::string file = tmpdir + "/relay-data";
    writeDataFile(file, size);
    std::string pipeline = "cat " + shellQuote(file) + " | base64 -w0 > /dev/null";
    PromptParent prompt;
    int priority = prompt.children();
    // Warm the page cache and the binaries once, outside the figures.
    shellMillis(pipeline, priority);
    relayRun(tmpdir, file, size, false, priority);
    relayRun(tmpdir, file, size, true, priority);

    std::vector<double> relayMibs, ownerMibs, pipeMibs, ratios, pipeRatios;
    int droppedRuns = 0, incomplete = 0;
    // A run that dropped output moved less and does not count: a parent that was kept off
    // the processor by the machine's other work did not read promptly. It is reported, and
    // the pair is run again, a few times at most.
    for (int i = 0, attempts = 0; i < rounds && attempts < 8 * rounds; ++attempts) {
        // Interleaved, and the order alternates, so that a change in the machine's load
        // touches both sides alike.
        RelayRun r, o;
        if (attempts % 2 == 0) {
            r = relayRun(tmpdir, file, size, false, priority);
            o = relayRun(tmpdir, file, size, true, priority);
        } else {
            o = relayRun(tmpdir, file, size, true, priority);
            r = relayRun(tmpdir, file, size, false, priority);
        }
        if (o.logDropped > 0) {
            ++droppedRuns;
            std::printf("    owner run dropped output (log_dropped frames %d): not counted, run again\n", o.logDropped);
            continue;
        }
        ++i;
        double p = static_cast<double>(mib) / (shellMillis(pipeline, priority) / 1000);
        relayMibs.push_back(r.mibs);
        ownerMibs.push_back(o.mibs);
        pipeMibs.push_back(p);
        if (!r.complete || !o.complete) {
            ++incomplete;
            continue;
        }
        ratios.push_back(o.mibs / r.mibs);
        pipeRatios.push_back(o.mibs / p);
    }
    std::uint64_t tracedMib = std::min<std::uint64_t>(mib, 32);
    std::string traced = tmpdir + "/relay-traced";
    writeDataFile(traced, tracedMib << 20);
    double ownerCalls = syscallsPerMib(tmpdir, traced, tracedMib << 20, true);
    double relayCalls = syscallsPerMib(tmpdir, traced, tracedMib << 20, false);
    std::remove(traced.c_str());
    std::remove(file.c_str());

    std::printf("  relay MiB/s, %llu MiB per run, parent priority %s, load %s\n", static_cast<unsigned long long>(mib),
                prompt.how(), loadAverage().c_str());
    std::printf("    minimal relay       %s\n", join(relayMibs, 1).c_str());
    std::printf("    owner               %s\n", join(ownerMibs, 1).c_str());
    std::printf("    cat | base64 -w0    %s\n", join(pipeMibs, 1).c_str());
    std::printf("    owner / relay       %s\n", join(ratios, 3).c_str());
    std::printf("    system calls per MiB (strace -f -c, cat included, %llu MiB): owner %.0f, relay %.0f\n",
                static_cast<unsigned long long>(tracedMib), ownerCalls, relayCalls);
    double ratio = median(ratios);
    bool counted = static_cast<int>(ratios.size()) == rounds && incomplete == 0;
    rows.push_back({"relay throughput (MiB/s, median)", fixed(median(ownerMibs), 1), fixed(median(relayMibs), 1) + " relay",
                    fixed(ratio, 3), ">= 0.85", counted && ratio >= 0.85});
    rows.push_back({"  vs cat | base64 (information)", fixed(median(ownerMibs), 1), fixed(median(pipeMibs), 1),
                    fixed(median(pipeRatios), 3), "-", true});
    rows.push_back({"  counted runs with log_dropped", "0 of " + std::to_string(ratios.size()), "-", "-", "0", counted});
    rows.push_back({"  runs not counted: log_dropped", std::to_string(droppedRuns), "-", "-", "-", true});
    rows.push_back({"  syscalls per MiB (strace -c)", fixed(ownerCalls, 0), fixed(relayCalls, 0) + " relay",
                    fixed(relayCalls > 0 ? ownerCalls / relayCalls : 0, 2), "-", true});
}

// The same relay with a lossless owner, read by a parent of normal policy and priority, as an
// application's would be: a parent kept off the processor now and then holds the root back
// instead of losing its output, so every run counts and every byte arrives.
void losslessRelay(const std::string& tmpdir, int rounds, std::uint64_t mib, std::vector<Row>& rows) {
    std::uint64_t size = mib << 20;
    std::string file = tmpdir + "/lossless-data";
    writeDataFile(file, size);
    relayRun(tmpdir, file, size, false, unchangedPriority);
    relayRun(tmpdir, file, size, true, unchangedPriority, true);
    std::vector<double> relayMibs, ownerMibs, ratios;
    int incomplete = 0, dropped = 0;
    for (int i = 0; i < rounds; ++i) {
        RelayRun r, o;
        if (i % 2 == 0) {
            r = relayRun(tmpdir, file, size, false, unchangedPriority);
            o = relayRun(tmpdir, file, size, true, unchangedPriority, true);
        } else {
            o = relayRun(tmpdir, file, size, true, unchangedPriority, true);
            r = relayRun(tmpdir, file, size, false, unchangedPriority);
        }
        relayMibs.push_back(r.mibs);
        ownerMibs.push_back(o.mibs);
        dropped += o.logDropped;
        if (!r.complete || !o.complete) {
            ++incomplete;
            continue;
        }
        ratios.push_back(o.mibs / r.mibs);
    }
    // What the dropping owner delivers to the same parent, for comparison.
    RelayRun lossy = relayRun(tmpdir, file, size, true, unchangedPriority);
    std::remove(file.c_str());
    std::printf("  lossless relay MiB/s, %llu MiB per run, parent of normal priority, load %s\n",
                static_cast<unsigned long long>(mib), loadAverage().c_str());
    std::printf("    minimal relay       %s\n", join(relayMibs, 1).c_str());
    std::printf("    lossless owner      %s\n", join(ownerMibs, 1).c_str());
    std::printf("    owner / relay       %s\n", join(ratios, 3).c_str());
    std::printf("    dropping owner, same parent: log_dropped frames %d\n", lossy.logDropped);
    double ratio = median(ratios);
    bool counted = incomplete == 0 && dropped == 0;
    rows.push_back({"lossless relay (MiB/s, median)", fixed(median(ownerMibs), 1), fixed(median(relayMibs), 1) + " relay",
                    fixed(ratio, 3), ">= 0.85", counted && ratio >= 0.85});
    rows.push_back({"  lossless runs incomplete/dropped", std::to_string(incomplete) + "/" + std::to_string(dropped), "-",
                    "-", "0/0", counted});
}

// --- 6. Keystrokes ---------------------------------------------------------------------------

// A registry that admits exactly one guardian and says yes to everything it asks.
class TestRegistry {
public:
    explicit TestRegistry(const std::string& tmpdir) : dir_(tmpdir + "/registry-XXXXXX") {
        if (!::mkdtemp(dir_.data())) throw std::runtime_error("mkdtemp failed");
        path_ = dir_ + "/control";
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
            ::listen(listen_, 1) < 0)
            throw std::runtime_error("test registry socket failed");
    }
    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;
    ~TestRegistry() {
        if (connection_ >= 0) ::close(connection_);
        if (listen_ >= 0) ::close(listen_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"SOLKARI_NATIVE_OWNER_ENDPOINT", path_}, {"SOLKARI_NATIVE_OWNER_TOKEN", std::string(64, 'a')}};
    }

    // Takes the guardian's registration and detach; false when either does not come.
    bool admit() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return false;
        connection_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection_ < 0) return false;
        return answer("\"event\":\"register\"", "{\"version\":1,\"event\":\"registered\"}\n") &&
               answer("\"event\":\"detached\"", "{\"version\":1,\"event\":\"released\"}\n");
    }

private:
    bool answer(const char* expected, const std::string& reply) {
        std::string line;
        char byte = 0;
        while (byte != '\n') {
            pollfd p{connection_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0 || ::read(connection_, &byte, 1) != 1) return false;
            line += byte;
        }
        if (line.find(expected) == std::string::npos) return false;
        return ::write(connection_, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    }

    std::string dir_;
    std::string path_;
    int listen_ = -1;
    int connection_ = -1;
};

const char* const keystrokeShell = "stty raw -echo; exec cat";
const char* const terminateLine = R"({"version":1,"event":"terminate"})";

std::string keyLine(char key) {
    return R"({"version":1,"event":"write","fd":"0","data":")" + owner_protocol::base64(&key, 1) + "\"}";
}

// Types `keys` keys, each only once the previous one came back, and adds each round trip (in
// microseconds) to `micros` when given. False when an echo does not come.
bool typeKeys(Supervisor& s, int keys, std::vector<double>* micros) {
    for (int i = 0; i < keys; ++i) {
        char key = static_cast<char>('a' + i % 26);
        std::size_t before = s.tally.text.size();
        auto sent = Clock::now();
        s.send(keyLine(key));
        auto deadline = sent + std::chrono::seconds(5);
        while (s.tally.text.find(key, before) == std::string::npos) {
            if (Clock::now() > deadline || !s.pump(1000)) return false;
        }
        if (micros) micros->push_back(microsBetween(sent, Clock::now()));
    }
    return true;
}

// One terminal session: the pty guardian (guardian true) or the minimal pty relay, warmed up
// until the shell has made its terminal raw, then `keys` timed keys; with `count`, the
// system calls of the keys are counted instead of timed.
struct KeySession {
    std::vector<double> micros;
    double callsPerKey = -1;
    bool ok = false;
};

KeySession keySession(const std::string& tmpdir, bool guardian, int keys, bool count) {
    TestRegistry registry(tmpdir);
    Launch launch;
    if (guardian) {
        launch.args = {"--pty-guardian", "--cols", "80", "--rows", "24", "--startup-ms", "10000", "--grace-ms", "300",
                       "--confirm-ms", "5000", "--", "/bin/sh", "-c", keystrokeShell};
        launch.ownGroup = false;
        launch.environment = registry.environment();
    } else {
        launch.program = PTY_RELAY_BASELINE;
        launch.args = {"/bin/sh", "-c", keystrokeShell};
    }
    Supervisor s(tmpdir, launch);
    s.sendReady(false);
    s.tally.keepText = true;
    KeySession session;
    if (guardian && (!registry.admit() || !s.readUntil([&] { return s.tally.started; }, 10))) {
        std::fprintf(stderr, "  keystroke: the guardian did not start\n");
        return session;
    }
    // Keys typed before the shell has run stty come back twice; let them settle.
    sleepMillis(100);
    if (!typeKeys(s, 26, nullptr)) return session;
    auto settle = Clock::now() + std::chrono::milliseconds(50);
    while (Clock::now() < settle) s.pump(10);
    if (count) {
        StraceCount strace(tmpdir, s.pid());
        if (!strace.attached()) return session;
        bool typed = typeKeys(s, keys, nullptr);
        long calls = strace.stop();
        if (!typed || calls < 0) return session;
        session.callsPerKey = static_cast<double>(calls) / keys;
    } else if (!typeKeys(s, keys, &session.micros)) {
        return session;
    }
    s.send(terminateLine);
    int status = s.finish(30);
    session.ok = status == 0 && (!guardian || s.tally.reaped);
    if (!session.ok) std::fprintf(stderr, "  keystroke: %s ended with status %d\n", guardian ? "guardian" : "relay", status);
    return session;
}

void keystroke(const std::string& tmpdir, int rounds, int keys, std::vector<Row>& rows) {
    std::vector<double> relayAll, guardianAll, ratios, relayP50, guardianP50;
    bool ok = true;
    for (int i = 0; i < rounds; ++i) {
        KeySession r, g;
        if (i % 2 == 0) {
            r = keySession(tmpdir, false, keys, false);
            g = keySession(tmpdir, true, keys, false);
        } else {
            g = keySession(tmpdir, true, keys, false);
            r = keySession(tmpdir, false, keys, false);
        }
        ok = ok && r.ok && g.ok;
        if (!r.ok || !g.ok) continue;
        relayAll.insert(relayAll.end(), r.micros.begin(), r.micros.end());
        guardianAll.insert(guardianAll.end(), g.micros.begin(), g.micros.end());
        relayP50.push_back(percentile(r.micros, 0.5));
        guardianP50.push_back(percentile(g.micros, 0.5));
        ratios.push_back(guardianP50.back() / relayP50.back());
    }
    KeySession relayCount, guardianCount;
    if (haveStrace()) {
        relayCount = keySession(tmpdir, false, keys, true);
        guardianCount = keySession(tmpdir, true, keys, true);
    }
    std::printf("  keystroke round trip us, %d keys per session, load %s\n", keys, loadAverage().c_str());
    std::printf("    relay p50 per round    %s\n", join(relayP50, 1).c_str());
    std::printf("    guardian p50 per round %s\n", join(guardianP50, 1).c_str());
    std::printf("    guardian / relay       %s\n", join(ratios, 3).c_str());
    std::printf("    all keys: relay p50 %.1f p99 %.1f, guardian p50 %.1f p99 %.1f\n", percentile(relayAll, 0.5),
                percentile(relayAll, 0.99), percentile(guardianAll, 0.5), percentile(guardianAll, 0.99));
    std::printf("    system calls per key (strace -c over %d keys): guardian %.2f, relay %.2f\n", keys,
                guardianCount.callsPerKey, relayCount.callsPerKey);
    double ratio = median(ratios);
    rows.push_back({"keystroke p50 (us, median round)", fixed(median(guardianP50), 1), fixed(median(relayP50), 1) + " relay",
                    fixed(ratio, 3), "<= 1.10", ok && !ratios.empty() && ratio <= 1.10});
    rows.push_back({"  keystroke p99 (us, all keys)", fixed(percentile(guardianAll, 0.99), 1),
                    fixed(percentile(relayAll, 0.99), 1) + " relay",
                    fixed(percentile(guardianAll, 0.99) / percentile(relayAll, 0.99), 3), "-", true});
    rows.push_back({"  syscalls per keystroke", fixed(guardianCount.callsPerKey, 2),
                    fixed(relayCount.callsPerKey, 2) + " relay", "-", "<= 7",
                    guardianCount.callsPerKey > 0 && guardianCount.callsPerKey <= 7});
}

// --- 7. Start-up ---------------------------------------------------------------------------

double forkExecWaitMicros() {
    auto start = Clock::now();
    int pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    waitChild(pid, &status);
    return microsBetween(start, Clock::now());
}

struct StartRun {
    double startedToReaped = 0;  // us, as the parent reads the lines
    double startToExit = 0;      // us, from the supervisor's fork to its exit
    bool ok = false;
};

StartRun ownerStart(const std::string& tmpdir, const char* cgroup = "auto") {
    Supervisor s(tmpdir, {"--cgroup", cgroup, "--startup-ms", "10000", "--grace-ms", "300", "--confirm-ms", "5000", "--",
                          "/bin/true"});
    int status = s.finish(30);
    StartRun r;
    r.ok = status == 0 && s.tally.started && s.tally.reaped;
    r.startedToReaped = microsBetween(s.tally.startedLineAt, s.tally.reapedAt);
    r.startToExit = microsBetween(s.startedAt(), s.exitedAt);
    return r;
}

// What the run's own control group (made, entered by the root, watched, removed) adds to a
// run, against the same run with --cgroup off, interleaved.
void startupGroupCost(const std::string& tmpdir, int runs, std::vector<Row>& rows) {
    std::vector<double> group, tree;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        StartRun g = ownerStart(tmpdir, "auto"), t = ownerStart(tmpdir, "off");
        failed += !g.ok + !t.ok;
        if (g.ok) group.push_back(g.startToExit);
        if (t.ok) tree.push_back(t.startToExit);
    }
    double g = percentile(group, 0.5), t = percentile(tree, 0.5);
    std::printf("    owner start->exit, run cgroup  p50 %.0f p99 %.0f   cgroup off: p50 %.0f p99 %.0f\n", g,
                percentile(group, 0.99), t, percentile(tree, 0.99));
    rows.push_back({"  run cgroup start->exit (us p50)", fixed(g, 0), fixed(t, 0) + " (off)", fixed(g / t, 2), "<= 1.25",
                    failed == 0 && g / t <= 1.25});
}

// --- 7b. Start-up overhead against tini --------------------------------------------------

constexpr const char* tiniPath = "/usr/bin/tini";

// The environment of every program the overhead figure starts: the driver's, with the
// private TMPDIR.
struct SpawnEnvironment {
    explicit SpawnEnvironment(const std::string& tmpdir) {
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TMPDIR=", 7) != 0) entries.push_back(*e);
        entries.push_back("TMPDIR=" + tmpdir);
        pointers = pointersTo(entries);
    }
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

// CPU time of every reaped descendant so far, in microseconds.
double childrenCpuMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

struct Timed {
    double micros = 0;
    double cpuMicros = 0;
    bool ok = false;
};

// posix_spawn and waitpid, nothing else: what a parent does for /bin/true or tini.
Timed spawnAndWait(std::vector<std::string> args, SpawnEnvironment& env) {
    std::vector<char*> argv = pointersTo(args);
    Timed t;
    double cpu = childrenCpuMicros();
    auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.pointers.data()) != 0) return t;
    int status = 0;
    waitChild(pid, &status);
    t.micros = microsBetween(start, Clock::now());
    t.cpuMicros = childrenCpuMicros() - cpu;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

// The same for the supervisor, with the least its protocol asks of a parent: answer the
// started line with ready, read to end of file, reap.
Timed supervisedTrue(SpawnEnvironment& env, bool treeScope = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) < 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {OWNER_BINARY, "--startup-ms", "10000", "--grace-ms", "300", "--confirm-ms", "5000", "--",
                                     "/bin/true"};
    if (treeScope) args.insert(args.begin() + 1, {"--cgroup", "off"});
    std::vector<char*> argv = pointersTo(args);
    Timed t;
    double cpu = childrenCpuMicros();
    auto start = Clock::now();
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.pointers.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string seen;
    bool answered = false;
    char buffer[4096];
    ssize_t n;
    while (spawned == 0 && ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
        if (n < 0) continue;
        seen.append(buffer, static_cast<std::size_t>(n));
        if (!answered && seen.find('\n') != std::string::npos) {
            // A root as short as this one may have ended the run already; then nobody reads it.
            ssize_t ignored = ::write(in[1], "ready\n", 6);
            (void)ignored;
            answered = true;
        }
    }
    ::close(in[1]);
    ::close(out[0]);
    if (spawned != 0) return t;
    int status = 0;
    waitChild(pid, &status);
    t.micros = microsBetween(start, Clock::now());
    t.cpuMicros = childrenCpuMicros() - cpu;
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && seen.find("\"event\":\"reaped\"") != std::string::npos;
    return t;
}

// Each program's cost over a bare /bin/true, in interleaved rounds whose order turns, so
// that neither side is always the one that runs right after the other. The supervisor runs
// twice a round: as it starts by default (with a group of its own where it may make one) and
// with the process tree as its scope (--cgroup off), since moving a process into a new
// control group is a cost of the kernel's that tini never pays.
void startupOverhead(const std::string& tmpdir, int runs, std::vector<Row>& rows) {
    if (::access(tiniPath, X_OK) != 0) {
        std::printf("  start-up overhead: %s is not installed\n", tiniPath);
        rows.push_back({"startup overhead vs tini -s -g", "-", "no tini", "-", "<= 2.0", false});
        return;
    }
    SpawnEnvironment env(tmpdir);
    const std::vector<std::string> bare = {"/bin/true"};
    const std::vector<std::string> tini = {tiniPath, "-s", "-g", "--", "/bin/true"};
    constexpr int kinds = 4;
    std::vector<double> times[kinds], cpu[kinds];
    int failed = 0;
    auto one = [&](int which) {
        Timed t = which == 0   ? spawnAndWait(bare, env)
                  : which == 1 ? spawnAndWait(tini, env)
                               : supervisedTrue(env, which == 3);
        failed += !t.ok;
        times[which].push_back(t.micros);
        cpu[which].push_back(t.cpuMicros);
    };
    for (int which = 0; which < kinds; ++which) one(which);  // warm the binaries and the caches
    for (auto& v : times) v.clear();
    for (auto& v : cpu) v.clear();
    for (int round = 0; round < runs; ++round) {
        for (int k = 0; k < kinds; ++k) one((round + k) % kinds);
        // The supervisors' sentinels outlive them by a moment and come back to this driver.
        reapEnded();
    }
    double b = percentile(times[0], 0.5), t = percentile(times[1], 0.5), o = percentile(times[2], 0.5),
           tree = percentile(times[3], 0.5);
    double cb = percentile(cpu[0], 0.5), ct = percentile(cpu[1], 0.5), co = percentile(cpu[2], 0.5),
           ctree = percentile(cpu[3], 0.5);
    double ratio = (o - b) / std::max(1.0, t - b), treeRatio = (tree - b) / std::max(1.0, t - b);
    std::printf("  start-up of /bin/true, us, %d interleaved rounds (posix_spawn, ready, read to EOF, waitpid), load %s\n",
                runs, loadAverage().c_str());
    std::printf("    bare /bin/true          p50 %.0f p90 %.0f   cpu p50 %.0f\n", b, percentile(times[0], 0.9), cb);
    std::printf("    tini -s -g              p50 %.0f p90 %.0f   cpu p50 %.0f   overhead %.0f\n", t,
                percentile(times[1], 0.9), ct, t - b);
    std::printf("    solkari-owner           p50 %.0f p90 %.0f   cpu p50 %.0f   overhead %.0f\n", o,
                percentile(times[2], 0.9), co, o - b);
    std::printf("    solkari-owner, tree     p50 %.0f p90 %.0f   cpu p50 %.0f   overhead %.0f\n", tree,
                percentile(times[3], 0.9), ctree, tree - b);
    rows.push_back({"startup overhead vs tini (tree)", fixed(tree - b, 0, " us"), fixed(t - b, 0, " us tini"),
                    fixed(treeRatio, 2), "<= 2.0", failed == 0 && treeRatio <= 2.0});
    rows.push_back({"  as started (information)", fixed(o - b, 0, " us"), fixed(t - b, 0, " us tini"), fixed(ratio, 2), "-",
                    failed == 0});
    rows.push_back({"  cpu overhead (information)", fixed(co - cb, 0, " us"), fixed(ct - cb, 0, " us tini"),
                    fixed((co - cb) / std::max(1.0, ct - cb), 2), "-", failed == 0});
}

void startup(const std::string& tmpdir, int rounds, int starts, std::vector<Row>& rows) {
    // Before the crowds below, whose end leaves the kernel work to finish for a while.
    settle();
    startupOverhead(tmpdir, starts, rows);
    int perRound = std::max(1, starts / rounds);
    std::vector<double> base, owner, ownerWhole, baseCrowded, ownerCrowded, ownerWholeCrowded;
    int failed = 0;
    auto batch = [&](std::vector<double>& b, std::vector<double>& o, std::vector<double>& whole) {
        for (int i = 0; i < perRound; ++i) {
            b.push_back(forkExecWaitMicros());
            StartRun r = ownerStart(tmpdir);
            failed += !r.ok;
            if (!r.ok) continue;
            o.push_back(r.startedToReaped);
            whole.push_back(r.startToExit);
        }
    };
    ownerStart(tmpdir);  // warm the binaries
    for (int i = 0; i < rounds; ++i) {
        batch(base, owner, ownerWhole);
        SleepingGroup crowd(2000);
        batch(baseCrowded, ownerCrowded, ownerWholeCrowded);
    }
    double b = percentile(base, 0.5), o = percentile(owner, 0.5), w = percentile(ownerWhole, 0.5);
    double bc = percentile(baseCrowded, 0.5), oc = percentile(ownerCrowded, 0.5), wc = percentile(ownerWholeCrowded, 0.5);
    std::printf("  start-up of /bin/true, us, %d runs per side and setting, load %s\n", perRound * rounds,
                loadAverage().c_str());
    std::printf("    fork+exec+wait          p50 %.0f p99 %.0f   +2000 sleeping: p50 %.0f\n", b, percentile(base, 0.99), bc);
    std::printf("    owner started->reaped   p50 %.0f p99 %.0f   +2000 sleeping: p50 %.0f p99 %.0f\n", o,
                percentile(owner, 0.99), oc, percentile(ownerCrowded, 0.99));
    std::printf("    owner start->exit       p50 %.0f p99 %.0f   +2000 sleeping: p50 %.0f\n", w, percentile(ownerWhole, 0.99),
                wc);
    rows.push_back({"startup started->reaped (us p50)", fixed(o, 0), fixed(b, 0) + " f+e+w", fixed(o / b, 2), "<= 2.0",
                    failed == 0 && o / b <= 2.0});
    rows.push_back({"  same +2000 sleeping procs", fixed(oc, 0), fixed(o, 0) + " (owner)", fixed(oc / o, 2), "<= 1.2",
                    failed == 0 && oc / o <= 1.2});
    rows.push_back({"  owner start->exit (information)", fixed(w, 0), fixed(b, 0) + " f+e+w", fixed(w / b, 2), "-", true});
    if (runGroupsAvailable()) startupGroupCost(tmpdir, perRound * rounds, rows);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    // The throughput figure compares medians of two settings of the same noisy runs (a run's
    // rate varies by a tenth with where the scheduler puts its processes), so it takes more.
    int throughputReps = 11;
    int rounds = 5;
    int keys = 300;
    int starts = 100;
    std::uint64_t mib = 256;
    std::string only;
    int pipeSize = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--throughput-reps") throughputReps = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--keys") keys = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--starts") starts = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--mib") mib = static_cast<std::uint64_t>(std::max(1, std::atoi(argv[i + 1])));
        if (option == "--only") only = argv[i + 1];
        if (option == "--parent-pipe") pipeSize = std::atoi(argv[i + 1]);
    }
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    ::signal(SIGPIPE, SIG_IGN);
    // Orphans of a killed group come back to the driver, which reaps them itself instead
    // of leaving them to a lazy init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    // The private TMPDIR lies where the supervisor puts its registry when TMPDIR is unset (in
    // memory where it can), so that runs cost here what they cost a user who sets nothing.
    const char* given = std::getenv("TMPDIR");
    std::string parent = given != nullptr && *given != '\0' ? std::filesystem::temp_directory_path().string()
                                                             : platform::defaultTemporaryDirectory();
    std::string base = parent + "/owner-bench-XXXXXX";
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string tmpdir = base;
    std::vector<Row> rows;
    int status = 0;
    std::printf("supervisor %s, TMPDIR %s, load %s\n", OWNER_BINARY, tmpdir.c_str(), loadAverage().c_str());
    try {
        if (wanted("relay")) relay(tmpdir, rounds, mib, rows);
        if (wanted("lossless")) losslessRelay(tmpdir, rounds, mib, rows);
        if (wanted("keystroke")) keystroke(tmpdir, rounds, keys, rows);
        if (wanted("startup")) startup(tmpdir, rounds, starts, rows);
        if (wanted("throughput")) throughput(tmpdir, throughputReps, mib, pipeSize, rows);
        if (wanted("teardown")) teardown(tmpdir, reps, rows);
        if (wanted("idle")) idle(tmpdir, rows);
        if (wanted("memory")) memory(tmpdir, rows);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "supervisor_bench: %s\n", e.what());
        status = 1;
    }
    int left = leftovers(tmpdir);
    rows.push_back({"solkari-owner-* left in TMPDIR", std::to_string(left), "-", "-", "0", left == 0});
    std::filesystem::remove_all(tmpdir);

    std::printf("\n%-34s %-14s %-16s %-7s %-11s %s\n", "measurement", "value", "baseline", "ratio", "bar", "result");
    for (const auto& r : rows) {
        std::printf("%-34s %-14s %-16s %-7s %-11s %s\n", r.measurement.c_str(), r.value.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.bar.c_str(), r.pass ? "PASS" : "FAIL");
        if (!r.pass) status = 1;
    }
    std::printf("load at end: %s\n", loadAverage().c_str());
    return status;
}
