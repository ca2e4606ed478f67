#!/usr/bin/env bash
# Installs every Debian package the build, the tests and a local run need.
# Only missing packages are fetched, so a second run is quick and offline-safe.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libsoci-dev libmariadb-dev
  libhiredis-dev libjemalloc-dev
  nlohmann-json3-dev libyaml-cpp-dev libcli11-dev
  libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libcrypt-dev libssl-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libgumbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client redis-server redis-tools
  wrk python3 openssl clang-format-14 lua-check
  shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin trojan v2ray
)
# node and npm for the Clash schema check (scripts/clash-schema.sh): Debian's
# packages, unless the machine already has both commands from elsewhere (an
# image may ship its own build of node with npm, which Debian's npm would
# fight).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Keep package installs from starting system-wide MariaDB/Redis instances:
# the scripts start their own on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
${SUDO:+$SUDO -E} apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
