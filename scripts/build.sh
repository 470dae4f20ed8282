#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given), with warnings as
# errors.
#   scripts/build.sh [--dir DIR | DIR] [--target NAME]... [CMake option]...
# The folder is the first argument when that is not an option, else --dir's.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  dir=$1
  shift
fi
targets=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target | --dir)
      [ $# -ge 2 ] || { echo "build.sh: $1 needs a value" >&2; exit 2; }
      if [ "$1" = --dir ]; then dir=$2; else targets+=(--target "$2"); fi
      shift 2
      ;;
    *)
      options+=("$1")
      shift
      ;;
  esac
done
# A compiler cache, where the machine has one, makes rebuilds of unchanged
# sources free (across clones too).
. scripts/compiler_cache.sh "$(pwd)"
cmake -S . -B "$dir" -G Ninja -DPELMO_WERROR=ON "${compiler_cache[@]}" "${options[@]}" >/dev/null
cmake --build "$dir" "${targets[@]}"
