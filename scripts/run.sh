#!/usr/bin/env bash
# Installs what is needed, builds, and runs the program: the desktop program,
# which runs the engine and API on 127.0.0.1:4178 in its own process when no
# server is saved, and shows its page in a window. Its data (settings, the
# database, keys, round-trip series) is in $XDG_DATA_HOME/Pelmo, else
# ~/.local/share/Pelmo. It needs a display: on a machine without one, run it
# under Xvfb (xvfb-run -a bash scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The same build folder and type as the tests; only the program is built.
bash scripts/build.sh --dir build -DCMAKE_BUILD_TYPE=Release -DPELMO_DESKTOP=ON --target pelmo-desktop
exec build/desktop/pelmo-desktop
