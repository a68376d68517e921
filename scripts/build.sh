#!/usr/bin/env bash
# Configures and builds one configuration: `release` into build/ (the default; with the benchmarks)
# or `asan` into build-asan/ (with the tests).
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
case "$config" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKARVO_WERROR=ON -DKARVO_TESTS=OFF -DKARVO_BENCH=ON) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DKARVO_SANITIZE=ON -DKARVO_WERROR=ON) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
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
