// The end of a run: which status and which lines each kind of end gives.
#include "run/report.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A run that started, ended by its root's exit with the given code, and was reaped. Because
// stoppingAt and reapedAt are the same instant, summaries read teardown=0ms.
Run finished(int code) {
    Run run;
    run.started = true;
    run.reaped = true;
    run.reason = "root_exit";
    run.rootCode = code;
    run.stoppingAt = Clock::now();
    run.reapedAt = *run.stoppingAt;
    return run;
}

// supervisorCode is the supervisor's own status passed to ending, and status is the runner's
// expected exit status.
struct ReportCase {
    const char* name;
    Run run;
    int supervisorCode;
    bool verbose;
    int status;
    std::string text;  // standard error, exactly
};

// The command's code passes through unless something else happened. A timeout gives 124 even
// though the code is 143, lost output gives 1, and a failed stage, a nonzero supervisor status or
// no final report gives 125. The summary is printed when verbose or when something went wrong.
TEST(RunnerReport, StatusAndLinesForEachKindOfEnd) {
    ::Run timedOut = finished(143);
    timedOut.reason = "terminate";
    timedOut.timedOut = true;
    ::Run lost = finished(0);
    lost.droppedFrames = 3;
    lost.droppedBytes = 70000;
    ::Run failed = finished(0);
    failed.failed = true;
    failed.failedStage = "native_api";
    ::Run unreported;
    unreported.failedStage = "native_api";
    const std::string summary0 = "solkari-run: reason=root_exit code=0 teardown=0ms dropped=0 frames/0 bytes\n";
    const ReportCase cases[] = {
        {"success", finished(0), 0, false, 0, ""},
        {"the command's status", finished(3), 0, false, 3, ""},
        {"death by a signal", finished(130), 0, false, 130, ""},
        {"verbose", finished(0), 0, true, 0, summary0},
        {"timeout", timedOut, 0, false, 124,
         "solkari-run: the command ran out of time (--timeout 1.5s)\n"
         "solkari-run: reason=terminate code=143 teardown=0ms dropped=0 frames/0 bytes\n"},
        {"lost output", lost, 0, false, 1,
         "solkari-run: 3 frames (70000 bytes) of output were lost: the supervisor dropped them while its queue to "
         "this program was full\n"
         "solkari-run: reason=root_exit code=0 teardown=0ms dropped=3 frames/70000 bytes\n"},
        {"a failed line", failed, 1, false, 125,
         "solkari-run: reason=root_exit code=0 teardown=0ms dropped=0 frames/0 bytes supervisor=failed "
         "stage=native_api status=1\n"},
        {"a supervisor status", finished(0), 2, false, 125,
         "solkari-run: reason=root_exit code=0 teardown=0ms dropped=0 frames/0 bytes supervisor=failed status=2\n"},
        {"no final report", unreported, 1, false, 125,
         "solkari-run: supervisor=failed stage=native_api status=1: it ended without a final report\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "1.5s" is the timeout text quoted in the timeout message.
        Ending end = ending(c.run, c.supervisorCode, false, ReportSettings{c.verbose, "1.5s"});
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.text, c.text);
    }
    // With the third argument true, the status is 125 and the text begins by saying the
    // supervisor's last line was cut short. rfind at position 0 checks that prefix.
    Ending cut = ending(finished(0), 0, true, ReportSettings{});
    EXPECT_EQ(cut.status, 125);
    EXPECT_EQ(cut.text.rfind("solkari-run: the supervisor's last line was cut short\n", 0), 0u) << cut.text;
}

}  // namespace
