#!/usr/bin/env bash
# Sequence throughput of the renderer: `chromasieve key` on a sequence of
# image files of the built-in sample with --jobs 1, 2 and one per core,
# everything on (DV pre-filter, spill+ at 0.5, edge softening,
# checkerboard, talk 0). Prints frames per second, the scaling factor
# against the first job count (1 by default) and that factor divided by the
# job count (1.0 is perfect scaling).
#
# usage: scripts/bench-jobs.sh
# settings (environment):
#   BUILD=build        the build folder holding cli/chromasieve
#   PLUGIN=            the plug-in to load (default: the renderer's own)
#   FRAMES=240         frames in the sequence (see below)
#   FORMAT=png         file format of the sequence: png (byte path), exr or
#                      tif16 (16-bit TIFF; both on the float path)
#   SIZE=1920x1080     frame size
#   JOBS="1 2 N"       job counts to run (default 1, 2 and the number of cores)
#   SETTINGS="..."     the --set options (default everything on, as above);
#                      SETTINGS="--set doit=off" times the renderer and the
#                      image files alone
#   RUNS=1             timed runs of each job count; the median is shown
#   BASELINE=          another build folder to time against: each run times
#                      it and BUILD one after the other (alternating which
#                      goes first), and both medians are shown side by side
# Times are wall-clock (date +%s.%N) of the whole command, start-up and
# reading and writing the files included.
#
# 240 frames by default: each worker renders enough frames that its own
# start-up does not dominate the figure (docs/performance.md says why).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/lib.sh"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$here/$BUILD"
FRAMES="${FRAMES:-240}"
RUNS="${RUNS:-1}"
FORMAT="${FORMAT:-png}"
BASELINE="${BASELINE:-}"
[ -z "$BASELINE" ] || [[ "$BASELINE" = /* ]] || BASELINE="$here/$BASELINE"
SIZE="${SIZE:-1920x1080}"
PLUGIN="${PLUGIN:-}"
cores="$(nproc)"
JOBS="${JOBS:-1 2 $cores}"
SETTINGS="${SETTINGS:-${everything_on[*]}}"
cs="$BUILD/cli/chromasieve"

[ -x "$cs" ] || { echo "bench-jobs: $cs not found (build first)" >&2; exit 1; }
base="${BASELINE:+$BASELINE/cli/chromasieve}"
[ -z "$base" ] || [ -x "$base" ] || { echo "bench-jobs: $base not found (build the baseline first)" >&2; exit 1; }
case "$FORMAT" in png | exr) ext="$FORMAT" ;; tif16) ext=tif ;;
  *) echo "bench-jobs: FORMAT is png, exr or tif16, not '$FORMAT'" >&2; exit 1 ;; esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "bench-jobs: drawing $FRAMES frames of the sample at $SIZE as $FORMAT..." >&2
if [ "$FORMAT" = tif16 ]; then
  # drawn as floats and stored at 16 bits unchanged (the key switched off)
  seq 1 "$FRAMES" | xargs -P "$cores" -I{} "$cs" sample -o "$work/draw.%04d.exr" --frames {} --size "$SIZE"
  "$cs" key "$work/draw.%04d.exr" -o "$work/fg.%04d.tif" --frames "1-$FRAMES" --depth 16 --set doit=off --quiet
  rm -f "$work"/draw.*
else
  seq 1 "$FRAMES" | xargs -P "$cores" -I{} "$cs" sample -o "$work/fg.%04d.$ext" --frames {} --size "$SIZE"
fi

plugin_args=()
[ -n "$PLUGIN" ] && plugin_args=(--plugin "$PLUGIN")
# run_key PROGRAM JOBS: the seconds one timed run takes
run_key() {
  rm -f "$work"/out.*
  local t0 t1
  t0=$(date +%s.%N)
  "$1" key "$work/fg.%04d.$ext" -o "$work/out.%04d.$ext" --frames "1-$FRAMES" --jobs "$2" --quiet \
    "${plugin_args[@]}" $SETTINGS >/dev/null
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

# the frames in the page cache, and one untimed frame so that the program,
# the plug-in and the image libraries are too
cat "$work"/fg.*."$ext" >/dev/null
for p in $base "$cs"; do
  "$p" key "$work/fg.%04d.$ext" -o "$work/out.%04d.$ext" --frames 1 --jobs 1 --quiet \
    "${plugin_args[@]}" $SETTINGS >/dev/null
done

printf 'frames: %d of %s as %s, %d cores, median of %d run(s)\n' "$FRAMES" "$SIZE" "$FORMAT" "$cores" "$RUNS"
if [ -n "$base" ]; then
  printf 'baseline: %s\n' "$BASELINE"
  printf '%6s %16s %16s %10s\n' jobs "baseline fps" "this build fps" ratio
else
  printf '%6s %10s %10s %10s\n' jobs "frames/s" scaling "per job"
fi
fps1=""
for j in $JOBS; do
  times=() btimes=()
  for ((r = 1; r <= RUNS; r++)); do
    # alternating which goes first, so that neither always finds the
    # machine as the other left it
    if [ -n "$base" ] && ((r % 2)); then btimes+=("$(run_key "$base" "$j")"); fi
    times+=("$(run_key "$cs" "$j")")
    if [ -n "$base" ] && ! ((r % 2)); then btimes+=("$(run_key "$base" "$j")"); fi
  done
  fps=$(calc "$FRAMES / $(median "${times[@]}")")
  if [ -n "$base" ]; then
    bfps=$(calc "$FRAMES / $(median "${btimes[@]}")")
    printf '%6d %16.2f %16.2f %10.2f\n' "$j" "$bfps" "$fps" "$(calc "$fps / $bfps")"
    continue
  fi
  [ -n "$fps1" ] || fps1="$fps"
  scale=$(calc "$fps / $fps1")
  printf '%6d %10.2f %10.2f %10.2f\n' "$j" "$fps" "$scale" "$(calc "$scale / $j")"
done
