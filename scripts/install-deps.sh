#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages). Safe to run
# again: it installs only what is missing. Needs root.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libspdlog-dev rapidjson-dev libelf-dev pkg-config
          g++-mingw-w64-i686 wine wine32 librsvg2-bin liblttng-ust-dev lttng-tools)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
if [[ " ${missing[*]} " == *" wine32 "* ]]; then
  dpkg --add-architecture i386
fi
apt-get update -q
apt-get install -y -q "${missing[@]}"
