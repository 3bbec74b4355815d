#!/usr/bin/env bash
# Builds the library for 32-bit Windows with mingw-w64 (zelktrace.dll, its
# import library libzelktrace.dll.a and the test programs) and runs the test
# suite under Wine: headless, with no standard input, in a fresh Wine prefix
# inside the build tree.
#   bash scripts/test-windows.sh [build directory, default build/windows]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKTRACE_WERROR=ON
cmake --build "$build" -j "$jobs"

# A prefix of its own, made afresh each run: no state from an earlier run (its
# registry holds the keys the tests create) and nothing of the user's.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer dialogs
unset DISPLAY                              # headless: no window may open
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"

stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

wineboot -i </dev/null >/dev/null 2>&1
wineserver -w

# One server for the whole run, so that each test program does not start one.
# Its first program starts Wine's service processes, which live as long as
# the server and keep that program's output streams: start them here, with
# no streams, or CTest would wait for ever for the end of some test's output.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" </dev/null || status=$?
wineserver -k >/dev/null 2>&1 || true
wineserver -w || true
exit "$status"
