#!/bin/sh
# The checks of the virtual-machine test, run in the guest as the unprivileged user runner
# (uid 1000) whose systemd user manager is running: each run is started in a scope of the
# user's manager, with delegation (systemd-run -p Delegate=yes) where a group of its own
# and its limits must be had, without it where they must be refused. One line per check:
# "ok NAME" or "FAIL NAME: why", then the event lines of a failed check.
owner=/usr/local/bin/solkari-owner
budgets="--startup-ms 30000 --grace-ms 1000 --confirm-ms 30000"
work=$(mktemp -d)
cd "$work" || exit 1
failures=0

fail() {
    echo "FAIL $1: $2"
    [ -f "$1.out" ] && sed 's/^/    /' "$1.out"
    [ -f "$1.err" ] && sed 's/^/    stderr: /' "$1.err"
    failures=$((failures + 1))
}

# run NAME SECONDS [systemd-run properties...] -- OWNER-ARGS...: the owner's parent says
# ready, then terminate after SECONDS (0: never), and holds its input open until the owner
# has ended; the events go to NAME.out, standard error to NAME.err, the status to NAME.status.
run() {
    name=$1 seconds=$2
    shift 2
    props=""
    while [ "$1" != "--" ]; do props="$props $1"; shift; done
    shift
    rm -f "$name.end"
    {
        echo ready
        if [ "$seconds" != 0 ]; then sleep "$seconds"; echo terminate; fi
        while [ ! -e "$name.end" ]; do sleep 0.2; done
    } | {
        # shellcheck disable=SC2086
        systemd-run --user --scope --quiet $props -- "$owner" "$@" >"$name.out" 2>"$name.err"
        echo $? >"$name.status"
        touch "$name.end"
    }
}

has() { grep -q "$2" "$1.out"; }
value() { sed -n "s/.*\"$2\":\([0-9]*\).*/\1/p" "$1.out" | head -1; }
status() { cat "$1.status"; }
clean() { [ "$(status "$1")" = 0 ] && has "$1" '"event":"reaped"' && ! has "$1" '"event":"failed"'; }

# The root starts in a group of its own inside the delegated scope.
run group 0 -p Delegate=yes -- $budgets -- /bin/sh -c 'sed -n "s/^0:://p" /proc/self/cgroup'
group=$(sed -n 's/.*"data":"\([^"]*\)".*/\1/p' group.out | head -1 | base64 -d 2>/dev/null)
case "$group" in
*.scope/solkari-run-*) clean group && echo "ok group ($group)" || fail group "run did not end cleanly" ;;
*) fail group "root's group is '$group'" ;;
esac

# A fork bomb stays within --tasks-max, and the run ends cleanly.
run tasks 4 -p Delegate=yes -- --tasks-max 20 --usage $budgets -- /usr/bin/perl -e 'fork while 1'
peak=$(value tasks tasks_peak)
if ! clean tasks; then fail tasks "run did not end cleanly"
elif [ -z "$peak" ] || [ "$peak" -gt 20 ] || [ "$peak" -lt 2 ]; then fail tasks "tasks_peak '$peak'"
else echo "ok tasks (peak $peak)"; fi

# A memory hog is killed by the kernel inside the run's group: an oom_kill line, the root's
# death by SIGKILL, and a clean end for the supervisor, whose own group was not touched.
run memory 0 -p Delegate=yes -- --memory-max 67108864 --usage $budgets -- /usr/bin/perl -e '$x = "x" x (256 * 1024 * 1024); sleep 5'
kills=$(value memory count)
mpeak=$(value memory memory_peak)
if ! clean memory; then fail memory "run did not end cleanly"
elif [ -z "$kills" ] || [ "$kills" -lt 1 ]; then fail memory "no oom_kill line"
elif ! has memory '"event":"root_exit","code":137'; then fail memory "root did not die by SIGKILL"
elif [ -z "$mpeak" ] || [ "$mpeak" -gt 70000000 ]; then fail memory "memory_peak '$mpeak'"
else echo "ok memory (oom_kill $kills, peak $mpeak)"; fi

# A busy loop of 5 seconds under --cpu-max 20 gets about a fifth of a processor.
run cpu 0 -p Delegate=yes -- --cpu-max 20 --usage $budgets -- /usr/bin/perl -e '$e = time + 5; 1 while time < $e'
usec=$(value cpu cpu_usec)
if ! clean cpu; then fail cpu "run did not end cleanly"
elif [ -z "$usec" ] || [ "$usec" -lt 500000 ] || [ "$usec" -gt 1500000 ]; then fail cpu "cpu_usec '$usec' for 5 s at 20 %"
else echo "ok cpu ($usec us in 5 s)"; fi

# Without delegation the limits are refused at start, with the message; auto goes on without.
for limit in "--memory-max 67108864" "--tasks-max 20" "--cpu-max 20" "--cgroup require"; do
    name=refused-$(echo "$limit" | cut -c3- | cut -d' ' -f1)
    # shellcheck disable=SC2086
    run "$name" 0 -- $limit $budgets -- /bin/true
    if [ "$(status "$name")" = 1 ] && [ "$(cat "$name.err")" = "owner error: cgroup unavailable: systemd unit not delegated" ] &&
        [ ! -s "$name.out" ]; then
        echo "ok $name"
    else
        fail "$name" "status $(status "$name")"
    fi
done
run undelegated-auto 0 -- $budgets -- /bin/sh -c 'sed -n "s/^0:://p" /proc/self/cgroup | grep -q "\.scope$"'
if clean undelegated-auto && has undelegated-auto '"event":"root_exit","code":0'; then echo "ok undelegated-auto"
else fail undelegated-auto "auto did not fall back to the scope"; fi

echo "failures=$failures"
[ "$failures" = 0 ]
