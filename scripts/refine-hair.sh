#!/usr/bin/env bash
# Makes docs/refine-hair.png: the hair of the sample shot against every
# backing colour (uneven light), keyed with the box `suggest` finds, over a
# plain grey background; left the hard key, right --refine at its defaults.
# Crops of 200x100 pixels of the 1920x1080 shot, enlarged twice.
#   bash scripts/refine-hair.sh [build-dir]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/${1:-build}/cli/chromasieve"
[ -x "$bin" ] || { echo "refine-hair.sh: no $bin; build first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rows=()
for backing in green bright-green dark-green teal-green blue; do
    "$bin" sample -o "$tmp/$backing.png" --backing "$backing" --light uneven
    box=$("$bin" suggest "$tmp/$backing.png" 2>/dev/null | tail -n 1)
    # shellcheck disable=SC2086  # the box is several options
    "$bin" key "$tmp/$backing.png" -o "$tmp/$backing-hard.png" -q --set bcol=#808080 --opaque $box
    # shellcheck disable=SC2086
    "$bin" key "$tmp/$backing.png" -o "$tmp/$backing-soft.png" -q --set bcol=#808080 --opaque --refine $box
    rows+=(-i "$tmp/$backing-hard.png" -i "$tmp/$backing-soft.png")
done
graph=""
for k in 0 1 2 3 4; do
    graph+="[$((2 * k))]crop=200:100:690:190[h$k];[$((2 * k + 1))]crop=200:100:690:190[s$k];[h$k][s$k]hstack[r$k];"
done
graph+="[r0][r1][r2][r3][r4]vstack=inputs=5,scale=800:1000:flags=neighbor"
ffmpeg -loglevel error -y "${rows[@]}" -filter_complex "$graph" -frames:v 1 "$here/docs/refine-hair.png"
echo "wrote $here/docs/refine-hair.png"
