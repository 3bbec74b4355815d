#!/usr/bin/env bash
# The programs that only read traces (the zelktrace tool, the readers' fuzz
# targets) link the reader library and not the recorder: none of them holds
# the recorder's entry points or its load hooks.
#   check_reader_links.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  found=$(nm -C "$program" | grep -E ' (traceEntryAPI|traceStartAPI|zelkLoadHooks|zelk::platform::libraryLoaded\(\)|CZelkTrace::startTrace)' || true)
  if [ -n "$found" ]; then
    echo "$program links the recorder:"
    echo "$found"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no reader program links the recorder"
exit "$status"
