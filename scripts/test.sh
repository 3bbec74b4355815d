#!/usr/bin/env bash
# Builds and runs every test: the Linux suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, the fuzz targets for a short fixed time, the Windows suite
# under Wine, and one short pass of every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh; fi

section() { printf '\n==== %s ====\n' "$*"; }

# Every suite's ctest output is kept, so that the run can close with one count.
logs="$root/build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
counted() { local name=$1; shift; "$@" 2>&1 | tee "$logs/$name.log"; return "${PIPESTATUS[0]}"; }

linux_suite() {
  section "Linux build and tests"
  cmake -S . -B build/linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKTRACE_WERROR=ON
  cmake --build build/linux -j "$jobs"
  counted linux ctest --test-dir build/linux --output-on-failure -j "$jobs"
}

sanitizer_suite() {
  section "AddressSanitizer + UndefinedBehaviorSanitizer"
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ "-DZELKTRACE_SANITIZE=address;undefined" -DZELKTRACE_BUILD_BENCH=OFF
  cmake --build build/asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    counted asan ctest --test-dir build/asan --output-on-failure -j "$jobs"
}

# Also the build without libdw: function tracing then places functions by
# object and offset, and its tests expect that.
thread_suite() {
  section "ThreadSanitizer"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DZELKTRACE_SANITIZE=thread -DZELKTRACE_BUILD_BENCH=OFF \
    -DZELKTRACE_WITH_LIBDW=OFF
  cmake --build build/tsan -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    counted tsan ctest --test-dir build/tsan --output-on-failure -j "$jobs"
}

fuzz_suite() {
  [ -f fuzz/CMakeLists.txt ] || return 0
  section "Fuzz targets"
  bash fuzz/run.sh "$root/build/fuzz"
}

windows_suite() {
  [ -f cmake/mingw-w64-i686.cmake ] || return 0
  section "Windows build and tests under Wine"
  counted windows bash scripts/test-windows.sh
}

bench_smoke() {
  [ -f bench/CMakeLists.txt ] || return 0
  section "Benchmarks, one short pass"
  bash bench/run --smoke "$root/build/linux"
}

linux_suite
sanitizer_suite
thread_suite
fuzz_suite
windows_suite
bench_smoke
section "All suites passed"
# One closing line over every ctest run: "N passed, N failed".
total=$(cat "$logs"/*.log | grep -oE 'tests failed out of [0-9]+' | awk '{s += $5} END {print s + 0}')
failed=$(cat "$logs"/*.log | grep -oE '[0-9]+ tests failed out of' | awk '{s += $1} END {print s + 0}')
echo "tests: $((total - failed)) passed, $failed failed"
