// The end of a run: the lines for standard error and the exit status.
#pragma once

#include <string>

#include "run/relay.h"

struct Ending {
    std::string text;  // for standard error, possibly empty
    int status = 0;
};

// cutShort: the supervisor's last line ended without a newline.
Ending ending(const Run& run, int supervisorCode, bool cutShort, bool quiet);
