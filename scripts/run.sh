#!/usr/bin/env bash
# Installs what is needed, builds, and runs the program: the daemon on
# 127.0.0.1:4178, its data in $PELMO_DATA, else $XDG_DATA_HOME/Pelmo, else
# ~/.local/share/Pelmo. Arguments go to the program, after the ones given here
# (a later option wins; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The same build folder and type as the tests; only the program is built, and
# not the desktop (it needs GTK and WebKitGTK).
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DPELMO_DESKTOP=OFF --target pelmo-testd
# The daemon's own default folder, which a relative XDG_DATA_HOME does not change.
if [ -n "${PELMO_DATA:-}" ]; then
  data=$PELMO_DATA
elif [[ ${XDG_DATA_HOME:-} == /* ]]; then
  data=$XDG_DATA_HOME/Pelmo
else
  data=${HOME:?set HOME or PELMO_DATA}/.local/share/Pelmo
fi
exec build/tests/pelmo-testd --data "$data" --bind 127.0.0.1:4178 "$@"
