#!/usr/bin/env bash
# The operating system is reached only through src/platform/: no other part
# of the library tests _WIN32 or includes an operating-system header. The
# function-tracing library is ELF-only by nature and stands apart. And the
# platform layer calls nothing above it: its files include only each other.
set -euo pipefail
src="$1/src"
hits=$(grep -rnE '_WIN32|#include <(unistd|windows|pthread|dirent|dlfcn|fcntl|sys/)' "$src" \
         --include='*.cpp' --include='*.h' | grep -vE "^$src/(platform|functions)/" || true)
if [ -n "$hits" ]; then
  echo "operating-system code outside src/platform/:"
  echo "$hits"
  exit 1
fi
# The fault handlers write the death note's layout, a file format's header
# as trace/live.h is, into the live file: they alone may include it.
upward=$(grep -rnE '^\s*#\s*include\s*"' "$src/platform" | grep -vE '#\s*include\s*"platform/' |
           grep -vE "^$src/platform/fault[^:]*:[0-9]+:\s*#\s*include\s*\"(trace/death\.h|zelktrace\.h)\"" || true)
if [ -n "$upward" ]; then
  echo "src/platform/ includes from above it:"
  echo "$upward"
  exit 1
fi
# The load and unload glue is the recorder's alone: only hooks_*.cpp call
# the notifications or run at load, so that a program linking the platform
# layer without the recorder gets no hook.
hooks=$(grep -rnE 'libraryLoaded\(\)|libraryUnloading\(|forkedChild\(\)|__attribute__\(\((con|de)structor|WINAPI DllMain' \
          "$src/platform" --include='*.cpp' | grep -vE "^$src/platform/hooks_(posix|win32)\.cpp:" || true)
if [ -n "$hooks" ]; then
  echo "load or unload glue outside src/platform/hooks_*.cpp:"
  echo "$hooks"
  exit 1
fi
echo "platform isolation holds"
