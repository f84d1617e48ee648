/*
 * Turns what the relay gathered in Run into the closing lines for standard error and the exit
 * status. Without a reaped line the run counts as failed; otherwise failure, timeout and lost
 * output each replace the command's own code, in that order.
 */
#include "run/report.h"

namespace {

// Time from the stopping line to the reaped line, for example stopping at 100 ms and reaped at 350
// ms gives 250; 0 when no stopping line came.
long long teardownMs(const Run& run) {
    if (!run.stoppingAt) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(run.reapedAt - *run.stoppingAt).count();
}

}  // namespace

Ending ending(const Run& run, int supervisorCode, bool cutShort, const ReportSettings& settings) {
    Ending end;
    if (cutShort) end.text += "solkari-run: the supervisor's last line was cut short\n";
    if (!run.reaped) {
        std::string stage = run.failedStage.empty() ? "" : " stage=" + run.failedStage;
        end.text += "solkari-run: supervisor=failed" + stage + " status=" + std::to_string(supervisorCode) +
                    ": it ended without a final report\n";
        end.status = statusFailed;
        return end;
    }
    bool lost = run.droppedFrames != 0;
    if (lost)
        end.text += "solkari-run: " + std::to_string(run.droppedFrames) + " frames (" +
                    std::to_string(run.droppedBytes) +
                    " bytes) of output were lost: the supervisor dropped them while its queue to this "
                    "program was full\n";
    if (run.timedOut) end.text += "solkari-run: the command ran out of time (--timeout " + settings.timeout + ")\n";
    std::string summary = "solkari-run: reason=" + run.reason + " code=" +
                          (run.rootCode >= 0 ? std::to_string(run.rootCode) : std::string("none")) +
                          " teardown=" + std::to_string(teardownMs(run)) + "ms";
    summary += " dropped=" + std::to_string(run.droppedFrames) + " frames/" + std::to_string(run.droppedBytes) + " bytes";
    // rootCode stays -1 unless a root_exit line gave a readable code, so a reaped run without one
    // counts as failed.
    bool failed = run.failed || cutShort || supervisorCode != 0 || run.rootCode < 0;
    if (failed) {
        summary += " supervisor=failed";
        if (!run.failedStage.empty()) summary += " stage=" + run.failedStage;
        summary += " status=" + std::to_string(supervisorCode);
    }
    // The summary is shown only when something went wrong or --verbose asked for it.
    if (failed || lost || run.timedOut || settings.verbose) end.text += summary + "\n";
    // A timed-out run whose output was also dropped ends with 124, not 1.
    end.status = failed ? statusFailed : run.timedOut ? statusTimedOut : lost ? statusLost : run.rootCode;
    return end;
}
