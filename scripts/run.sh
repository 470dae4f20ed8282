#!/usr/bin/env bash
# Installs what is needed, builds, and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
data=${PELMO_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/Pelmo}
mkdir -p -m 0700 "$data"
exec build/tests/pelmo-testd --data "$data" --bind 127.0.0.1:4178 "$@"
