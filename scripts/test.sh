#!/usr/bin/env bash
# Installs what the build needs, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test; the fuzz targets (clang, replaying their corpora), the release configuration
# (build/karvo, build/karvo_tray and the benchmarks) and the Windows one (build-windows/karvo.exe)
# are built beside the tests, which spend most of their time waiting on network timers.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# The MCP client the tests drive karvo with, pinned by tests/mcp/package-lock.json.
npm ci --prefix tests/mcp --no-audit --no-fund --loglevel=error
./scripts/check-includes.py
# playwright-core for the server's browser test, pinned by tests/browser/package-lock.json; it drives
# Debian's chromium and downloads no browser.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
./scripts/build.sh asan
# clang-format and clang-tidy on the C++ files changed since the style rules came in.
./scripts/check-style.sh build-asan

side_log="$(mktemp)"
(
  set -e
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKARVO_FUZZ=ON >/dev/null
  nice -n 10 cmake --build build-fuzz --target fuzz_targets
  nice -n 10 ./scripts/build.sh release
  # karvo.exe and karvo_tray.exe, cross-built (the first run also cross-builds their dependencies
  # from Debian's source packages into a cache outside the tree).
  nice -n 10 ./scripts/build.sh windows
) >"$side_log" 2>&1 &
side=$!
trap 'kill "$side" 2>/dev/null || true; rm -f "$side_log"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 300 -LE windows

if ! wait "$side"; then
  cat "$side_log"
  echo "the fuzz, release or Windows build failed" >&2
  exit 1
fi
ctest --test-dir build-fuzz -L fuzz --output-on-failure
# The Windows programs under Wine, once they are built.
ctest --test-dir build-asan -L windows --output-on-failure --timeout 600
echo "all tests passed"
