// solkari-run: the supervisor's parent for a person at a terminal and for scripts. It runs
// one command under the supervisor as a shell runs a foreground job: on a terminal of its own
// when this program is at one, else on pipes; it relays keys, sizes, output and signals, and
// ends with the command's status once every process of the run is proven gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <owner_version.h>  // generated into the build tree
#include "run/arguments.h"
#include "run/joined.h"
#include "run/locate.h"
#include "run/relay.h"
#include "run/report.h"
#include "run/supervisor.h"
#include "run/terminal.h"

namespace {

constexpr std::size_t defaultRoom = std::size_t{1024} * 1024;
constexpr std::size_t defaultLossyRoom = std::size_t{65536} * 1024;

// A terminal when both ends a person uses are one, as remote shells and container tools choose.
bool onTerminal(TerminalChoice choice) {
    if (choice != TerminalChoice::automatic) return choice == TerminalChoice::forced;
    return ::isatty(0) && ::isatty(1);
}

Mode mode(const Arguments& a) {
    Mode m;
    m.terminal = onTerminal(a.terminal);
    if (m.terminal) m.size = windowSize();
    m.stopSignal = a.stopSignal.value_or(m.terminal ? "SIGHUP" : "SIGTERM");
    m.joined = !m.terminal && sameOutput();
    return m;
}

RelaySettings relaySettings(const Arguments& a, const Mode& m) {
    RelaySettings s;
    s.events = a.events;
    s.keystrokes = m.terminal;
    s.inputIsTerminal = ::isatty(0);
    s.resizes = m.terminal;
    s.room = a.bufferBytes.value_or(a.lossy ? defaultLossyRoom : defaultRoom);
    s.grace = std::chrono::milliseconds(std::stoll(a.graceMs));
    if (a.timeoutMs) s.deadline = Clock::now() + std::chrono::milliseconds(*a.timeoutMs);
    return s;
}

// A standard descriptor that is closed would be taken by the first pipe or descriptor this
// program makes, and then mistaken for the standard one; it reads as /dev/null instead.
void openStandardDescriptors() {
    for (int fd = 0; fd < 3; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            throw std::runtime_error("/dev/null: " + std::string(std::strerror(errno)));
}

int run(const Arguments& a) {
    openStandardDescriptors();
    std::string command = commandPath(a.command[0]);
    SupervisorProgram program = supervisorPath(a.owner);
    Mode m = mode(a);
    RelaySettings settings = relaySettings(a, m);

    // These signals arrive as readable data instead of interrupting or killing us, so that each
    // becomes what a shell would make of it and the end is still reported.
    sigset_t handled;
    sigset_t originalMask;
    sigemptyset(&handled);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGTSTP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&handled, signal);
    ::sigprocmask(SIG_BLOCK, &handled, &originalMask);
    int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    // A supervisor or a reader that is gone must not take us with it when we write.
    ::signal(SIGPIPE, SIG_IGN);

    TerminalState terminal = saveTerminal();
    TerminalGuard restore(terminal);
    settings.terminal = &terminal;
    settings.raw = m.terminal && makeRaw(0);
    // A supervisor the user named is run as that program; the one found is the one built into
    // this program.
    bool builtIn = !program.named;
    Supervisor supervisor = launch(supervisorCommand(program.path, a, m, command, builtIn), m, originalMask, builtIn);
    Run state;
    Outbox box;
    std::string pending = supervise(state, box, supervisor, signals, settings);
    ::close(supervisor.events);
    ::close(supervisor.errors);
    ::close(supervisor.input);
    int supervisorCode = waitFor(supervisor);
    restoreTerminal(terminal);
    Ending end = ending(state, supervisorCode, !pending.empty(), ReportSettings{a.verbose, a.timeoutText});
    writeAll(2, end.text);
    return end.status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], joinedWord) == 0) return execJoined(argv);
    Arguments a;
    try {
        a = arguments(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "solkari-run: %s (see solkari-run --help)\n", error.what());
        return statusFailed;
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
        return statusFailed;
    }
}
