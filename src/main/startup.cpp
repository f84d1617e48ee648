#include "main/startup.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "launch/spawn.h"
#include "platform/platform.h"
#include "platform/sys.h"
#include "protocol/options.h"
#include "registry/registration.h"
#include "registry/registry.h"
#include "scope/run_cgroup.h"
#include "scope/scope.h"
#include "supervision/loop.h"
#include "supervision/start.h"
#include "supervision/state.h"

namespace {

void isolateOwner(const Options& o) {
    if (o.guardian || ::getpgrp() == ::getpid()) return;
    if (::setpgid(0, 0) < 0) fail("isolate native owner group");
}

// The stop signals must reach the event queue and nothing else: ignored so that they never
// act by themselves, and blocked because the kernel throws away an ignored signal that is
// not blocked before the queue can see it.
void quietSignals() {
    for (int signal : ignoredSignals) ::signal(signal, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL);
    platform::blockQueuedSignals();
}

// The caller's open file descriptions stay as the caller left them: a descriptor is made
// non-blocking on a description of this program's own where it can be, and otherwise on the
// shared one, whose flags are then put back at the end.
void keepCallerFlags(OuterState& outer, int fd) {
    fdFlags(fd, false);
    int saved = 0;
    int shared = platform::nonblockingPrivately(fd, saved);
    if (shared < 0) fail("nonblocking fd");
    if (shared == 1) outer.callerFlags[fd] = saved;
}

void giveBackCallerFlags(OuterState& outer) {
    for (auto& [fd, flags] : outer.callerFlags) platform::restoreFlags(fd, flags);
    outer.callerFlags.clear();
}

void startSentinel(OuterState& outer, const Options& o, const Registry& registry) {
    if (platform::startSentinel(outer.sentinel, {registry.endpoint, registry.directory}, o.confirmMs,
                                outer.cgroup.layout) < 0)
        fail("sentinel");
}

// The directory of the registry this guardian registered with, read before the export
// replaces the inherited endpoint.
std::string enclosingDirectory() {
    const char* endpoint = std::getenv("SOLKARI_NATIVE_OWNER_ENDPOINT");
    if (endpoint == nullptr) return "";
    std::string path = endpoint;
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

void exportVariable(const char* key, const std::string& value) {
    if (::setenv((std::string("SOLKARI_NATIVE_OWNER_") + key).c_str(), value.c_str(), 1) < 0)
        fail("native owner environment");
}

void exportEnvironment(const Options& o, const Registry& registry, const std::string& given) {
    std::string helper = given.empty() ? selfPath() : given;
    exportVariable("CONFIRM_MS", std::to_string(o.confirmMs));
    exportVariable("ENDPOINT", registry.endpoint);
    exportVariable("GRACE_MS", std::to_string(o.graceMs));
    exportVariable("HELPER", helper);
    exportVariable("STARTUP_MS", std::to_string(o.startupMs));
    exportVariable("TOKEN", registry.token);
}

int supervise(OuterState& outer, int argc, char** argv, const Embedding& embedding) {
    int64_t startTime = now();
    Options o = options(argc, argv);
    int64_t startupDeadline = startTime + o.startupMs;
    outer.ptyScope = o.pty;
    outer.joinErrors = embedding.joinErrors && !o.pty;
    outer.confirmMs = o.confirmMs;
    isolateOwner(o);
    // Before anything else exists, so that a refusal leaves nothing behind, and before the
    // sentinel is forked, which must stay outside the run's group to outlive its kill.
    prepareRunCgroup(o.cgroup, outer.cgroup);
    // A scope of any size must not run out of descriptors; the root gets the caller's limit back.
    platform::raiseDescriptorLimit(outer.callerLimit);
    quietSignals();
    // Descendants orphaned inside the scope come to this process, which reaps them at once,
    // so that no zombie waits on a lazy reaper while the scope is being proven empty.
    if (platform::becomeSubreaper() < 0) fail("orphan reaper");
    capability();
    outer.kq = std::make_unique<Kqueue>();
    keepCallerFlags(outer, 0);
    keepCallerFlags(outer, 1);
    outer.parentWriter = std::make_unique<Output>(1, *outer.kq, !o.guardian && !o.lossless);
    outer.parentWriter->holds = o.lossless;
    platform::widenPipe(1);
    // Standard error takes one line at the very end and may block for it.
    fdFlags(2, false);
    if (o.guardian)
        outer.registryFd = parentRegistration(o, outer.ptyMaster, outer.ptySlave, outer.ttyDevice, startupDeadline);
    else if (o.pty)
        openRootTerminal(o, outer.ptyMaster, outer.ptySlave, outer.ttyDevice);
    Registry registry(*outer.kq, o.guardian ? enclosingDirectory() : "");
    registry.ttyScope = o.pty;
    registry.ttyDevice = outer.ttyDevice;
    Supervisor s(outer, o, registry, startupDeadline);
    if (outer.registryFd >= 0) {
        s.uplinkWriter = std::make_unique<Output>(outer.registryFd, *outer.kq, false);
        change(*outer.kq, outer.registryFd, EVFILT_READ, EV_ADD, 0, 0);
    }
    exportEnvironment(o, registry, embedding.helper);
    startSentinel(outer, o, registry);
    try {
        startRoot(s, argv);
        return superviseLoop(s);
    } catch (...) {
        for (auto& [fd, g] : registry.guardians)
            if (g->released) outer.spared.push_back(platform::Identity{g->pid, g->pidVersion});
        throw;
    }
}

// One pass of the fatal handler's kill over everything this program started; true when
// nothing but the root is left.
bool killPass(const OuterState& outer) {
    std::vector<platform::Identity> spared = outer.spared;
    spared.push_back(outer.sentinel.identity);
    bool onlyRoot = true;
    for (const ProcessRecord& record : scopeMembers(outer.rootPid, spared)) {
        if (record.pbi_pid == static_cast<uint32_t>(outer.rootPid)) continue;
        onlyRoot = false;
        if (record.pbi_status != SZOMB) signalIdentity(static_cast<int>(record.pbi_pid), record.p_idversion, SIGKILL);
    }
    return onlyRoot;
}

// Whether the root has ended, without reaping it.
bool rootEnded(const OuterState& outer) {
    siginfo_t status{};
    return ::waitid(P_PID, static_cast<id_t>(outer.rootPid), &status, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           status.si_pid == outer.rootPid;
}

// Kills what is left of the scope and waits, within the confirmation budget, until the root
// can be reaped last, so that a fatal end leaves neither members nor a zombie root behind.
void killScope(OuterState& outer) {
    if (outer.rootPid <= 0 || outer.rootReaped) return;
    constexpr int lookAgainMs = 5;
    int64_t deadline = now() + outer.confirmMs;
    // Not yet reaped, the root's pid cannot name anyone else.
    ::kill(outer.rootPid, SIGKILL);
    if (outer.cgroup.used()) platform::cgroupKill(outer.cgroup.layout.run);
    try {
        for (;;) {
            // Only a root that had already ended when the pass began has handed its children
            // to this program; one dying during the pass could hide them from its listing.
            bool ended = rootEnded(outer);
            bool onlyRoot = killPass(outer);
            platform::reapChildrenExcept(outer.rootPid);
            int status = 0;
            bool groupEmpty = !outer.cgroup.used() || platform::cgroupPopulated(outer.cgroup.layout.run) != 1;
            if (ended && onlyRoot && groupEmpty && ::waitpid(outer.rootPid, &status, WNOHANG) == outer.rootPid) {
                outer.rootReaped = true;
                return;
            }
            if (now() >= deadline) return;
            ::poll(nullptr, 0, lookAgainMs);
        }
    } catch (...) {
        // The kill is best effort: the first failure ends it.
    }
}

void reportFailure(OuterState& outer) {
    if (!outer.parentWriter) return;
    try {
        std::string scope = outer.rootPid > 0 ? "unknown" : "none";
        outer.parentWriter->emit("\"event\":\"failed\",\"stage\":\"native_api\",\"scope\":\"" + scope + "\"" +
                                 outer.failureDetail);
        outer.parentWriter->flush();
    } catch (...) {
        // The failure line is a courtesy; the standard-error line below still tells.
    }
}

// The run's group goes last, once empty; a group still busy is the sentinel's.
void removeGroup(OuterState& outer) {
    if (!outer.cgroup.used() || outer.cgroup.removed) return;
    try {
        removeRunCgroup(outer.cgroup);
    } catch (...) {
        // Left to the sentinel, which is not dismissed then.
    }
}

// A dismissed sentinel ends at once; it is this program's child, and waiting for it means that
// nothing this program started outlives it, and that the leaf it shares with this program can
// be removed.
void endSentinel(OuterState& outer) {
    platform::Identity sentinel = outer.sentinel.identity;
    platform::dismissSentinel(outer.sentinel);
    // Only the incarnation that was started is waited for: a sentinel killed and reaped
    // meanwhile may have passed its pid on.
    platform::ProcessRecord record;
    if (sentinel.pid > 0 && platform::processRecord(sentinel.pid, record) == 0 && record.p_idversion == sentinel.version)
        ::waitpid(sentinel.pid, nullptr, 0);
    if (outer.cgroup.used()) leaveRunCgroup(outer.cgroup);
}

int fatal(OuterState& outer, const char* message) {
    killScope(outer);
    removeGroup(outer);
    reportFailure(outer);
    std::fprintf(stderr, "owner error: %s\n", message);
    giveBackCallerFlags(outer);
    if (!outer.cgroup.used() || outer.cgroup.removed) {
        endSentinel(outer);
    }
    return 1;
}

}  // namespace

int run(int argc, char** argv, const Embedding& embedding) {
    OuterState outer;
    try {
        int status = supervise(outer, argc, argv, embedding);
        giveBackCallerFlags(outer);
        endSentinel(outer);
        return status;
    } catch (const std::exception& error) {
        return fatal(outer, error.what());
    }
}
