#!/usr/bin/env bash
# The runner's cost per run, side by side with tini's: each round runs a bare /bin/true,
# `tini -s -g -- /bin/true` and `solkari-run /bin/true` the same number of times, one after the
# other; a program's overhead is its time per run less the bare one's. Prints the median of
# the rounds' ratios of the runner's overhead to tini's (bar 3.0), and the supervisor's own
# overhead, measured alone in the same rounds.
#   runner_overhead.sh BUILD_DIR [ROUNDS] [RUNS_PER_ROUND]
set -euo pipefail
build=${1:?usage: runner_overhead.sh <build dir> [rounds] [runs per round]}
rounds=${2:-11}
runs=${3:-200}
runner="$build/solkari-run"
tini=$(command -v tini || true)
if [ -z "$tini" ]; then
  echo "runner_overhead: tini is not installed (apt-get install tini)" >&2
  exit 1
fi
owner="$build/solkari-owner"
# The runner finds the supervisor beside it, as installed; one named by SOLKARI_OWNER would be
# started as a program of its own, which is not what a user gets.
unset SOLKARI_OWNER
# The supervisor alone, as the runner starts it on pipes, its start-up confirmed in advance on
# a control channel that stays open, as the runner's does: the share of the runner's figure
# that is the supervisor's.
scratch=$(mktemp -d)
trap 'exec 7>&-; rm -rf "$scratch"' EXIT
mkfifo "$scratch/control"
exec 7<>"$scratch/control"
supervisor_alone() {
  echo ready >&7
  "$owner" --startup-ms 5000 --grace-ms 2000 --confirm-ms 5000 --stop-signal SIGTERM --lossless \
    --stdin-fd 3 -- /bin/true 3</dev/null <&7
}

# Nanoseconds per run of the command line given.
per_run() {
  local start end i
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs))
}

ratios=() runner_ns=() tini_ns=() supervisor_ns=()
for ((round = 0; round < rounds; round++)); do
  bare=$(per_run /bin/true)
  with_tini=$(per_run "$tini" -s -g -- /bin/true)
  with_runner=$(per_run "$runner" /bin/true)
  with_supervisor=$(per_run supervisor_alone)
  tini_ns+=($((with_tini - bare)))
  runner_ns+=($((with_runner - bare)))
  supervisor_ns+=($((with_supervisor - bare)))
  ratios+=("$(awk -v r=$((with_runner - bare)) -v t=$((with_tini - bare)) 'BEGIN { printf "%.2f", (t > 0 ? r / t : 99) }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio=$(median "${ratios[@]}")
printf 'runner overhead: %d us per run, tini -s -g: %d us per run, median ratio %s over %d rounds of %d (bar 3.0: %s)\n' \
  $(($(median "${runner_ns[@]}") / 1000)) $(($(median "${tini_ns[@]}") / 1000)) "$ratio" "$rounds" "$runs" \
  "$(awk -v r="$ratio" 'BEGIN { print (r <= 3.0 ? "met" : "NOT met") }')"
printf 'of which the supervisor alone: %d us per run\n' $(($(median "${supervisor_ns[@]}") / 1000))
