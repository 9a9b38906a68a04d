#!/usr/bin/env bash
# Raw-stream throughput of `chromasieve key - --raw WxH -o -` against the
# pipe's own ceiling, side by side in one run, everything on (DV
# pre-filter, spill+ at 0.5, edge softening, checkerboard, talk 0):
#
#   ceiling       cat clip | cat | cat >/dev/null, the middle cat's two
#                 pipes enlarged to PIPE_SIZE as the command enlarges its
#                 own (and once more with the pipes at the system's default)
#   from a file   chromasieve ... --jobs N <clip >/dev/null
#   apart         N one-job commands at once, each <clip >/dev/null: what
#                 the machine gives N frame calls side by side with nothing
#                 shared between them, the reference for N jobs from a file
#   through pipes cat clip | chromasieve ... --jobs N | cat >/dev/null
#
# for every N of JOBS, and prints frames per second, the cores the command
# kept busy reading from the file (user + system time over wall time), and
# the targets: from a file at least 0.85 * N * the one-job rate from a
# file; through pipes at least 0.8 * min(ceiling, N * the one-job rate from
# a file), and never below one job through the same pipes. With FFMPEG=1 it
# also times ffmpeg -f rawvideo | chromasieve --jobs FFMPEG_JOBS | ffmpeg -f
# rawvideo against the same chain with cat in the middle.
#
# usage: scripts/bench-pipes.sh
# settings (environment):
#   BUILD=build        the build folder holding cli/chromasieve
#   PLUGIN=            the plug-in to load (default: the command's own)
#   SIZE=1920x1080     frame size
#   FRAMES=120         frames in the clip (the moving sample, as raw RGBA)
#   RUNS=3             timed runs of every case, the cases alternating; medians
#   CPUS=              when set, every timed process runs under `taskset -c
#                      $CPUS` (for example CPUS=0-3); drawing is not pinned
#   JOBS=              job counts (default 1, 2, 4, ... and the number of
#                      cores CPUS allows)
#   PIPE_SIZE=         pipe buffer of the ceiling's copier (default
#                      /proc/sys/fs/pipe-max-size, what the command asks for)
#   FFMPEG=0           1 adds the ffmpeg-to-ffmpeg case (not pinned by CPUS)
#   FFMPEG_JOBS=       its job count (default: one per core)
#   SETTINGS="..."     the --set options (default everything on, as above)
#   BEFORE=            another build folder (an older version, say): its
#                      command runs every case too, in the same rounds,
#                      alternating with BUILD's, and gets a table of its own
#   BEFORE_PLUGIN=     the plug-in that one loads (default: its own)
# Times are wall-clock (bash's `time`) of the whole pipeline, start-up
# included; the clip is read from the page cache.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/lib.sh"
BUILD="${BUILD:-build}"
[[ "$BUILD" = /* ]] || BUILD="$here/$BUILD"
SIZE="${SIZE:-1920x1080}"
FRAMES="${FRAMES:-120}"
RUNS="${RUNS:-3}"
CPUS="${CPUS:-}"
PLUGIN="${PLUGIN:-}"
PIPE_SIZE="${PIPE_SIZE:-$(cat /proc/sys/fs/pipe-max-size)}"
FFMPEG="${FFMPEG:-0}"
FFMPEG_JOBS="${FFMPEG_JOBS:-$(nproc)}"
SETTINGS="${SETTINGS:-${everything_on[*]}}"
BEFORE="${BEFORE:-}"
[ -z "$BEFORE" ] || [[ "$BEFORE" = /* ]] || BEFORE="$here/$BEFORE"
BEFORE_PLUGIN="${BEFORE_PLUGIN:-}"
cs="$BUILD/cli/chromasieve"

for tool in "$cs" ${BEFORE:+"$BEFORE/cli/chromasieve"} ffmpeg perl; do
  command -v "$tool" >/dev/null || { echo "bench-pipes: $tool not found (build first; ffmpeg comes with scripts/install-deps.sh)" >&2; exit 1; }
done
[[ "$SIZE" =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "bench-pipes: SIZE is WxH, not '$SIZE'" >&2; exit 1; }
frame_bytes=$((4 * BASH_REMATCH[1] * BASH_REMATCH[2]))

pin=()
[ -n "$CPUS" ] && pin=(taskset -c "$CPUS")
cores="$("${pin[@]}" nproc)"
if [ -z "${JOBS:-}" ]; then
  JOBS=""
  for ((j = 1; j < cores; j *= 2)); do JOBS+="$j "; done
  JOBS+="$cores"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clip="$work/clip.rgba"

echo "bench-pipes: drawing $FRAMES frames of the sample at $SIZE..." >&2
seq 1 "$FRAMES" | xargs -P "$(nproc)" -I{} "$cs" sample -o "$work/fg.%04d.png" --frames {} --size "$SIZE"
ffmpeg -v error -nostdin -start_number 1 -i "$work/fg.%04d.png" -f rawvideo -pix_fmt rgba "$clip"
rm -f "$work"/fg.*.png

# the builds compared: tag, command, plug-in (empty: the command's own)
tags=(now) commands=("$cs") plugins=("$PLUGIN")
[ -n "$BEFORE" ] && tags+=(before) commands+=("$BEFORE/cli/chromasieve") plugins+=("$BEFORE_PLUGIN")
cur=0 # the build the cases run
# the current build's `key` command line, without --jobs, into key_line
key_line() {
  key_line=("${commands[cur]}" key - --raw "$SIZE" -o - --quiet $SETTINGS)
  if [ -n "${plugins[cur]}" ]; then key_line+=(--plugin "${plugins[cur]}"); fi
}
key() {
  key_line
  "${pin[@]}" "${key_line[@]}" --jobs "$1"
}

# cat with its standard input and output enlarged to PIPE_SIZE first (the
# size belongs to the pipe, so it stays when perl becomes cat); 1031 is
# F_SETPIPE_SZ, which perl's Fcntl does not name. Arguments: the command
# to run it under (taskset or nothing).
big_cat() {
  "$@" perl -e 'for my $fh (*STDIN, *STDOUT) { fcntl($fh, 1031, $ARGV[0] + 0) } exec "cat"' "$PIPE_SIZE"
}

case_ceiling() { "${pin[@]}" cat "$clip" | big_cat "${pin[@]}" | "${pin[@]}" cat >/dev/null; }
case_ceiling_default() { "${pin[@]}" cat "$clip" | "${pin[@]}" cat | "${pin[@]}" cat >/dev/null; }
case_file() { key "$1" <"$clip" >/dev/null; }
case_apart() {
  local i pids=() status=0
  for ((i = 0; i < $1; i++)); do
    key 1 <"$clip" >/dev/null &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || status=1; done
  return $status
}
case_pipe() { "${pin[@]}" cat "$clip" | key "$1" | "${pin[@]}" cat >/dev/null; }
ff_in() { ffmpeg -v error -nostdin -f rawvideo -pix_fmt rgba -s "$SIZE" -r 25 -i "$clip" -f rawvideo -pix_fmt rgba -; }
ff_out() { ffmpeg -v error -nostdin -f rawvideo -pix_fmt rgba -s "$SIZE" -r 25 -i - -f rawvideo -pix_fmt rgba -y /dev/null; }
case_ff_ceiling() { ff_in | big_cat | ff_out; }
case_ff() {
  key_line
  ff_in | "${key_line[@]}" --jobs "$FFMPEG_JOBS" | ff_out
}

# Runs a case once; appends its wall time to wall_NAME and its processor
# time (user + system) to cpu_NAME. A failing case stops the benchmark.
declare -A wall cpu
timed() {
  local name="$1" t w u s
  shift
  t=$( { TIMEFORMAT='%R %U %S'; time "$@" 2>"$work/err"; } 2>&1 ) ||
    { echo "bench-pipes: $name failed: $(head -c 300 "$work/err")" >&2; exit 1; }
  read -r w u s <<<"$t"
  wall[$name]+="$w "
  cpu[$name]+="$(calc "$u + $s") "
}
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
fps() { calc "$FRAMES / $(median ${wall[$1]})"; }
busy() { calc "$(median ${cpu[$1]}) / $(median ${wall[$1]})"; }

# every case once, untimed: the clip and the programs in the page cache
case_ceiling
for ((cur = 0; cur < ${#tags[@]}; cur++)); do case_file 1 2>/dev/null; done
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= RUNS; r++)); do
  timed ceiling case_ceiling
  timed ceiling_default case_ceiling_default
  if [ "$FFMPEG" = 1 ]; then timed ff_ceiling case_ff_ceiling; fi
  for ((cur = 0; cur < ${#tags[@]}; cur++)); do
    t=${tags[cur]}
    for j in $JOBS; do
      timed "$t.file$j" case_file "$j"
      if [ "$j" -gt 1 ]; then timed "$t.apart$j" case_apart "$j"; fi
      timed "$t.pipe$j" case_pipe "$j"
    done
    if [ "$FFMPEG" = 1 ]; then timed "$t.ff" case_ff; fi
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

ceiling=$(fps ceiling)
printf 'chromasieve key --raw %s, everything on: %d frames (%.1f MB each), medians of %d run(s)%s\n' \
  "$SIZE" "$FRAMES" "$(calc "$frame_bytes / 1e6")" "$RUNS" "${CPUS:+, on cores $CPUS}"
printf 'load average before %s, after %s (%d cores on the machine)\n' "$load_before" "$load_after" "$(nproc)"
printf 'pipe ceiling, cat | cat | cat: %.1f frames/s (%.0f MB/s) with %d KiB pipes, %.1f frames/s with the default\n' \
  "$ceiling" "$(calc "$ceiling * $frame_bytes / 1e6")" "$((PIPE_SIZE / 1024))" "$(fps ceiling_default)"
for ((cur = 0; cur < ${#tags[@]}; cur++)); do
  t=${tags[cur]}
  f1=$(fps "$t.file1")
  p1=$(fps "$t.pipe1")
  if [ ${#tags[@]} -gt 1 ]; then printf '%s: %s\n' "$t" "${commands[cur]}"; fi
  printf '%5s %10s %7s %10s %10s %10s %10s  %s\n' jobs "file fps" cores "apart fps" "pipe fps" "file aim" "pipe aim" \
    targets
  for j in $JOBS; do
    ff=$(fps "$t.file$j") pf=$(fps "$t.pipe$j") af=$ff
    if [ "$j" -gt 1 ]; then af=$(calc "$j * $(fps "$t.apart$j")"); fi
    file_aim=$(calc "0.85 * $j * $f1")
    pipe_aim=$(calc "0.8 * ($ceiling < $j * $f1 ? $ceiling : $j * $f1)")
    short=()
    below "$ff" "$file_aim" && short+=(file)
    below "$pf" "$pipe_aim" && short+=(pipe)
    below "$pf" "$p1" && short+=("pipe<1 job")
    printf '%5d %10.1f %7.2f %10.1f %10.1f %10.1f %10.1f  %s\n' "$j" "$ff" "$(busy "$t.file$j")" "$af" "$pf" "$file_aim" \
      "$pipe_aim" "${short[*]:-met}"
  done
  if [ "$FFMPEG" = 1 ]; then
    printf 'ffmpeg -f rawvideo | chromasieve --jobs %d | ffmpeg -f rawvideo: %.1f frames/s; with cat in the middle: %.1f frames/s\n' \
      "$FFMPEG_JOBS" "$(fps "$t.ff")" "$(fps ff_ceiling)"
  fi
done
