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
#   FORMAT=png         file format of the sequence: png (byte path) or exr (float path)
#   SIZE=1920x1080     frame size
#   JOBS="1 2 N"       job counts to run (default 1, 2 and the number of cores)
#   SETTINGS="..."     the --set options (default everything on, as above);
#                      SETTINGS="--set doit=off" times the renderer and the
#                      image files alone
#   RUNS=1             timed runs of each job count; the median is shown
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
SIZE="${SIZE:-1920x1080}"
PLUGIN="${PLUGIN:-}"
cores="$(nproc)"
JOBS="${JOBS:-1 2 $cores}"
SETTINGS="${SETTINGS:-${everything_on[*]}}"
cs="$BUILD/cli/chromasieve"

[ -x "$cs" ] || { echo "bench-jobs: $cs not found (build first)" >&2; exit 1; }
case "$FORMAT" in png | exr) ;; *) echo "bench-jobs: FORMAT is png or exr, not '$FORMAT'" >&2; exit 1 ;; esac

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "bench-jobs: drawing $FRAMES frames of the sample at $SIZE as $FORMAT..." >&2
seq 1 "$FRAMES" | xargs -P "$cores" -I{} "$cs" sample -o "$work/fg.%04d.$FORMAT" --frames {} --size "$SIZE"

plugin_args=()
[ -n "$PLUGIN" ] && plugin_args=(--plugin "$PLUGIN")
run_key() {
  rm -f "$work"/out.*
  "$cs" key "$work/fg.%04d.$FORMAT" -o "$work/out.%04d.$FORMAT" --frames "1-$FRAMES" --jobs "$1" --quiet \
    "${plugin_args[@]}" $SETTINGS
}

# the frames in the page cache, and one untimed frame so that the program,
# the plug-in and the image libraries are too
cat "$work"/fg.*."$FORMAT" >/dev/null
"$cs" key "$work/fg.%04d.$FORMAT" -o "$work/out.%04d.$FORMAT" --frames 1 --jobs 1 --quiet \
  "${plugin_args[@]}" $SETTINGS >/dev/null

printf 'frames: %d of %s as %s, %d cores, median of %d run(s)\n' "$FRAMES" "$SIZE" "$FORMAT" "$cores" "$RUNS"
printf '%6s %10s %10s %10s\n' jobs "frames/s" scaling "per job"
fps1=""
for j in $JOBS; do
  times=()
  for ((r = 1; r <= RUNS; r++)); do
    t0=$(date +%s.%N)
    run_key "$j"
    t1=$(date +%s.%N)
    times+=("$(calc "$t1 - $t0")")
  done
  fps=$(calc "$FRAMES / $(median "${times[@]}")")
  [ -n "$fps1" ] || fps1="$fps"
  scale=$(calc "$fps / $fps1")
  printf '%6d %10.2f %10.2f %10.2f\n' "$j" "$fps" "$scale" "$(calc "$scale / $j")"
done
