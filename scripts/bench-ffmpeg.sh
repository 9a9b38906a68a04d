#!/usr/bin/env bash
# Times, on the same raw 1080p frames of the built-in sample and in the same
# run, ffmpeg's chromakey -> despill -> overlay chain on one thread and
# `chromasieve key` on one thread with everything on (DV pre-filter, spill+
# at 0.5, edge softening, checkerboard, talk 0), and prints both times per
# frame and the ratio; and the same keyer inside one ffmpeg process as the
# frei0r filter (build/frei0r/chromasieve.so, the same settings), whose
# frames it first checks are the command's.
#
# usage: scripts/bench-ffmpeg.sh
# settings (environment):
#   BUILD=build        the build folder holding cli/chromasieve
#   PLUGIN=            the plug-in to load (default: the renderer's own)
#   FRAMES=30          frames in the clip
#   RUNS=3             timed runs of each tool, alternating; medians are shown
#   SIZE=1920x1080     frame size
#   CPUS=              when set, both timed commands run under `taskset -c
#                      $CPUS` (for example CPUS=12 for one core nothing else
#                      is pinned to); drawing the frames is not pinned
# Times are wall-clock (date +%s.%N) of the whole command, so they include
# start-up, reading the raw frames and writing the result to /dev/null.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/lib.sh"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$here/$BUILD"
FRAMES="${FRAMES:-30}"
RUNS="${RUNS:-3}"
SIZE="${SIZE:-1920x1080}"
PLUGIN="${PLUGIN:-}"
CPUS="${CPUS:-}"
cs="$BUILD/cli/chromasieve"

for tool in "$cs" ffmpeg; do
  command -v "$tool" >/dev/null || { echo "bench-ffmpeg: $tool not found (build first; ffmpeg comes with scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# ---- the frames: the moving sample, drawn in parallel, as one raw RGBA file
echo "bench-ffmpeg: drawing $FRAMES frames of the sample at $SIZE..." >&2
seq 1 "$FRAMES" | xargs -P "$(nproc)" -I{} "$cs" sample -o "$work/fg.%04d.png" --frames {} --size "$SIZE"
ffmpeg -v error -nostdin -start_number 1 -i "$work/fg.%04d.png" -f rawvideo -pix_fmt rgba "$work/frames.rgba"
rm -f "$work"/fg.*.png

# ---- the two commands
# ffmpeg: key the backing colour of the sample (about #2D9246), remove green
# spill, lay the result over a grey colour source. -threads 1 for the
# decoder and the encoder, one filter thread.
run_ffmpeg() {
  "${pin[@]}" ffmpeg -v error -nostdin -threads 1 -f rawvideo -pix_fmt rgba -s "$SIZE" -r 25 -i "$work/frames.rgba" \
    -filter_threads 1 -filter_complex_threads 1 \
    -filter_complex "color=c=0x808080:s=$SIZE:r=25[bg];[0:v]chromakey=color=0x2d9246:similarity=0.15:blend=0.1,despill=type=green:mix=0.5[fg];[bg][fg]overlay=shortest=1:format=auto[out]" \
    -map "[out]" -threads 1 -f rawvideo -pix_fmt rgba -y /dev/null
}
plugin_args=()
[ -n "$PLUGIN" ] && plugin_args=(--plugin "$PLUGIN")
run_chromasieve() {
  "${pin[@]}" "$cs" key - --raw "$SIZE" -o - --jobs 1 --quiet "${plugin_args[@]}" "${everything_on[@]}" \
    <"$work/frames.rgba" >/dev/null
}

# the frei0r filter with the same settings: every parameter in order
frei0r_params="on|y|0.1|0.9|0.5|0.5|composite|checker|0/0/0|y|0.06|0|0|spill+|0.5|0.5|0.5|0.5"
run_frei0r() {
  FREI0R_PATH="$BUILD/frei0r" "${pin[@]}" ffmpeg -v error -nostdin -threads 1 -f rawvideo -pix_fmt rgba -s "$SIZE" \
    -r 25 -i "$work/frames.rgba" -filter_threads 1 -vf "frei0r=filter_name=chromasieve:filter_params=$frei0r_params" \
    -threads 1 -f rawvideo -pix_fmt rgba -y "${1:-/dev/null}"
}

pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")

# Seconds taken by one run of a command.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f\n", b - a }'
}

# one untimed run of each, so all start with the frames in the page cache;
# the frei0r filter's frames must be the command's
run_ffmpeg
run_chromasieve
run_frei0r "$work/frei0r.rgba"
# (--keep-alpha: the plug-in's own output, the key in the alpha, as the filter gives it)
"$cs" key - --raw "$SIZE" -o - --jobs 1 --quiet --keep-alpha "${plugin_args[@]}" "${everything_on[@]}" <"$work/frames.rgba" |
  cmp -s - "$work/frei0r.rgba" || { echo "bench-ffmpeg: the frei0r filter's frames differ from chromasieve key's" >&2; exit 1; }
rm -f "$work/frei0r.rgba"
ff=() csk=() f0r=()
for ((r = 1; r <= RUNS; r++)); do
  ff+=("$(timed run_ffmpeg)")
  csk+=("$(timed run_chromasieve)")
  f0r+=("$(timed run_frei0r)")
done
ff_ms=$(calc "$(median "${ff[@]}") * 1000 / $FRAMES")
cs_ms=$(calc "$(median "${csk[@]}") * 1000 / $FRAMES")
f0r_ms=$(calc "$(median "${f0r[@]}") * 1000 / $FRAMES")

printf 'frames: %d of %s, medians of %d runs, one thread each%s\n' "$FRAMES" "$SIZE" "$RUNS" "${CPUS:+, on cores $CPUS}"
printf 'ffmpeg chromakey+despill+overlay: %8.1f ms/frame\n' "$ff_ms"
printf 'chromasieve key (everything on):  %8.1f ms/frame\n' "$cs_ms"
printf 'ratio ffmpeg / chromasieve:       %8.2f\n' "$(calc "$ff_ms / $cs_ms")"
printf 'ffmpeg -vf frei0r=chromasieve:    %8.1f ms/frame (%.2f x chromasieve key)\n' "$f0r_ms" "$(calc "$f0r_ms / $cs_ms")"
