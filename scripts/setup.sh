#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libfmt-dev libspdlog-dev
  libsqlite3-dev sqlite3
  libboost1.81-dev
  libssl-dev openssl
  libargon2-dev argon2
  libcurl4-openssl-dev
  libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  nlohmann-json3-dev
  clang libclang-rt-14-dev
  # the fuzz targets: libstdc++ 12 offers std::expected only to a clang with C++20 concepts in full (19)
  clang-19 libclang-rt-19-dev
  snmpd snmp
  iproute2 nftables fping
  chromium xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# The Debian snmpd package starts a system agent on port 161; the tests start their own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet snmpd 2>/dev/null; then
  systemctl stop snmpd || true
fi

# Node.js (for the browser tests) comes with the machine image; Debian's nodejs
# conflicts with it, so only check for it here.
command -v node >/dev/null 2>&1 || { echo "setup: node is missing (needed for the browser tests)" >&2; exit 1; }
