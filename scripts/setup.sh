#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs that are missing.
#   scripts/setup.sh           what building and running the program need
#   scripts/setup.sh --tests   also what the tests, the fuzzer and the benchmarks need
# Idempotent and quick when everything is there: it only asks dpkg, and runs
# apt-get (update, install) only for what is missing. It starts, stops and
# reconfigures no service (scripts/apt-install.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

build_packages=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev libspdlog-dev libsqlite3-dev libboost1.81-dev
  libssl-dev libargon2-dev libcurl4-openssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev   # the desktop program's window and web view
)
test_packages=(
  libgtest-dev libgmock-dev            # the C++ tests and the benchmarks
  nlohmann-json3-dev                   # the tests read JSON with it
  snmpd snmp                           # a real SNMP agent (the tests start their own) and its tools
  iproute2 nftables fping              # network namespaces, firewall rules, a second pinger
  sqlite3 argon2 openssl               # the command-line tools the tests check files with
  # the fuzzer: libstdc++ 12 offers std::expected only to a clang with C++20 concepts in full
  clang-19 libclang-rt-19-dev
  lld                                  # links the sanitizer build's large programs quickly
  ccache                               # the test runs' builds: a fresh clone compiles only what changed
  wrk nginx                            # the benchmarks' load generator and reference server
  chromium xvfb xauth                  # the browser tests
  minisign                             # the updater tests check our signature format against the real tool
  xclip                                # the desktop tests read the clipboard as another program does
)

case "${1:-}" in
  "") wanted=("${build_packages[@]}") ;;
  --tests) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
  grep -qx "$p installed" <<<"$installed" || missing+=("$p")
done

# The browser tests run on Node.js (node --test, npm). A Node that is already
# on the PATH is kept, whatever its origin: Debian's nodejs conflicts with
# other installs of it, so Debian's is installed only where there is none.
if [ "${1:-}" = --tests ]; then
  if ! command -v node >/dev/null 2>&1; then
    if dpkg-query -W -f='${db:Status-Status}' nodejs 2>/dev/null | grep -qx installed; then
      echo "setup: the nodejs package is installed but node is not on the PATH ($PATH)" >&2
      exit 1
    fi
    missing+=(nodejs npm)
  elif ! node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)'; then
    echo "setup: $(command -v node) is Node.js $(node --version); the browser tests need 18 or newer" >&2
    exit 1
  elif ! command -v npm >/dev/null 2>&1; then
    # Debian's node comes without npm; any other Node brings its own.
    if [ "$(dpkg-query -S "$(readlink -f "$(command -v node)")" 2>/dev/null | cut -d: -f1)" = nodejs ] &&
      ! dpkg-query -W -f='${Provides}' nodejs 2>/dev/null | grep -qw npm; then
      missing+=(npm)
    else
      echo "setup: $(command -v node) has no npm beside it; install the npm of that Node.js" >&2
      exit 1
    fi
  fi
fi

[ ${#missing[@]} -eq 0 ] && exit 0

again="bash $(pwd)/scripts/setup.sh${1:+ $1}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then
  as_root=(sudo)
else
  echo "setup: missing Debian packages (${missing[*]}); as root, run: $again" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" bash scripts/apt-install.sh "${missing[@]}"
