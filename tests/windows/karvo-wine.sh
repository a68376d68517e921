#!/bin/sh
# Runs karvo.exe (KARVO_WINDOWS_EXE) under Wine as if it were the Linux karvo: state directories given
# as Linux paths (--state-dir, KARVO_STATE_DIR) reach it through Wine's Z: drive.
set -eu
case "${KARVO_STATE_DIR:-}" in
  /*) KARVO_STATE_DIR="Z:$KARVO_STATE_DIR"; export KARVO_STATE_DIR ;;
esac
n=$#
i=0
while [ "$i" -lt "$n" ]; do
  a=$1
  shift
  i=$((i + 1))
  if [ "$a" = "--state-dir" ] && [ "$i" -lt "$n" ]; then
    set -- "$@" "$a" "Z:$1"
    shift
    i=$((i + 1))
  else
    set -- "$@" "$a"
  fi
done
exec /usr/lib/wine/wine64 "$KARVO_WINDOWS_EXE" "$@"
