#!/usr/bin/env bash
# Keys a 1080p H.264 clip (the test pattern, its left half covered by a
# green box, AAC audio) to ProRes 4444 three ways on the same cores and
# prints frames per second of each: `chromasieve key clip.mp4 -o
# keyed.mov`, the same work as ffmpeg | chromasieve key --raw | ffmpeg, and
# ffmpeg's own chromakey,despill chain with the same codecs
# (docs/video.md, "How fast").
#
# usage: scripts/bench-clips.sh
# settings (environment):
#   BUILD=build     the build folder holding cli/chromasieve
#   FRAMES=200      frames in the clip (at 25 a second)
#   RUNS=2          timed runs of each way, alternating; medians are shown
#   CPUS=2-5        the cores every timed command runs on (taskset -c)
#   JOBS=4          --jobs of the two ways through chromasieve
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/lib.sh"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$here/$BUILD"
FRAMES="${FRAMES:-200}"
RUNS="${RUNS:-2}"
CPUS="${CPUS:-2-5}"
JOBS="${JOBS:-4}"
cs="$BUILD/cli/chromasieve"
for tool in "$cs" ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "bench-clips: $tool not found (build first; ffmpeg comes with scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
seconds=$(calc "$FRAMES / 25")
ffmpeg -nostdin -v error -f lavfi -i "testsrc2=s=1920x1080:r=25:d=$seconds" -f lavfi -i "sine=d=$seconds" \
  -vf "drawbox=x=0:y=0:w=960:h=1080:color=0x20c040:t=fill" -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest clip.mp4
prores=(-c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le)

direct() { "$cs" key clip.mp4 -o direct.mov -q --jobs "$JOBS"; }
piped() {
  ffmpeg -nostdin -v error -i clip.mp4 -f rawvideo -pix_fmt rgba - |
    "$cs" key - --raw 1920x1080 -o - -q --jobs "$JOBS" |
    ffmpeg -v error -f rawvideo -pix_fmt rgba -s 1920x1080 -r 25 -i - "${prores[@]}" -y piped.mov
}
chain() {
  ffmpeg -nostdin -v error -i clip.mp4 -vf "format=rgba,chromakey=0x20c040:0.1:0.05,despill=green" "${prores[@]}" \
    -c:a copy -y chain.mov
}
export -f direct piped chain
export cs JOBS
export prores_text="${prores[*]}"

declare -A times
for run in $(seq "$RUNS"); do
  for way in direct piped chain; do
    start=$(date +%s.%N)
    taskset -c "$CPUS" bash -c "prores=(\$prores_text); $way"
    end=$(date +%s.%N)
    times[$way]+=" $(calc "$FRAMES / ($end - $start)")"
  done
done
printf '%s frames of 1080p H.264 to ProRes 4444 on cores %s, frames per second (median of %s):\n' "$FRAMES" "$CPUS" "$RUNS"
printf '  chromasieve key clip.mp4 -o keyed.mov         %8.1f\n' "$(median ${times[direct]})"
printf '  ffmpeg | chromasieve key --raw | ffmpeg       %8.1f\n' "$(median ${times[piped]})"
printf '  ffmpeg chromakey,despill                      %8.1f\n' "$(median ${times[chain]})"
