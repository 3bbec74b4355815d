#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a fixed time on its corpus.
# Usage: fuzz/run.sh [build-dir] (FUZZ_SECONDS sets the time per target).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build/fuzz}")
root=$PWD
seconds=${FUZZ_SECONDS:-60}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "-DZELKTRACE_SANITIZE=address;undefined" -DZELKTRACE_LIBFUZZER=ON \
  -DZELKTRACE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target $(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
pids=()
for source in fuzz/*_fuzz.cpp; do
  target=$(basename "$source" .cpp)
  name=${target%_fuzz}
  work="$build/work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to a scratch corpus; the checked-in seeds are read only.
  ( cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1 \
      "$build/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -artifact_prefix=artifacts/ -print_final_stats=1 \
      corpus "$root/fuzz/corpus/$name" > "$name.log" 2>&1 ) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for log in "$build"/work/*/*.log; do
  echo "--- $log"; tail -n 12 "$log"
done
exit $status
