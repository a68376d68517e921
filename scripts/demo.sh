#!/usr/bin/env bash
# Installs what the build needs, builds the release configuration and runs karvo.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

echo "built build/karvo and build/karvo_tray"
# Two devices and a karvo-server in a private network namespace (loopback only),
# so the demo needs no configuration and nothing leaves the machine.
exec unshare -rn ./scripts/demo-run.sh build
