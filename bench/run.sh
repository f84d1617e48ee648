#!/usr/bin/env bash
# Runs every benchmark executable of a benchmark build: ./bench/run.sh <build-dir> [benchmark options]
set -euo pipefail
build=${1:?usage: bench/run.sh <bench build dir> [benchmark options]}
shift
found=0
for bench in "$build"/*_bench; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
# The runner against tini, both over /bin/true.
echo "== runner_overhead"
"$(dirname "$0")/runner_overhead.sh" "$build"
if [ "$found" = 0 ]; then
  echo "no *_bench executable in $build" >&2
  exit 1
fi
# The Python client beside asyncio.create_subprocess_exec, when a Python 3.9 or newer is here.
if command -v python3 >/dev/null 2>&1 && python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))'; then
  echo "== python_client_throughput"
  python3 "$(dirname "$0")/python_client_throughput.py" --binary "$build/solkari-owner"
fi
