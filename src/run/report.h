// The end of a run: the lines for standard error and the exit status, as timeout(1) and the
// shells have them.
#pragma once

#include <string>

#include "run/relay.h"

// The statuses this program gives of its own; any other is the command's.
constexpr int statusLost = 1;        // --lossy output was dropped
constexpr int statusTimedOut = 124;  // --timeout ran out
constexpr int statusFailed = 125;    // the supervisor or this program failed
constexpr int statusNotExecutable = 126;
constexpr int statusNotFound = 127;

struct Ending {
    std::string text;  // for standard error, possibly empty
    int status = 0;
};

struct ReportSettings {
    bool verbose = false;
    std::string timeout;  // --timeout as given
};

// cutShort: the supervisor's last line ended without a newline.
Ending ending(const Run& run, int supervisorCode, bool cutShort, const ReportSettings& settings);
