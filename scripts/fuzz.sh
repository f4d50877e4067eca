#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on its seed corpus.
#   scripts/fuzz.sh            60 seconds per target (what CI runs)
#   scripts/fuzz.sh 600        ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKVX_BUILD_FUZZ=ON -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target ini_fuzz json_fuzz inp_fuzz answers_fuzz

declare -A corpus=([ini_fuzz]=ini [json_fuzz]=json [inp_fuzz]=inp [answers_fuzz]=json)
for target in ini_fuzz json_fuzz inp_fuzz answers_fuzz; do
  work="build-fuzz/corpus-$target"
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 ./fuzz/"$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "corpus-$target" "../fuzz/corpus/${corpus[$target]}" \
      2>"$target.log") || { tail -n 50 "build-fuzz/$target.log"; echo "$target FAILED"; exit 1; }
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "build-fuzz/$target.log" || true
done
echo "fuzzing passed"
