#!/usr/bin/env bash
# Cross-compiles the Windows clipboard and tray with MinGW-w64 and runs their tests under Wine: on a
# private headless X server, in a throw-away Wine prefix, inside a network namespace of its own (no
# packet leaves the machine, and Wine never tries to download anything).
#
#   tests/win32/run.sh [--build-only] [BUILD_DIR]   (default: build-win32 at the top of the source tree)
#
# Objects are rebuilt only when a source or header they use changed.
set -euo pipefail

# ---- inside the namespace: an X server, Wine, the test, and everything stopped again by PID ----
if [ "${1:-}" = "--inside" ]; then
    exe="$2"
    wine="$3"
    wineserver="$4"
    ip link set lo up 2>/dev/null || true
    # -displayfd picks a free display and tells us its number.
    displayfd_file="$WINEPREFIX.display"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$displayfd_file" 2>/dev/null &
    xvfb_pid=$!
    stop() {
        "$wineserver" -k 2>/dev/null || true
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    }
    trap stop EXIT
    for _ in $(seq 100); do
        [ -s "$displayfd_file" ] && break
        sleep 0.1
    done
    [ -s "$displayfd_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$displayfd_file")"
    ms() { echo $(( $(date +%s%N) / 1000000 )); }
    start=$(ms)
    "$wineserver" -p0  # no lingering wineserver once the last process is gone
    # Prepare the prefix first, so its duration is measured apart from the tests.
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w
    ready=$(ms)
    echo "wine prefix ready in $(( ready - start )) ms"
    set +e
    "$wine" "$exe"
    rc=$?
    set -e
    echo "tests ran in $(( $(ms) - ready )) ms under wine"
    exit "$rc"
fi

build_only=false
if [ "${1:-}" = "--build-only" ]; then
    build_only=true
    shift
fi
src="$(cd "$(dirname "$0")/../.." && pwd)"
out="$(mkdir -p "${1:-$src/build-win32}" && cd "${1:-$src/build-win32}" && pwd)"
cxx=x86_64-w64-mingw32-g++-posix  # the posix thread model: std::thread and std::mutex
# Debian's wine64 package puts its loader and server here; the `wine` launcher package is not needed.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
for tool in "$cxx" "$wine" "$wineserver" Xvfb unshare; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Boost is header-only here. The cross compiler reaches it through a link in the build tree, never
# through /usr/include itself, whose glibc headers must not mix with MinGW's.
mkdir -p "$out/include" "$out/obj"
ln -sfn /usr/include/boost "$out/include/boost"

flags=(-std=c++20 -O1 -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Werror
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00 -DBOOST_ASIO_NO_DEPRECATED
    -isystem "$out/include" -I "$src/client/src" -I "$src/tests")
sources=(
    client/src/base/error.cpp client/src/base/utf8.cpp client/src/base/utf16.cpp
    client/src/base/win32.cpp client/src/base/thread_win32.cpp client/src/base/poll_signal_win32.cpp
    client/src/clip/watcher.cpp client/src/clip/win32.cpp
    client/src/tray/win32.cpp
    tests/win32/win32_test.cpp
)
libs=(-static -luser32 -lgdi32 -lshell32 -lws2_32 -lmswsock)

# Flags that changed make every object stale.
if [ "$(cat "$out/flags" 2>/dev/null)" != "${flags[*]}" ]; then
    rm -f "$out"/obj/*.o
    printf '%s' "${flags[*]}" >"$out/flags"
fi

stale() {  # object, depfile
    [ -f "$1" ] && [ -f "$2" ] || return 0
    local dep
    for dep in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$2"); do
        [ "$dep" -nt "$1" ] && return 0
    done
    return 1
}

build_start=$(date +%s)
objects=()
pids=()
for s in "${sources[@]}"; do
    o="$out/obj/$(echo "$s" | tr / _).o"
    objects+=("$o")
    if stale "$o" "${o%.o}.d"; then
        echo "compiling $s"
        "$cxx" "${flags[@]}" -MMD -MF "${o%.o}.d" -c "$src/$s" -o "$o" &
        pids+=($!)
        if [ "${#pids[@]}" -ge 2 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
    fi
done
for p in "${pids[@]}"; do wait "$p"; done
exe="$out/karvo_win32_tests.exe"
relink=false
for o in "${objects[@]}"; do [ "$o" -nt "$exe" ] && relink=true; done
[ -f "$exe" ] || relink=true
if $relink; then "$cxx" "${objects[@]}" -o "$exe.tmp" "${libs[@]}" && mv "$exe.tmp" "$exe"; fi
echo "built in $(( $(date +%s) - build_start )) s"
$build_only && exit 0

prefix="$(mktemp -d "${TMPDIR:-/tmp}/karvo-wine.XXXXXX")"
trap 'rm -rf "$prefix" "$prefix.display"' EXIT
# mscoree and mshtml disabled: a fresh prefix would otherwise offer to download Mono and Gecko.
timeout --kill-after=15 420 unshare -rn env WINEPREFIX="$prefix" WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all \
    WINEARCH=win64 bash "$0" --inside "$exe" "$wine" "$wineserver"
