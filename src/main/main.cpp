// The program's front door: --help and --version (only ever as the sole argument, so that
// every real command line is parsed exactly as the supervisor parses it), a pointer to
// --help after a refused command line, a refusal to read control words from a terminal it
// would be stopped on.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "protocol/options.h"
#include "main/startup.h"
#include <owner_version.h>  // generated into the build tree

namespace {

// Printed verbatim by --help or -h; nothing here ties it to the parser's option table, so a
// changed option needs its line edited here too.
constexpr const char* help =
    "usage: solkari-owner [--lossless] [--stop-signal NAME] [--stdin-fd N | --pty --cols C --rows R]\n"
    "                     --startup-ms N --grace-ms N --confirm-ms N -- /absolute/command [ARGS...]\n"
    "       solkari-owner --pty-guardian --cols C --rows R --startup-ms N --grace-ms N --confirm-ms N\n"
    "                     -- /absolute/command [ARGS...]\n"
    "       solkari-owner --command-guardian [--input-fd N] [--output-fd N] --startup-ms N --grace-ms N\n"
    "                     --confirm-ms N -- /absolute/command [ARGS...]\n"
    "       solkari-owner --help | --version\n"
    "\n"
    "Runs one command (the root) for the program that started it, streams the root's output and\n"
    "state as JSON event lines on standard output, takes the control words \"ready\" and \"terminate\"\n"
    "on standard input, and when the run ends proves that every process the root started is gone\n"
    "before it writes its last line, \"reaped\". It expects a parent on pipes; to run a command by\n"
    "hand at a terminal, use solkari-run.\n"
    "\n"
    "Options (every value a decimal integer from 1 to 2147483647):\n"
    "  --startup-ms N      time the parent has to confirm start-up with \"ready\"\n"
    "  --grace-ms N        time the root's process group gets to end after a stop, before\n"
    "                      every process left in it is killed\n"
    "  --confirm-ms N      time allowed to prove the group empty after the kill, and again to\n"
    "                      deliver the last output\n"
    "  --pty-guardian      nested supervisor running its root on a new pseudo-terminal of\n"
    "                      --cols by --rows (1 to 65535)\n"
    "  --command-guardian  nested supervisor running its root on pipes, with extra input\n"
    "                      (--input-fd) and output (--output-fd) descriptors, each 3 or more\n"
    "\n"
    "For ordinary commands (without these a run behaves as above; a new integrator should use\n"
    "--lossless --stop-signal SIGTERM, and --pty for programs that want a terminal):\n"
    "  --lossless          never drop output: while the parent's queue is full the root's\n"
    "                      output is not read, so the root waits (owner and guardians)\n"
    "  --stop-signal NAME  SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2: sent once to\n"
    "                      every process of the tree when the run stops, before the grace\n"
    "                      (owner default: none, or SIGHUP with --pty; guardians: SIGTERM)\n"
    "  --stdin-fd N        the root reads the inherited descriptor N (3 or more) as its\n"
    "                      standard input; no \"shutdown\" line (owner)\n"
    "  --pty               run the root on a new pseudo-terminal of --cols by --rows; the\n"
    "                      parent may also send the JSON lines write, resize and terminate\n"
    "                      (owner)\n"
    "\n"
    "Control groups (Linux; see cgroups.md):\n"
    "  --cgroup MODE       auto (default): a control group of its own for the run where one\n"
    "                      can be made; require: refuse to start without one; off: never\n"
    "  --memory-max BYTES, --tasks-max N, --cpu-max PERCENT\n"
    "                      limits of the run's group; each implies --cgroup require\n"
    "  --usage             a usage line before \"reaped\"; implies --cgroup require\n"
    "\n"
    "  --help              print this text\n"
    "  --version           print the version and the protocol version\n"
    "\n"
    "A guardian is started below a supervisor, which it finds through the inherited\n"
    "SOLKARI_NATIVE_OWNER_ENDPOINT and SOLKARI_NATIVE_OWNER_TOKEN; it takes JSON control lines\n"
    "instead of words.\n"
    "\n"
    "Exit status: 0 when \"reaped\" was written and the run did not fail; 1 otherwise (a failed\n"
    "run, a fatal error, or a refused command line).\n"
    "\n"
    "The event lines and control words: solkari-owner(1) and the protocol guide, protocol.md.\n";

// Follows every refusal message, pointing the caller to the usage text.
constexpr const char* hint = "see solkari-owner --help for the command line\n";

// An owner leaves its caller's process group at once, and a process outside the terminal's
// foreground group fails to read its controlling terminal. Reading works only when the
// owner already leads the foreground group.
bool controlWouldStall(const Options& o) {
    // A guardian takes JSON lines instead of words, and tcgetsid fails when standard input is not
    // a controlling terminal (a pipe or a file), so both cases are free to read.
    if (o.guardian || ::tcgetsid(0) < 0) return false;
    // Equal only when the owner leads the terminal's foreground process group; any other group
    // would be stopped on its first read.
    return ::tcgetpgrp(0) != ::getpid();
}

}  // namespace

int main(int argc, char** argv) {
    // Only a sole argument counts; --help among other arguments goes to options() like any other
    // word and is refused there.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(help, stdout);
        // A failed flush, such as a closed standard output, turns into exit status 1 even though
        // the text was queued.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // Both values come from the generated version header.
        std::printf("solkari-owner %s (protocol %d)\n", ownerVersion, ownerProtocolVersion);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    try {
        // The parsed record is used only for this check and then discarded; run() parses argv
        // again. Since the check needs a parsed record, a refused command line reports its refusal
        // rather than the terminal problem.
        if (controlWouldStall(options(argc, argv))) {
            std::fputs("owner error: standard input is the controlling terminal; solkari-owner expects a parent "
                       "on pipes (at a terminal, use solkari-run)\n",
                       stderr);
            // Returned before run(), so no root is started.
            return 1;
        }
    } catch (const std::exception& error) {
        // Only refusals derived from std::exception are caught here, and each is followed by the
        // hint; run() sits outside this try.
        std::fprintf(stderr, "owner error: %s\n", error.what());
        std::fputs(hint, stderr);
        return 1;
    }
    // The run's own status becomes the exit status.
    return run(argc, argv);
}
