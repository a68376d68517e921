#!/usr/bin/env bash
# Configures and builds one configuration: `release` into build/ (the default; with the benchmarks),
# `asan` into build-asan/ (with the tests), or `windows` into build-windows/ (karvo.exe and
# karvo_tray.exe, cross-built with MinGW-w64 against the dependencies scripts/build-windows-deps.sh
# builds from Debian's source packages).
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
case "$config" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKARVO_WERROR=ON -DKARVO_TESTS=OFF -DKARVO_BENCH=ON) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DKARVO_SANITIZE=ON -DKARVO_WERROR=ON) ;;
  windows)
    KARVO_WINDOWS_PREFIX="$(./scripts/build-windows-deps.sh)"
    export KARVO_WINDOWS_PREFIX
    dir=build-windows
    flags=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
           -DKARVO_WERROR=ON -DKARVO_TESTS=OFF) ;;
  *) echo "usage: $0 [release|asan|windows]" >&2; exit 2 ;;
esac

# ccache keeps compiled objects outside the tree (CCACHE_DIR, by default ~/.cache/ccache), so a
# fresh clone rebuilds what it shares with earlier builds in seconds. The precompiled headers need
# the sloppiness settings to be cacheable; paths are hashed relative to the tree, and debug builds
# leave the working directory out of the hash (their debug info then names the first folder).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
