/*
 * Launches the run's root process and ties its descriptors, signals and control group into the
 * supervisor's event queue. startRoot fixes the run policy, launches the root, creates writers for
 * its inputs, registers every watch and then reports the start. The order matters: reportStart can
 * call stop, which reads the policy and the root's input writer, so both must exist first.
 */
#include "supervision/start.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "launch/spawn.h"
#include "supervision/teardown.h"

namespace {

void createWriters(Supervisor& s, const LaunchedRoot& root) {
    // A negative descriptor means the root reads an inherited one; marking stdin closed keeps
    // teardown from closing it.
    if (root.input >= 0)
        s.rootInput = std::make_unique<Output>(root.input, s.kq, false);
    else
        s.stdinClosed = true;
    s.outputs = root.outputs;
    for (auto& [number, fd] : root.extraInputs) s.extraInputs[number].writer = std::make_unique<Output>(fd, s.kq, false);
}

void registerEvents(Supervisor& s) {
    for (auto& [fd, stream] : s.outputs) {
        fdFlags(fd, true);
        change(s.kq, fd, EVFILT_READ, EV_ADD, 0, 0);
    }
    change(s.kq, 0, EVFILT_READ, EV_ADD, 0, 0);
    change(s.kq, SIGHUP, EVFILT_SIGNAL, EV_ADD, 0, 0);
    change(s.kq, SIGTERM, EVFILT_SIGNAL, EV_ADD, 0, 0);
    change(s.kq, SIGINT, EVFILT_SIGNAL, EV_ADD, 0, 0);
    // Orphans that end up as this program's children are reaped as they exit.
    change(s.kq, SIGCHLD, EVFILT_SIGNAL, EV_ADD, 0, 0);
    change(s.kq, wakeEvent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0);
    if (s.outer.cgroup.watch.fd >= 0) change(s.kq, s.outer.cgroup.watch.fd, EVFILT_READ, EV_ADD, 0, 0);
    s.watchedPids = {s.outer.rootPid};
}

void reportStart(Supervisor& s) {
    std::string pid = std::to_string(s.outer.rootPid);
    if (s.execErrno != 0) {
        s.failStage = "exec";
        s.parent().emit("\"event\":\"spawn_failed\",\"pid\":" + pid + ",\"errno\":" + std::to_string(s.execErrno));
    } else {
        s.parent().emit("\"event\":\"started\",\"pid\":" + pid);
    }
    // The delay is clamped to at least 1, so a deadline already passed (say 5 behind now, giving
    // -5) still arms a timer that fires at once.
    if (!s.ready) timer(s.kq, startupTimer, static_cast<int>(std::max<int64_t>(1, s.startupDeadline - now())));
    // Stopping comes after the spawn_failed line, so the parent hears the failure before the
    // stopping event.
    if (s.execErrno != 0) stop(s, "spawn_failed");
}

}  // namespace

RunPolicy policyFor(const Options& o) {
    RunPolicy policy;
    policy.shutdownLine = !o.guardian && !o.pty && o.stdinFd < 0;
    policy.jsonControl = !o.guardian && o.pty;
    policy.holdOutput = o.lossless;
    // A guardian has always warned its members with SIGTERM on every sweep of the grace; a
    // terminal's programs expect the hang-up a closed terminal gives them.
    if (o.stopSignal != 0)
        policy.stopSignal = o.stopSignal;
    else if (o.guardian)
        policy.stopSignal = SIGTERM;
    else if (o.pty)
        policy.stopSignal = SIGHUP;
    policy.repeatStopSignal = o.guardian && o.stopSignal == 0;
    return policy;
}

void startRoot(Supervisor& s, char** argv) {
    LaunchRequest request{s.options, s.kq, s.outer.ptyMaster, s.outer.ptySlave, s.startupDeadline, argv,
                          s.outer.callerLimit, &s.outer.sentinel, s.outer.cgroup.dirFd, s.outer.joinErrors};
    s.policy = policyFor(s.options);
    LaunchedRoot root = launchRoot(request, s.outer.rootPid, s.outer.rootGrouped);
    s.registry.rootGroup = s.outer.rootPid;
    s.execErrno = root.execErrno;
    createWriters(s, root);
    registerEvents(s);
    // A guardian counts as ready at once; other runs wait for ready under the startup timer.
    s.ready = s.options.guardian;
    reportStart(s);
}
