// What the run's control group changes in supervision: the kernel kills the group at once
// and announces its end, so the teardown waits for that instead of walking the process tree,
// and the group's counters become the oom_kill and usage lines.
#pragma once

#include "supervision/state.h"

// True when the decision about quiescence waits for the group: a live process is still in
// it and nothing needs the tree listing meanwhile (warning: the grace's stop signal is being
// given to members one by one). In the kill phase it kills the group
// first, once every nested guardian (whose scopes lie inside it) has finished.
bool waitForGroup(Supervisor& s, bool warning);

// True while a live process is in the run's group (false without a group).
bool groupPopulated(Supervisor& s);

// The group's watch descriptor was readable: reports new out-of-memory kills.
void groupChanged(Supervisor& s);

// At quiescence, before reaped: takes the last counts and removes the group.
void groupQuiescent(Supervisor& s);

// In the final report, just before reaped: the usage line, where it was asked for.
void groupReport(Supervisor& s);
