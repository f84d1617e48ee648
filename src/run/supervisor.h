// Starting the supervisor: its command line, and the process with its three pipes to us.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "run/arguments.h"
#include "run/terminal.h"

struct Supervisor {
    pid_t pid = -1;
    int input = -1;   // its standard input: our control lines
    int events = -1;  // its standard output: event lines
    int errors = -1;  // its standard error: at most a line or two of its own
};

// How the command is run, as decided from the arguments and our own descriptors.
struct Mode {
    bool terminal = false;  // on a pseudo-terminal of its own, else on pipes with our input
    WindowSize size;        // the terminal's first size
    std::string stopSignal;
    bool joined = false;    // our standard output and error are one file: the command's are one stream
};

// The supervisor's words for running commandPath with the rest of the command's words. The
// program supervisor (not builtIn) is told to run the command through this program, which
// joins its standard error to its output; the built-in one joins them itself.
std::vector<std::string> supervisorCommand(const std::string& program, const Arguments& a, const Mode& mode,
                                           const std::string& commandPath, bool builtIn);

// Starts it with our standard input passed on as the command's (on pipes), our signal mask
// as it was before the runner blocked its own, and SIGPIPE back to the default: the
// supervisor built into this program in a child of ours (builtIn), else the program words[0].
// Throws std::runtime_error when it cannot be started.
Supervisor launch(const std::vector<std::string>& words, const Mode& mode, const sigset_t& originalMask,
                  bool builtIn);

// Its exit status, 128 + N after death by signal N.
int waitFor(const Supervisor& supervisor);
