#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, and the npm
# packages of the viewer tests in tests/viewer). Safe to run again: it
# installs only what is missing. Needs root.
# Usage: scripts/install-deps.sh [--demo] [--dry-run]
#   --demo     only what scripts/demo.sh builds with: the library, the example
#              client and the zelktrace command (CMake, Ninja, g++, pkg-config,
#              RapidJSON for the command's export); no test frameworks,
#              sanitizer runtimes, Windows toolchain, Wine, peer tracers or
#              Node.js
#   --dry-run  say what would be installed, and install nothing
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
dry_run=0
for arg in "$@"; do
  case $arg in
    --demo) demo=1 ;;
    --dry-run) dry_run=1 ;;
    *) echo "usage: $0 [--demo] [--dry-run]" >&2; exit 2 ;;
  esac
done

# The library, the example client and the command.
packages=(cmake ninja-build g++ pkg-config rapidjson-dev)
if [ $demo = 0 ]; then
  # The tests, the sanitizer and Windows builds, function tracing (libelf,
  # libdw), the benchmarks and their peer tracers.
  packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
             libbenchmark-dev libspdlog-dev libelf-dev libdw-dev
             g++-mingw-w64-i686 wine wine32 librsvg2-bin liblttng-ust-dev lttng-tools)
  # Node.js and npm run the viewer tests; a Node.js that brings its own npm
  # is kept as it is.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The viewer packages, at the versions of tests/viewer/package-lock.json;
# the copy of the lock file left beside them says which were installed.
viewer=tests/viewer
stamp=$viewer/node_modules/.installed-package-lock.json
viewer_needed=0
if [ $demo = 0 ] && ! cmp -s "$viewer/package-lock.json" "$stamp" 2>/dev/null; then viewer_needed=1; fi

if [ $dry_run = 1 ]; then
  echo "Debian packages to install: ${missing[*]:-none}"
  if [[ " ${missing[*]:-} " == *" wine32 "* ]]; then echo "and the i386 architecture, for wine32"; fi
  if [ $viewer_needed = 1 ]; then echo "npm packages of $viewer: npm ci"; fi
  exit 0
fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${missing[*]} " == *" wine32 "* ]]; then
    dpkg --add-architecture i386
  fi
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

if [ $viewer_needed = 1 ]; then
  (cd "$viewer" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$viewer/package-lock.json" "$stamp"
fi
