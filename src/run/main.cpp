// solkari-run: the supervisor's parent for a person at a terminal. It starts the supervisor
// over one command whose standard input is this program's own, confirms start-up, copies the
// command's output to its own standard output and error, turns Ctrl-C into an orderly stop,
// and ends with the command's exit code and, unless told to be quiet, a one-line summary.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <owner_version.h>  // generated into the build tree
#include "run/arguments.h"
#include "run/locate.h"
#include "run/relay.h"
#include "run/report.h"
#include "run/supervisor.h"
#include "run/terminal.h"

namespace {

int run(const Arguments& a) {
    std::string command = commandPath(a.command[0]);
    std::string program = supervisorPath(a.owner);

    // The stop signals arrive as readable data instead of interrupting or killing us, so that
    // a Ctrl-C becomes an orderly terminate and the summary is still printed.
    sigset_t stopSignals;
    sigset_t originalMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stopSignals, &originalMask);
    int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    // A supervisor or a reader that is gone must not take us with it when we write.
    ::signal(SIGPIPE, SIG_IGN);

    TerminalState terminal = saveTerminal();
    TerminalGuard restore(terminal);
    Supervisor supervisor = launch(supervisorCommand(program, a, command), true, originalMask);
    Run state;
    state.events = a.events;
    Outbox box;
    std::string pending = supervise(state, box, supervisor, signals, a.bufferBytes);
    ::close(supervisor.events);
    ::close(supervisor.errors);
    ::close(supervisor.input);
    int supervisorCode = waitFor(supervisor);
    restoreTerminal(terminal);
    Ending end = ending(state, supervisorCode, !pending.empty(), a.quiet);
    writeAll(2, end.text);
    return end.status;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments a;
    try {
        a = arguments(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "solkari-run: %s (see solkari-run --help)\n", error.what());
        return 2;
    }
    if (a.help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    if (a.version) {
        std::printf("solkari-run %s (protocol %d)\n", ownerVersion, ownerProtocolVersion);
        return 0;
    }
    try {
        return run(a);
    } catch (const Unrunnable& error) {
        std::fprintf(stderr, "solkari-run: %s\n", error.what());
        return error.status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "solkari-run: %s\n", error.what());
        return 1;
    }
}
