#!/usr/bin/env bash
# Installs what the tests need, builds every configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

run_preset() {
  local preset=$1
  shift
  echo "=== ${preset}: configure and build (${SECONDS} s since start)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "=== ${preset}: tests (${SECONDS} s since start)"
  ctest --preset "$preset" -j"$jobs" --timeout 600 "$@"
}

run_preset default
echo "=== lint: clang-format and clang-tidy (${SECONDS} s since start)"
LINT_JOBS=$jobs scripts/lint.sh build/default
run_preset asan
run_preset tsan

# libFuzzer targets (clang): each runs its seed corpus and a bounded number
# of mutations.
run_preset fuzz

# 32-bit Linux: the plug-in, the host library and their unit tests, where the
# record layouts are checked at compile time.
run_preset m32

# 32-bit Windows: the plug-in DLL and the unit tests cross-built, run under
# Wine (the build runs them too, to list their tests). One Wine server and its
# services stay up for all the test processes, started here with their output
# going nowhere: left to itself the server exits between two tests (and a
# test that starts meanwhile fails to connect), and services started by a test
# would keep that test's output pipe open. The server needs the prefix folder
# to exist; wineboot fills it on the first run.
export WINEDEBUG=-all
echo "=== mingw32: starting Wine"
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
wineserver --persistent || echo "(a Wine server already runs for this prefix: using it)"
trap 'wineserver --kill' EXIT
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init </dev/null >/dev/null 2>&1
# Under load Wine now and then crashes a test process as it exits, after the
# test has passed (seen once in some thousands of runs); such a test gets one
# more run, and ctest's output shows it.
run_preset mingw32 --repeat until-pass:2
echo "=== all tests passed (${SECONDS} s)"
