// The command line: the mode, the three budgets, the terminal size, extra descriptors, the
// command to run, and the choices that adapt a run to an ordinary command (lossless output,
// a stop signal, an inherited standard input, an owner's terminal).
#pragma once

#include <map>

#include "protocol/cgroup_options.h"

struct Options {
    int startupMs = 0;
    int graceMs = 0;
    int confirmMs = 0;
    int cols = 0;
    int rows = 0;
    int commandIndex = 0;
    bool guardian = false;
    bool pty = false;
    std::map<int, bool> extraFds;  // descriptor the root sees -> true for input
    bool lossless = false;         // a full parent queue holds the root's output instead of dropping it
    int stopSignal = 0;            // given with --stop-signal; 0 when not given
    int stdinFd = -1;              // inherited descriptor that becomes the root's standard input
    CgroupOptions cgroup;
};

Options options(int argc, char** argv);

// The signal named by a --stop-signal value; throws the option's error for any other name.
int stopSignalNamed(const char* name);
