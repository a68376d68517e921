#!/usr/bin/env bash
# Installs every Debian 12 package that karvo's build and tests use. Safe to run again.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git ccache
  # libraries
  libboost1.81-dev          # Asio, Beast (header-only); never libboost-dev (1.74)
  libsodium-dev             # Ed25519 keys, CSPRNG, constant-time compare
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev  # QUIC between devices
  libcurl4-gnutls-dev       # HTTPS client of the coordination server
  libsqlite3-dev            # karvo-server's embedded database
  libpq-dev                 # karvo-server's shared database (PostgreSQL)
  libssl-dev                # karvo-server's TLS (Boost.Asio ssl)
  nlohmann-json3-dev
  libcli11-dev
  libspdlog-dev libfmt-dev
  libxcb1-dev libxcb-xfixes0-dev  # the X11 clipboard
  libwayland-dev            # the Wayland clipboard (libwayland-client, wayland-scanner)
  libsystemd-dev            # sd-bus: the tray icon (StatusNotifierItem) on Linux
  # tests
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev  # libFuzzer for the fuzz targets
  clang-format clang-tidy   # scripts/check-style.sh
  iproute2 util-linux       # network namespaces for tests and the demo
  nftables iptables conntrack  # the NAT test bed's home routers
  curl                      # the tests call HTTP APIs with it
  chromium sqlite3          # karvo-server's browser test (playwright-core drives chromium)
  postgresql                # karvo-server's store tests start a PostgreSQL of their own
  openssl                   # the relay tests make a test certificate authority
  xvfb xclip xsel dbus      # desktop tests: a headless X server, real clipboard programs, a session bus
  sway wl-clipboard xwayland  # Wayland tests: a headless compositor with data-control, wl-copy/wl-paste
  mutter                    # Wayland tests: GNOME's compositor (no data-control, X11 through Xwayland)
  g++-mingw-w64-x86-64 wine64  # the Windows clipboard and tray, cross-compiled and run under Wine
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js runs the MCP client in the tests. A newer Node.js may already be installed; Debian's
# packages would conflict with it, so they are installed only when node is missing.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -y
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
