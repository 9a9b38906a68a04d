#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz and runs each for a bounded
# time, as many at once as there are CPUs (ninja's default already builds
# with all of them), starting from its seeds: the committed ones in
# fuzz/corpus/<target>/ (the wide frame target also starts from the frame
# target's), and for the image target tiny PNG, OpenEXR, TIFF and JPEG
# files it makes itself. Fails on any finding (crash, overrun, undefined
# behaviour, leak, broken property, or an input slower than 10 s), when
# the targets running beside it have ended; the input that caused it is
# kept in build-fuzz/findings/<target>/.
#
#   FUZZ_TOTAL_SECONDS  the time all targets share (default 100): the
#                  targets run in rounds of one per CPU and each round
#                  gets an equal part, so every target runs at least 25 s
#                  on two CPUs and longer on more, in the same time
#   FUZZ_SECONDS   time per target instead (the rounds take what they take)
#   FUZZ_TARGETS   which targets (default all: "doit blur pixel wide options
#                  params image")
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${FUZZ_BUILD_DIR:-build-fuzz}
targets=${FUZZ_TARGETS:-doit blur pixel wide options params image}
# the fuzzers' scratch folder, by a path that holds wherever they run
case $dir in /*) tmp=$dir/tmp ;; *) tmp=$PWD/$dir/tmp ;; esac
lanes=$(nproc)
count=$(wc -w <<<"$targets")
rounds=$(((count + lanes - 1) / lanes))
seconds=${FUZZ_SECONDS:-$((${FUZZ_TOTAL_SECONDS:-100} / rounds))}

cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$dir"

# the image target's files, including any a run that failed left behind
rm -rf "$tmp"

asan=halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# what is not ours (scripts/lsan.supp) is matched on full allocation stacks
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
# each target in a process of its own, at most one per CPU at a time
failed=0 running=()
for t in $targets; do
  if [ ${#running[@]} -ge "$lanes" ]; then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
  (
  corpus="$dir/corpus/$t" findings="$dir/findings/$t"
  mkdir -p "$corpus" "$findings" "$tmp"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  options=()
  export ASAN_OPTIONS=$asan
  case $t in
    wide)
      seeds+=(fuzz/corpus/doit)
      # room for a block, the frame's fields and pixels to cycle, from
      # the start (short inputs repeat a few pixels across the frame)
      options+=(-max_len=4096 -len_control=0)
      ;;
    image)
      mkdir -p "$dir/seeds/image"
      FUZZ_IMAGE_SEEDS="$dir/seeds/image" "$dir/fuzz_image" 2>/dev/null
      seeds+=("$dir/seeds/image")
      options+=(-max_len=8192)
      # the image libraries are not built with frame pointers; and
      # OpenImageIO's JPEG reader compares marker data with strcmp, which
      # stops inside it but finds no NUL there, so strict string checks
      # report a read that does not happen (an actual read past the data
      # is still caught)
      export ASAN_OPTIONS=${asan/strict_string_checks=1/strict_string_checks=0}:fast_unwind_on_malloc=0
      ;;
  esac
  echo "fuzz: $t for ${seconds}s" >&2
  if ! TMPDIR=$tmp "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${options[@]}" \
      "$corpus" "${seeds[@]}" >"$dir/fuzz_$t.log" 2>&1; then
    tail -n 40 "$dir/fuzz_$t.log" >&2
    echo "fuzz: $t FOUND A FAULT; input kept in $findings/ (log: $dir/fuzz_$t.log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz_$t.log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz_$t.log")
  cov=$(grep -o 'cov: [0-9]*' "$dir/fuzz_$t.log" | tail -n 1)
  echo "fuzz: $t ok: $runs runs in ${seconds}s ($rate/s), $cov, no findings" >&2
  ) &
  running+=($!)
done
for pid in "${running[@]}"; do wait "$pid" || failed=1; done
exit $failed
