#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on its seed corpus.
#   scripts/fuzz.sh            60 seconds per target (CI runs 30)
#   scripts/fuzz.sh 600        ten minutes per target
# KVX_FUZZ_JOBS=2 runs two targets at once.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKVX_BUILD_FUZZ=ON -DKVX_BUILD_TESTS=OFF -DKVX_BUILD_TOOLS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target ini_fuzz json_fuzz inp_fuzz answers_fuzz

declare -A corpus=([ini_fuzz]=ini [json_fuzz]=json [inp_fuzz]=inp [answers_fuzz]=json)
# run_target NAME: one target for the given time on its seed corpus; its log in build-fuzz/.
run_target() {
  local target="$1"
  mkdir -p "build-fuzz/corpus-$target"
  (cd build-fuzz && ASAN_OPTIONS=detect_leaks=1 ./fuzz/"$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 "corpus-$target" "../fuzz/corpus/${corpus[$target]}" \
      2>"$target.log")
}

# KVX_FUZZ_JOBS targets run at once (default 1); each is one single-threaded process.
parallel=${KVX_FUZZ_JOBS:-1}
targets=(ini_fuzz json_fuzz inp_fuzz answers_fuzz)
failed=()
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  pids=()
  for target in "${batch[@]}"; do
    echo "== $target for ${seconds}s"
    run_target "$target" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    target="${batch[$j]}"
    if wait "${pids[$j]}"; then
      grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "build-fuzz/$target.log" | sed "s/^/$target: /" || true
    else
      tail -n 50 "build-fuzz/$target.log"
      echo "$target FAILED"
      failed+=("$target")
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed"
