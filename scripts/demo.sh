#!/usr/bin/env bash
# Installs what the build needs, builds the release configuration and runs karvo.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build.sh release

echo "built build/karvo and build/karvo_tray"
./build/karvo --version
./build/karvo --help
