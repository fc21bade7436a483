#!/usr/bin/env bash
# Runs the Python tests against the module of the sanitizer build tree.
# The interpreter itself is not instrumented, so the sanitizer runtime (and
# libstdc++, whose exception entry points the runtime intercepts) are
# preloaded; Python's own allocator is bypassed so that every object
# allocation goes through the instrumented malloc. Leak detection is off: the
# interpreter keeps a lot alive until exit on purpose.
set -uo pipefail
PYTHON=${PYTHON:-python3}
TREE=${1:?usage: sanitized-pytest.sh <sanitizer build tree>}
MODULE_DIR=$(cd "$TREE/dorvik-py" && pwd)
LOG_DIR=$(mktemp -d)
trap 'rm -rf "$LOG_DIR"' EXIT

CXX=${CXX:-g++}
preload="$($CXX -print-file-name=libasan.so) $($CXX -print-file-name=libstdc++.so)"

# Reports go to files as well as the test output: pytest captures the
# standard error of a test, and an aborting process takes that capture with it.
LD_PRELOAD="$preload" \
PYTHONMALLOC=malloc \
PYTHONPATH="$MODULE_DIR${PYTHONPATH:+:$PYTHONPATH}" \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$LOG_DIR/report" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$LOG_DIR/report" \
  "$PYTHON" -m pytest -q -p no:cacheprovider tests
rc=$?
if [ $rc -eq 5 ]; then rc=0; fi
if compgen -G "$LOG_DIR/report*" >/dev/null; then
  echo "sanitizer reports:" >&2
  cat "$LOG_DIR"/report* >&2
  rc=1
fi
exit $rc
