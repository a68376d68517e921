#!/usr/bin/env bash
# Configures and builds one configuration: `release` into build/ (the default) or `asan` into build-asan/.
set -euo pipefail
cd "$(dirname "$0")/.."

config="${1:-release}"
case "$config" in
  release) dir=build; flags=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DKARVO_WERROR=ON -DKARVO_TESTS=OFF) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DKARVO_SANITIZE=ON -DKARVO_WERROR=ON) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac

# ccache keeps compiled objects outside the tree (CCACHE_DIR, by default ~/.cache/ccache), so a
# fresh clone rebuilds what it shares with earlier builds in seconds. The precompiled headers need
# the two sloppiness settings to be cacheable.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
