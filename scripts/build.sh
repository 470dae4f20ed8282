#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1), with warnings
# as errors.
#   scripts/build.sh [DIR] [--target NAME]... [CMake option]...
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
targets=()
options=()
while [ $# -gt 0 ]; do
  if [ "$1" = --target ]; then
    targets+=(--target "$2")
    shift 2
  else
    options+=("$1")
    shift
  fi
done
# A compiler cache, where the machine has one, makes rebuilds of unchanged
# sources free (across clones too).
if command -v ccache >/dev/null 2>&1; then
  options=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${options[@]}")
fi
cmake -S . -B "$dir" -G Ninja -DPELMO_WERROR=ON "${options[@]}" >/dev/null
cmake --build "$dir" "${targets[@]}"
