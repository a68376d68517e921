#!/usr/bin/env bash
# Checks the C++ files changed since the style rules came in (.clang-format and .clang-tidy at the top
# of the tree): clang-format must leave them as they are, and clang-tidy must find nothing in the
# changed .cpp files of the client, the relay and the server. Files nobody has touched since keep
# their old layout until they change.
#
#   scripts/check-style.sh [BUILD_DIR]   (BUILD_DIR holds compile_commands.json; default build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-asan}"

base="$(git log -1 --format=%H -- .clang-format .clang-tidy 2>/dev/null || true)"
base="${base:-HEAD}"  # a shallow clone without that commit checks only what the work tree changes
# Committed changes since then, and what the work tree changes on top (none in CI's clean clone).
mapfile -t files < <(git diff --name-only --diff-filter=AMR "$base" -- '*.cpp' '*.hpp' | grep -v -e node_modules -e '^tests/fuzz/corpus/' | sort -u)
if [ "${#files[@]}" -eq 0 ]; then
  echo "style: no C++ file changed since the style rules came in"
  exit 0
fi

status=0
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "style: run clang-format -i on the files above" >&2
  status=1
fi

# clang-tidy reads the build's own flags; the precompiled header is gcc's, so clang is told to parse
# the header instead, and gcc-only warning flags are dropped.
# (The Windows files are not in this build's database; the Windows build compiles them with -Werror.)
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '^(client/src|relay|server)/.*\.cpp$' | grep -v -E '(_|/)win32\.cpp$' || true)
if [ "${#sources[@]}" -gt 0 ]; then
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "style: $build/compile_commands.json is missing (build first)" >&2
    exit 1
  fi
  # The same commands without gcc's precompiled header, which clang cannot read: each file then
  # parses the headers it includes.
  tidy_db="$(mktemp -d)"
  trap 'rm -rf "$tidy_db"' EXIT
  python3 - "$build/compile_commands.json" "$tidy_db/compile_commands.json" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    args = shlex.split(e.pop("command")) if "command" in e else e["arguments"]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a == "-include":
            skip = True
            continue
        if a.startswith("-Winvalid-pch"):
            continue
        out.append(a)
    e["arguments"] = out
json.dump(entries, open(sys.argv[2], "w"))
PY
  if ! clang-tidy -p "$tidy_db" --quiet --warnings-as-errors='*' \
      --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-unused-command-line-argument \
      "${sources[@]}"; then
    status=1
  fi
fi
[ "$status" -eq 0 ] && echo "style: ${#files[@]} changed files are clean"
exit "$status"
