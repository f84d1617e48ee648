#include "run/arguments.h"

#include "protocol/parse.h"

namespace {

constexpr const char* usage =
    "usage: solkari-run [OPTIONS] [--] COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND under the solkari-owner supervisor and guarantees that when the run ends every\n"
    "process COMMAND started is gone. The first word that is not an option is COMMAND; \"--\"\n"
    "ends the options explicitly.\n"
    "\n"
    "COMMAND is looked up on PATH unless it contains a slash. Its standard input is this\n"
    "program's own (a terminal or a pipe); its standard output and standard error are copied to\n"
    "this program's own as they arrive. Output waits here, not in the supervisor, while the\n"
    "reader of this program's output is slow (up to --buffer-kb); output the supervisor dropped\n"
    "anyway is reported and makes the exit status 1.\n"
    "\n"
    "Ctrl-C (SIGINT), SIGTERM and SIGHUP ask the supervisor to terminate the run: whatever is\n"
    "left of COMMAND's process group after the grace budget is killed, and the run ends once the\n"
    "whole tree is proven gone. So does a reader that closes this program's standard output.\n"
    "Unless --quiet is given, one summary line goes to standard error at the end, for example\n"
    "  solkari-run: reason=root_exit code=3 teardown=12ms dropped=0 frames/0 bytes\n"
    "where teardown is the time from the start of the stop to the proof that the tree is gone.\n"
    "The flags of the standard descriptors and the terminal's settings are left as they were.\n"
    "\n"
    "Options:\n"
    "  --startup-ms N   start-up budget in milliseconds (default 5000)\n"
    "  --grace-ms N     time COMMAND's tree gets to end after the stop, before it is killed\n"
    "                   (default 2000)\n"
    "  --confirm-ms N   time allowed to prove the tree gone after the kill, and again to\n"
    "                   drain the last output (default 5000)\n"
    "  --buffer-kb N    output held for a slow reader, in KiB (default 65536)\n"
    "  --owner PATH     the supervisor to use; otherwise $SOLKARI_OWNER, then solkari-owner\n"
    "                   beside this program, then the installed one\n"
    "  --events         print the supervisor's raw event lines on standard output instead of\n"
    "                   decoding the output\n"
    "  -q, --quiet      no summary line when the run succeeded\n"
    "  -h, --help       print this text\n"
    "  --version        print the version\n"
    "\n"
    "Exit status: COMMAND's exit code (128 + N when signal N ended it); 1 when the supervisor\n"
    "failed (a failed event, a nonzero supervisor status, or no final report) or output was\n"
    "lost; 127 when COMMAND cannot be found, 126 when it is not executable; 2 for a usage error.\n";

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

}  // namespace

const char* usageText() { return usage; }

Arguments arguments(int argc, char** argv) {
    Arguments a;
    int i = 1;
    for (; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word.empty() || word[0] != '-') break;
        if (word == "--help" || word == "-h") {
            a.help = true;
            return a;
        }
        if (word == "--version") {
            a.version = true;
            return a;
        }
        if (word == "--events") {
            a.events = true;
            continue;
        }
        if (word == "--quiet" || word == "-q") {
            a.quiet = true;
            continue;
        }
        std::string name = word;
        std::optional<std::string> value;
        if (auto eq = word.find('='); eq != std::string::npos && word.rfind("--", 0) == 0) {
            name = word.substr(0, eq);
            value = word.substr(eq + 1);
        }
        if (name != "--startup-ms" && name != "--grace-ms" && name != "--confirm-ms" && name != "--buffer-kb" &&
            name != "--owner")
            refuse("unknown option " + word);
        if (!value) {
            if (i + 1 >= argc) refuse(name + " needs a value");
            value = argv[++i];
        }
        if (name == "--owner") {
            if (value->empty()) refuse("--owner needs a path");
            a.owner = *value;
        } else if (name == "--buffer-kb") {
            a.bufferBytes = static_cast<std::size_t>(positive(positiveValue(name, *value))) * 1024;
        } else {
            std::string& slot = name == "--startup-ms" ? a.startupMs : name == "--grace-ms" ? a.graceMs : a.confirmMs;
            slot = positiveValue(name, *value);
        }
    }
    for (; i < argc; ++i) a.command.emplace_back(argv[i]);
    if (a.command.empty()) refuse("no command given");
    return a;
}
