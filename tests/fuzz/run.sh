#!/usr/bin/env bash
# Builds the SNMP decoder's fuzz target with clang (libFuzzer, ASan, UBSan)
# straight from its sources and runs it for a bounded time.
#   tests/fuzz/run.sh [seconds]      default 60
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
cxx="${CLANG_CXX:-clang++-19}"
out=build-fuzz
mkdir -p "$out/corpus"
"$cxx" -std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Ipelmo-core/src tests/fuzz/snmp_ber_fuzz.cpp pelmo-core/src/snmp/ber.cpp \
  $(pkg-config --cflags --libs fmt) -o "$out/snmp_ber_fuzz"
"$out/snmp_ber_fuzz" -max_total_time="$seconds" -max_len=1500 -print_final_stats=1 "$out/corpus" tests/fuzz/seeds
