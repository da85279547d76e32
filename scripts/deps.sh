#!/usr/bin/env bash
# Installs the Debian packages Zarnevo needs to build, test and run. Idempotent: when every
# package is present it only checks and returns.
#   scripts/deps.sh          build, test and run dependencies
#   scripts/deps.sh bench    also the benchmark tools
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libssl-dev openssl
  unixodbc unixodbc-dev odbcinst libsqliteodbc sqlite3
  odbc-postgresql postgresql
  libx11-dev xvfb trayer xdotool x11-utils
  curl procps xdg-utils
)
if [ "${1:-}" = bench ]; then
  packages+=(wrk nginx-light lighttpd fcgiwrap linux-perf valgrind)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
