#!/bin/sh
# Runs a command with a fresh Wine prefix of its own (no Mono or Gecko offers, no debug chatter) and
# removes the prefix, and every Wine process of it, afterwards.
set -eu
prefix=$(mktemp -d "${TMPDIR:-/tmp}/karvo-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
cleanup() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
"$@"
