#!/bin/sh
# Runs the Python client's suite with the python3 on PATH against the supervisor named by
# SOLKARI_OWNER_BINARY. A missing or too old Python is a failure, never a skip.
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v python3 >/dev/null 2>&1; then
  echo "python client tests FAILED: python3 is not installed; they need Python 3.9 or newer" >&2
  exit 1
fi
if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 9))'; then
  echo "python client tests FAILED: $(python3 --version 2>&1) is too old; they need 3.9 or newer" >&2
  exit 1
fi
if [ ! -x "${SOLKARI_OWNER_BINARY:-}" ]; then
  echo "python client tests FAILED: SOLKARI_OWNER_BINARY must name the built solkari-owner" >&2
  exit 1
fi
cd "$here" || exit 1
PYTHONPATH="$here/../src${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m unittest discover -s "$here" -t "$here" -p 'test_*.py' "$@"
