#!/usr/bin/env bash
# The main job: builds the shared library, the example client and the
# zelktrace tool (CMake, Ninja, in build/demo), runs the client with tracing
# switched on through ZELKQUARNTRACE, and shows what the trace wrote: the
# files in the output directory and the readable dump.
# Usage: scripts/demo.sh [output-dir] (default: a fresh temporary directory).
set -euo pipefail
cd "$(dirname "$0")/.."

# What the demo builds with only (scripts/install-deps.sh --demo); the tests
# install the rest themselves.
if [ "$(id -u)" = 0 ]; then bash scripts/install-deps.sh --demo; fi

build=build/demo
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELKTRACE_BUILD_TESTS=OFF -DZELKTRACE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target zelk_example_client zelktrace-cli >/dev/null

out=${1:-$(mktemp -d "${TMPDIR:-/tmp}/zelktrace-demo.XXXXXX")}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Binary files and the text log in $out, with small buffers so that the
# trace spans several buffer files.
export ZELKQUARNTRACE="PTH=$out,AFT,AFS,BUF=1024"
echo "== Running the example client with ZELKQUARNTRACE=$ZELKQUARNTRACE"
"$build/examples/zelk_example_client"
unset ZELKQUARNTRACE

echo
echo "== Files written in $out"
ls -l "$out"

dump=$(ls "$out"/kx*.fmt | head -n 1)
trace=${dump%.fmt}.trc
echo
echo "== The dump $(basename "$dump") (wide texts are written as Latin-1; shown here as UTF-8)"
if command -v iconv >/dev/null; then iconv -f LATIN1 -t UTF-8 "$dump"; else cat "$dump"; fi

echo "== zelktrace format $(basename "$trace") gives the same text:"
if "$build/tools/zelktrace" format "$trace" | cmp -s - "$dump"; then
  echo "identical"
else
  echo "DIFFERENT" >&2
  exit 1
fi

echo
echo "== zelktrace summary $(basename "$trace")"
"$build/tools/zelktrace" summary "$trace"
"$build/tools/zelktrace" export "$trace" -o "$out/trace.json"
"$build/tools/zelktrace" export --svg --order "$trace" -o "$out/timeline.svg"
echo
echo "== $out/trace.json opens in https://ui.perfetto.dev or chrome://tracing;"
echo "   $out/timeline.svg in any browser"
