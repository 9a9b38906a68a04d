#!/usr/bin/env bash
# How long a change takes in the tuning panel at 1080p on one core: the
# server (`chromasieve tune` on the built-in sample, pinned to one core with
# taskset) is sent a change of uclip and then asked for the picture, as the
# page does after every change. Reports, over N changes (default 40), the
# median and the 90th percentile of
#   server ms   the render request from its arrival to the encoded PNG
#               (the X-Render-Ms the server sends),
#   total ms    the change and the picture request seen from the client,
#               up to the last byte of the picture,
# and the server's processor time per change (user + system, from
# /proc/PID/stat), which a machine busy with other work changes least.
# Usage: scripts/bench-panel.sh [BUILD_DIR] [N] [CORE]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-40}
core=${3:-2}
cs=$PWD/$build/cli/chromasieve
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$cs" sample -o "$work/shot.png" --size 1920x1080
taskset -c "$core" "$cs" tune "$work/shot.png" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q http "$work/out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://[^ ]*' "$work/out")
curl -s -o /dev/null "${url}api/render"  # the first frame's pages, once
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
tick=$(getconf CLK_TCK)
c0=$(cpu)
server=() total=()
for i in $(seq "$n"); do
  v=$(printf '0.%03d' $((450 + i % 40)))
  t0=$(date +%s%N)
  curl -s -o /dev/null --data-binary "uclip=$v" "${url}api/set"
  ms=$(curl -s -D - -o "$work/p.png" "${url}api/render" | tr -d '\r' | sed -n 's/^X-Render-Ms: //p')
  t1=$(date +%s%N)
  server+=("$ms")
  total+=("$(( (t1 - t0) / 1000 ))")
done
c1=$(cpu)
stats() { sort -n | awk '{a[NR]=$1} END {printf "median %.1f, 90th percentile %.1f", a[int((NR+1)/2)], a[int(NR*0.9+0.5)]}'; }
echo "bench-panel: 1920x1080, $n changes, server on core $core (machine load: $(cut -d' ' -f1 /proc/loadavg))"
echo "  server ms (request to encoded picture): $(printf '%s\n' "${server[@]}" | stats)"
echo "  total ms (change + picture, at the client): $(printf '%s\n' "${total[@]}" | awk '{print $1/1000}' | stats)"
echo "  server processor time per change: $(awk -v a="$c0" -v b="$c1" -v t="$tick" -v n="$n" 'BEGIN {printf "%.1f", (b - a) * 1000 / t / n}') ms"
