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
case "${XDG_DATA_HOME:-}" in
  /*) share=$XDG_DATA_HOME ;;
  *) share=$HOME/.local/share ;;  # a relative value is invalid and ignored, as the daemon does
esac
exec build/tests/pelmo-testd --data "${PELMO_DATA:-$share/Pelmo}" --bind 127.0.0.1:4178 "$@"
