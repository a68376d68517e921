#!/usr/bin/env bash
# Installs what the build needs, builds with AddressSanitizer + UndefinedBehaviorSanitizer and runs
# every test; then builds the release configuration (build/karvo, build/karvo_tray).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# The MCP client the tests drive karvo with, pinned by tests/mcp/package-lock.json.
npm ci --prefix tests/mcp --no-audit --no-fund --loglevel=error
# playwright-core for the server's browser test, pinned by tests/browser/package-lock.json; it drives
# Debian's chromium and downloads no browser.
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/browser --no-audit --no-fund --loglevel=error
./scripts/build.sh asan

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" --timeout 300

# The parsers of outside input under libFuzzer (clang): each target replays its corpus.
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKARVO_FUZZ=ON >/dev/null
cmake --build build-fuzz --target discovery_fuzz clip_msg_fuzz relay_frame_fuzz server_form_fuzz server_api_fuzz
ctest --test-dir build-fuzz -L fuzz --output-on-failure

./scripts/build.sh release
echo "all tests passed"
