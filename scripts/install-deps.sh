#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages, and the npm
# packages of the viewer tests in tests/viewer). Safe to run again: it
# installs only what is missing. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libspdlog-dev rapidjson-dev libelf-dev libdw-dev pkg-config
          g++-mingw-w64-i686 wine wine32 librsvg2-bin liblttng-ust-dev lttng-tools)
# Node.js and npm run the viewer tests; a Node.js that brings its own npm is
# kept as it is.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  if [[ " ${missing[*]} " == *" wine32 "* ]]; then
    dpkg --add-architecture i386
  fi
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi

# The viewer packages, at the versions of tests/viewer/package-lock.json;
# the copy of the lock file left beside them says which were installed.
viewer=tests/viewer
stamp=$viewer/node_modules/.installed-package-lock.json
if ! cmp -s "$viewer/package-lock.json" "$stamp" 2>/dev/null; then
  (cd "$viewer" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$viewer/package-lock.json" "$stamp"
fi
