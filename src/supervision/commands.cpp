/*
 * Turns each control line into changes on the Supervisor. A guardian sends JSON commands: write,
 * end, resize, signal and terminate. An owner sends the bare words ready and terminate, and when
 * jsonControl is set also the terminal subset of JSON. An unexpected line either throws
 * runtime_error or makes a protocol stop with failStage set, which later gives exit status 1.
 * Input is queued on writers the loop flushes; end only marks a stream as ending, and the loop
 * closes it once drained.
 */
#include "supervision/commands.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <csignal>
#include <stdexcept>

#include "protocol/parse.h"
#include "scope/scope.h"
#include "supervision/teardown.h"

namespace {

void protocolStop(Supervisor& s) {
    s.failStage = "control_protocol";
    stop(s, "control_protocol");
}

void ownerWord(Supervisor& s, const std::string& line) {
    if (line == "terminate") {
        stop(s, "terminate");
        return;
    }
    if (line == "ready") {
        // Ready is accepted once, before the startup deadline, and removes the startup timer; a
        // repeated or late ready falls through to a protocol stop, but one that arrives while
        // stopping is ignored.
        if (s.stopping) return;
        if (!s.ready && now() < s.startupDeadline) {
            s.ready = true;
            removeEvent(s.kq, startupTimer, EVFILT_TIMER);
            s.parent().emit("\"event\":\"ready\"");
            return;
        }
    }
    protocolStop(s);
}

// Only the literal "0" names the root's standard input; anything else goes through positive.
int inputTarget(const std::string& fd) { return fd == "0" ? 0 : positive(fd); }

void extraInputCommand(ExtraInput& input, bool write, std::string&& bytes) {
    // Writing or ending after end throws, and so does ending twice.
    if (input.closed || input.ending) throw std::runtime_error("input fd already ended");
    if (write)
        input.writer->push(std::move(bytes), true, false, 0);
    else
        input.ending = true;
}

void stdinCommand(Supervisor& s, bool write, std::string&& bytes) {
    if (s.stdinClosed || s.stdinEnding) throw std::runtime_error("stdin already ended");
    if (write)
        s.rootInput->push(std::move(bytes), true, false, 0);
    else
        s.stdinEnding = true;
}

void inputCommand(Supervisor& s, Fields& fields, bool write) {
    int target = inputTarget(fields["fd"]);
    // Every check and the decoding come before the stopping check, so a malformed command throws
    // even while stopping, while a valid one is then dropped.
    if (!write && s.options.pty) throw std::runtime_error("PTY end input");
    if (target != 0 && s.extraInputs.count(target) == 0) throw std::runtime_error("unknown input fd");
    std::string bytes = write ? decode(fields["data"]) : std::string();
    if (s.stopping) return;
    if (target != 0)
        extraInputCommand(s.extraInputs.at(target), write, std::move(bytes));
    else
        stdinCommand(s, write, std::move(bytes));
}

void resizeCommand(Supervisor& s, Fields& fields) {
    int cols = positive(fields["cols"]);
    int rows = positive(fields["rows"]);
    // The winsize fields are unsigned short, so 65536 or more would wrap: 70000 columns are
    // refused.
    if (cols >= 65536 || rows >= 65536) throw std::runtime_error("PTY size");
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(cols);
    if (::ioctl(s.outer.ptyMaster, TIOCSWINSZ, &size) < 0) fail("PTY resize");
}

int signalNamed(const std::string& name) {
    if (name == "SIGINT") return SIGINT;
    if (name == "SIGTERM") return SIGTERM;
    if (name == "SIGKILL") return SIGKILL;
    throw std::runtime_error("command signal");
}

void signalRootGroup(Supervisor& s, int signal) {
    for (int pid : members(s.outer.rootPid, false, 0)) {
        ProcessRecord record = info(pid);
        // Zombies, and records that came back with pid 0, are skipped.
        if (record.pbi_pid != 0 && record.pbi_status != SZOMB) signalIdentity(pid, record.p_idversion, signal);
    }
}

void signalCommand(Supervisor& s, Fields& fields) {
    int signal = signalNamed(fields["signal"]);
    // SIGINT is forwarded without stopping; SIGTERM and SIGKILL start the stop first, and SIGKILL
    // also replaces the grace timer with the confirm timer before signalling.
    if (signal != SIGINT) stop(s, "signal");
    if (signal == SIGKILL) {
        s.killing = true;
        s.listingOwed = true;
        removeEvent(s.kq, graceTimer, EVFILT_TIMER);
        timer(s.kq, confirmTimer, s.options.confirmMs);
    }
    signalRootGroup(s, signal);
}

void guardianLine(Supervisor& s, const std::string& line, int source) {
    // Parsing comes before the quiescent check, so a malformed line throws even after quiescence;
    // after that, well-formed lines are ignored.
    Fields fields = parse(line);
    if (s.quiescent) return;
    const std::string& event = fields["event"];
    if (event == "terminate") {
        stop(s, "terminate");
        return;
    }
    // Terminate is taken from any source, but every other command from the registry connection
    // throws.
    if (source == s.outer.registryFd) throw std::runtime_error("parent registry command");
    if (event == "write" || event == "end") {
        inputCommand(s, fields, event == "write");
    } else if (event == "resize" && s.options.pty) {
        resizeCommand(s, fields);
    } else if (event == "signal" && !s.options.pty) {
        signalCommand(s, fields);
    } else if (!s.stopping) {
        throw std::runtime_error("guardian input protocol");
    }
}

// Whether a JSON line is one an owner on a terminal takes: terminal input, a new size, or
// the stop.
bool terminalCommand(const std::string& line) {
    try {
        Fields fields = parse(line);
        const std::string& event = fields["event"];
        // The comma expression decodes the data only so that bad data throws and is caught as
        // false.
        if (event == "write") return fields["fd"] == "0" && (decode(fields["data"]), true);
        if (event == "resize") return positive(fields["cols"]) < 65536 && positive(fields["rows"]) < 65536;
        return event == "terminate";
    } catch (const std::runtime_error&) {
        return false;
    }
}

// An owner on a terminal also speaks the guardian's JSON lines for it. A line it cannot
// take is the parent's mistake, a protocol stop as an unknown word is, never a fatal error.
void terminalLine(Supervisor& s, const std::string& line) {
    if (terminalCommand(line))
        guardianLine(s, line, 0);
    else
        protocolStop(s);
}

}  // namespace

void controlLine(Supervisor& s, const std::string& line, int source) {
    // A guardian's lines are all JSON; for an owner a line starting with '{' is JSON only when
    // jsonControl is set, otherwise it is an unknown word and ends in a protocol stop.
    if (s.options.guardian)
        guardianLine(s, line, source);
    else if (s.policy.jsonControl && line.rfind('{', 0) == 0)
        terminalLine(s, line);
    else
        ownerWord(s, line);
}
