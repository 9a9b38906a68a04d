#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and runs each for a bounded
# time, starting from the committed seeds in fuzz/corpus/<target>/.
# Fails on the first finding (crash, overrun, undefined behaviour, leak,
# broken property, or an input slower than 10 s); the input that caused it
# is kept in build-fuzz/findings/<target>/.
#
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_TARGETS   which targets (default "doit blur pixel")
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-doit blur pixel}

cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for t in $targets; do
  corpus="$dir/corpus/$t" findings="$dir/findings/$t"
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$corpus" "fuzz/corpus/$t" >"$dir/fuzz_$t.log" 2>&1; then
    tail -n 40 "$dir/fuzz_$t.log" >&2
    echo "fuzz: $t FOUND A FAULT; input kept in $findings/ (log: $dir/fuzz_$t.log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz_$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz_$t.log")
  cov=$(grep -o 'cov: [0-9]*' "$dir/fuzz_$t.log" | tail -n 1)
  echo "fuzz: $t ok: $runs runs in ${seconds}s ($rate/s), $cov, no findings" >&2
done
