#!/usr/bin/env bash
# The demo itself: a karvo-server and two headless devices, "laptop" and "buildbox", share a
# clipboard. Run it inside a private network namespace (scripts/demo.sh does), so that
# nothing leaves the machine.
set -euo pipefail

bin="${1:-build}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# Loopback only; multicast on it lets the two devices find each other on this "LAN".
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo 2>/dev/null || true

say "starting karvo-server and adding the user dev@example.com"
export KARVO_SERVER_DB="$work/server.db"
"$bin/karvo-server" serve --port 0 > "$work/server.out" 2> "$work/server.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
server="$(head -n 1 "$work/server.out")"
echo "server: $server"
"$bin/karvo-server" users add dev@example.com

start_device() {  # name
  mkdir -p "$work/$1"
  KARVO_STATE_DIR="$work/$1" KARVO_DEVICE_NAME="$1" KARVO_LOG="karvo=info,warn" \
    "$bin/karvo" daemon --headless 2> "$work/$1.log" &
  pids+=($!)
  for _ in $(seq 100); do
    "$bin/karvo" --state-dir "$work/$1" status > /dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "device $1 did not start:" >&2; cat "$work/$1.log" >&2; return 1
}

sign_in() {  # name
  "$bin/karvo" --state-dir "$work/$1" login --server "$server" > "$work/$1.login" 2>&1 &
  local login=$!
  local link=""
  for _ in $(seq 100); do
    link="$(sed -n 's/^    \(http.*\)$/\1/p' "$work/$1.login")"
    [ -n "$link" ] && break
    sleep 0.1
  done
  echo "$1: approving its sign-in link on the server"
  "$bin/karvo-server" pending list
  "$bin/karvo-server" pending approve "$link" --user dev@example.com
  wait "$login"
  cat "$work/$1.login"
}

say "starting two headless devices"
start_device laptop
start_device buildbox

say "signing both in through their links"
sign_in laptop
sign_in buildbox

say "waiting until each lists the other"
for _ in $(seq 300); do
  if "$bin/karvo" --state-dir "$work/laptop" status | grep -q "buildbox" &&
     "$bin/karvo" --state-dir "$work/buildbox" status | grep -q "laptop"; then break; fi
  sleep 0.1
done

say "buildbox: karvo copy 'make deploy ENV=staging'"
"$bin/karvo" --state-dir "$work/buildbox" copy 'make deploy ENV=staging'
for _ in $(seq 200); do
  [ "$("$bin/karvo" --state-dir "$work/laptop" paste)" = 'make deploy ENV=staging' ] && break
  sleep 0.05
done
got_laptop="$("$bin/karvo" --state-dir "$work/laptop" paste)"
echo "laptop: karvo paste -> $got_laptop"

say "laptop: echo 'ssh build-01' | karvo copy"
echo 'ssh build-01' | "$bin/karvo" --state-dir "$work/laptop" copy
for _ in $(seq 200); do
  [ "$("$bin/karvo" --state-dir "$work/buildbox" paste)" = 'ssh build-01' ] && break
  sleep 0.05
done
got_buildbox="$("$bin/karvo" --state-dir "$work/buildbox" paste)"
echo "buildbox: karvo paste -> $got_buildbox"

say "karvo status (laptop)"
"$bin/karvo" --state-dir "$work/laptop" status
say "karvo status (buildbox)"
"$bin/karvo" --state-dir "$work/buildbox" status

if [ "$got_laptop" != 'make deploy ENV=staging' ] || [ "$got_buildbox" != 'ssh build-01' ]; then
  echo "the clips did not arrive" >&2
  exit 1
fi
say "done: one clipboard across both devices"
