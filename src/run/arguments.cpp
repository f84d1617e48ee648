/*
 * Parses the runner's command line left to right: options run until "--" or the first word not
 * starting with '-', and every later word is the command and its arguments. Flags set fields
 * directly; value options take "--name=value" or the next word, and are checked here so a typo
 * surfaces as a UsageError. --help and --version return at once, whatever follows them. Defaults
 * that depend on the mode stay unset in Arguments for the caller to settle.
 */
#include "run/arguments.h"

#include <cctype>
#include <cmath>

#include "protocol/parse.h"

namespace {

constexpr const char* usage =
    "usage: solkari-run [OPTIONS] [--] COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND under the solkari-owner supervisor as a shell runs a foreground job, and\n"
    "guarantees that when the run ends every process COMMAND started is gone. The first word\n"
    "that is not an option is COMMAND; \"--\" ends the options explicitly. COMMAND is looked up\n"
    "on PATH unless it contains a slash.\n"
    "\n"
    "When this program's standard input and output are both terminals, COMMAND runs on a\n"
    "terminal of its own, sized like this one and resized with it; this terminal is put in raw\n"
    "mode and every key goes to COMMAND, so Ctrl-C, Ctrl-Z, Ctrl-D and job control act inside\n"
    "it. Otherwise COMMAND reads this program's standard input and its standard output and\n"
    "error are copied to this program's own (as one stream, in order, when those two are one\n"
    "file, as after 2>&1). -t and -T force either way.\n"
    "\n"
    "No output is ever lost: a slow reader of this program's output slows COMMAND down.\n"
    "\n"
    "Signals: on pipes, Ctrl-C (SIGINT) goes to COMMAND's process group; a second one within\n"
    "the grace budget stops the run. Ctrl-Z (SIGTSTP) stops COMMAND with this program, as it\n"
    "does at a terminal for a COMMAND that is no job-control shell; fg continues both.\n"
    "SIGQUIT, SIGUSR1 and SIGUSR2 go to COMMAND's process group as they come.\n"
    "SIGTERM and SIGHUP stop the run in either mode. A stop sends the stop signal to every\n"
    "process of the run, and SIGKILL to whatever is left after the grace budget; the same\n"
    "happens to processes left behind when COMMAND exits. A reader that closes this program's\n"
    "standard output stops the run too.\n"
    "\n"
    "Options:\n"
    "  -t               run COMMAND on a terminal even when this program is not on one\n"
    "  -T               run COMMAND on pipes even when this program is on a terminal\n"
    "  --timeout D      stop the run after D: a number of seconds, or with s, m, h or d\n"
    "                   (10, 1.5s, 2m, 1h); the exit status is then 124\n"
    "  --stop-signal S  the signal a stop sends first: SIGTERM (default on pipes), SIGHUP\n"
    "                   (default on a terminal), SIGINT, SIGQUIT, SIGUSR1 or SIGUSR2\n"
    "  --grace-ms N     time the processes get to end after the stop signal, before they\n"
    "                   are killed (default 2000)\n"
    "  --startup-ms N   start-up budget in milliseconds (default 5000)\n"
    "  --confirm-ms N   time allowed to prove the tree gone after the kill, and again to\n"
    "                   drain the last output (default 5000)\n"
    "  --lossy          let the supervisor drop output a slow reader does not take instead\n"
    "                   of slowing COMMAND; dropped output is reported and the status is 1\n"
    "  --buffer-kb N    output held here for a slow reader, in KiB (default 1024; 65536\n"
    "                   with --lossy)\n"
    "  --owner PATH     the supervisor program to execute (else $SOLKARI_OWNER); without\n"
    "                   either, the one built in runs, with solkari-owner beside this\n"
    "                   program (else the installed one) as the guardians' helper\n"
    "  --events         print the supervisor's raw event lines on standard output instead of\n"
    "                   decoding the output\n"
    "  -v, --verbose    always end with a summary line on standard error, for example\n"
    "                     solkari-run: reason=root_exit code=3 teardown=12ms dropped=0 frames/0 bytes\n"
    "                   (teardown: from the start of the stop to the proof the tree is gone);\n"
    "                   without it the line comes only when something went wrong\n"
    "  -q, --quiet      no summary line unless something went wrong (the default)\n"
    "  -h, --help       print this text\n"
    "  --version        print the version\n"
    "\n"
    "The flags of the standard descriptors and the terminal's settings are left as they were.\n"
    "\n"
    "Exit status: COMMAND's own; 128 + N when signal N ended it; 124 when --timeout ran out;\n"
    "125 when the supervisor or this program failed (a usage error, for one); 126 when COMMAND\n"
    "is not executable, 127 when it is not found; 1 when --lossy output was lost.\n";

// Never returns: every refusal is a UsageError carrying the message for the person who typed it.
[[noreturn]] void refuse(const std::string& message) { throw UsageError(message); }

// A budget or size: the supervisor has the final word on budgets, but a person deserves to
// hear about a typo from this program rather than as a supervisor error.
std::string positiveValue(const std::string& name, const std::string& value) {
    try {
        positive(value);
    } catch (const std::exception&) {
        refuse(name + " needs a positive integer, not \"" + value + "\"");
    }
    return value;
}

// Names that take a value, either as "--name=value" or as the next word.
bool takesValue(const std::string& name) {
    for (const char* known :
         {"--startup-ms", "--grace-ms", "--confirm-ms", "--buffer-kb", "--owner", "--stop-signal", "--timeout"})
        if (name == known) return true;
    return false;
}

void setValue(Arguments& a, const std::string& name, const std::string& value) {
    if (name == "--owner") {
        if (value.empty()) refuse("--owner needs a path");
        a.owner = value;
    } else if (name == "--buffer-kb") {
        // KiB to bytes: "64" gives 64 * 1024 = 65536.
        a.bufferBytes = static_cast<std::size_t>(positive(positiveValue(name, value))) * 1024;
    } else if (name == "--stop-signal") {
        a.stopSignal = stopSignalName(value);
    } else if (name == "--timeout") {
        a.timeoutMs = durationMs(value);
        a.timeoutText = value;
    } else {
        // takesValue lets only the three budget names reach here, so the last choice is
        // --confirm-ms.
        std::string& slot = name == "--startup-ms" ? a.startupMs : name == "--grace-ms" ? a.graceMs : a.confirmMs;
        slot = positiveValue(name, value);
    }
}

// A flag without a value; false when the word is none.
bool setFlag(Arguments& a, const std::string& word) {
    // -q and -v set the same field, as do -t and -T, so the last one given wins.
    if (word == "--events") {
        a.events = true;
    } else if (word == "--quiet" || word == "-q") {
        a.verbose = false;
    } else if (word == "--verbose" || word == "-v") {
        a.verbose = true;
    } else if (word == "--lossy") {
        a.lossy = true;
    } else if (word == "-t") {
        a.terminal = TerminalChoice::forced;
    } else if (word == "-T") {
        a.terminal = TerminalChoice::forbidden;
    } else {
        return false;
    }
    return true;
}

}  // namespace

const char* usageText() { return usage; }

// "1.5s" gives number "1.5" and unit 1000, so 1500; "2m" gives 120000; a plain "10" keeps the
// default unit, 10000.
long long durationMs(const std::string& text) {
    std::string number = text;
    double unit = 1000;
    if (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back()))) {
        char suffix = number.back();
        number.pop_back();
        // Any other letter, an upper-case "S" included, leaves unit 0 and is refused below.
        unit = suffix == 's' ? 1000 : suffix == 'm' ? 60000 : suffix == 'h' ? 3600000 : suffix == 'd' ? 86400000 : 0;
    }
    // Digits with at most one point among them, and at least one digit.
    bool wellFormed = !number.empty() && number.size() <= 20 && number.find_first_not_of("0123456789.") == std::string::npos &&
                      number.find('.') == number.rfind('.') && number.find_first_of("0123456789") != std::string::npos;
    double value = unit > 0 && wellFormed ? std::stod(number) * unit : 0;
    // !(value > 0) also catches zero; 9e15 stays below 2^53, so the whole milliseconds stay exact
    // in a double and fit a long long.
    if (!(value > 0) || value > 9e15)
        refuse("--timeout needs a duration such as 10, 1.5s, 2m or 1h, not \"" + text + "\"");
    // Rounds up: "0.0001" is 0.1 ms and becomes 1.
    return static_cast<long long>(std::ceil(value));
}

std::string stopSignalName(const std::string& text) {
    std::string name;
    for (char c : text) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "term" becomes "TERM" and then "SIGTERM"; "sigint" is already "SIGINT" and keeps its prefix.
    if (name.rfind("SIG", 0) != 0) name = "SIG" + name;
    for (const char* known : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2"})
        if (name == known) return name;
    refuse("--stop-signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2, not \"" + text + "\"");
}

// On any refusal nothing is returned; a UsageError propagates to the caller.
Arguments arguments(int argc, char** argv) {
    Arguments a;
    int i = 1;
    for (; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        // A lone "-" does not stop here; it fails below as an unknown option.
        if (word.empty() || word[0] != '-') break;
        if (word == "--help" || word == "-h") {
            a.help = true;
            return a;
        }
        if (word == "--version") {
            a.version = true;
            return a;
        }
        if (setFlag(a, word)) continue;
        std::string name = word;
        std::optional<std::string> value;
        // Only long options split at '='; a short word such as "-x=1" stays whole and is refused
        // as unknown.
        if (auto eq = word.find('='); eq != std::string::npos && word.rfind("--", 0) == 0) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
        }
        if (!takesValue(name)) refuse("unknown option " + word);
        if (!value) {
            // The next word is taken as the value even when it starts with '-', so "--owner -t"
            // names "-t" as the owner.
            if (i + 1 >= argc) refuse(name + " needs a value");
            value = argv[++i];
        }
        setValue(a, name, *value);
    }
    // Everything after the options, an option-like word included, belongs to the command.
    for (; i < argc; ++i) a.command.emplace_back(argv[i]);
    if (a.command.empty()) refuse("no command given");
    return a;
}
