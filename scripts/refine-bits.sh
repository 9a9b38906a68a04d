#!/usr/bin/env bash
# Checks that two builds of the command refine identically: both key the
# same set of shots with --refine, --refine=soft and --auto (the sample
# generator's 15 backings and lights, bytes and floats, with and without a
# background, several radius, eps and reach values, the soft matte's grain
# measured and given, with and without a plate, frames of odd sizes, a
# partial hard alpha from edge softening) and every output file must be the
# same byte for byte.
#   bash scripts/refine-bits.sh REF-BUILD-DIR NEW-BUILD-DIR [--quick]
# --quick leaves out the 960x540 shots of every backing and light.
# Prints one line per case that differs and ends with a count; status 1 when
# any differs. Runs on the CPUs it is given (e.g. under taskset).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: refine-bits.sh REF-BUILD-DIR NEW-BUILD-DIR [--quick]" >&2; exit 2; }
ref="$(cd "$1" && pwd)/cli/chromasieve"
new="$(cd "$2" && pwd)/cli/chromasieve"
quick=${3:-}
for b in "$ref" "$new"; do
    [ -x "$b" ] || { echo "refine-bits.sh: no $b; build first" >&2; exit 2; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/in" "$tmp/ref" "$tmp/new"

# the inputs, made once by the reference build
shot() { # NAME SIZE EXT [sample options]
    local name=$1 size=$2 ext=$3
    shift 3
    "$ref" sample -o "$tmp/in/$name.$ext" --size "$size" "$@"
}
shot g1080 1920x1080 png
shot g1080 1920x1080 exr
shot b1080 1920x1080 png --backing blue --light shadow
shot b1080 1920x1080 exr --backing blue --light shadow
shot g540 960x540 png
shot g540 960x540 exr
shot bg540 960x540 png --backing teal-green --light even
shot bg540 960x540 exr --backing teal-green --light even
shot odd 1001x37 png
shot odd 1001x37 exr
shot tiny 7x5 png
shot tiny 7x5 exr
shot col 3x600 png
if [ "$quick" != --quick ]; then
    for backing in green bright-green dark-green teal-green blue; do
        for light in uneven even shadow; do
            shot "s-$backing-$light" 960x540 png --backing "$backing" --light "$light"
            shot "s-$backing-$light" 960x540 exr --backing "$backing" --light "$light"
        done
    done
fi

cases=()
add() { cases+=("$*"); } # NAME INPUT OUTPUT-EXT options...
for ext in png exr; do
    add "g1080-default-$ext" "g1080.$ext" "$ext" --refine
    add "g1080-r1-$ext" "g1080.$ext" "$ext" --refine=radius=1
    add "g1080-r8-$ext" "g1080.$ext" "$ext" --refine=radius=8
    add "g1080-reach64-$ext" "g1080.$ext" "$ext" --refine=reach=64
    add "g1080-bg-$ext" "g1080.$ext" "$ext" --background "b1080.$ext" --keep-alpha --refine
    add "g1080-bg-r8-reach64-$ext" "g1080.$ext" "$ext" --background "b1080.$ext" --keep-alpha --refine=radius=8,reach=64
    add "b1080-blue-$ext" "b1080.$ext" "$ext" --set uclip=0.56 --set vclip=0.5 --refine
    add "g540-eps-$ext" "g540.$ext" "$ext" --refine=eps=0.1
    add "g540-epssmall-$ext" "g540.$ext" "$ext" --refine=eps=1e-7,radius=3,reach=5
    add "g540-r64-$ext" "g540.$ext" "$ext" --refine=radius=64,reach=1
    add "g540-r1-reach1-$ext" "g540.$ext" "$ext" --refine=radius=1,reach=1
    add "g540-edgeblur-$ext" "g540.$ext" "$ext" --set edgeblur=on --set eblur=2 --set erad=3 --refine
    add "g540-spill-$ext" "g540.$ext" "$ext" --set bleed=spill+ --set tgfact=0.5 --refine=radius=4,reach=12
    add "g540-checker-$ext" "g540.$ext" "$ext" --set check=checker --keep-alpha --refine
    add "g540-bg-$ext" "g540.$ext" "$ext" --background "bg540.$ext" --keep-alpha --refine=radius=1,reach=64
    add "odd-$ext" "odd.$ext" "$ext" --refine
    add "odd-r8-reach64-$ext" "odd.$ext" "$ext" --refine=radius=8,reach=64
    add "odd-edgeblur-$ext" "odd.$ext" "$ext" --set edgeblur=on --refine=radius=1
    add "tiny-$ext" "tiny.$ext" "$ext" --set ymin=0.3 --refine
    add "tiny-r8-$ext" "tiny.$ext" "$ext" --set ymin=0.3 --refine=radius=8,reach=64
    add "tiny-all-$ext" "tiny.$ext" "$ext" --refine
    # the soft matte: measured and given grain, over a background, with a
    # plate (any picture of the frame's size stands for one), and --auto
    add "g1080-soft-$ext" "g1080.$ext" "$ext" --refine=soft
    add "g1080-soft-grain-$ext" "g1080.$ext" "$ext" --refine=soft,grain=0.02
    add "g1080-auto-$ext" "g1080.$ext" "$ext" --auto
    add "g1080-soft-bg-$ext" "g1080.$ext" "$ext" --background "b1080.$ext" --keep-alpha --refine=soft
    add "g1080-soft-plate-$ext" "g1080.$ext" "$ext" --plate "b1080.$ext" --refine=soft
    add "g1080-soft-plate-bg-$ext" "g1080.$ext" "$ext" --plate "b1080.$ext" --background "b1080.$ext" --refine=soft
    add "b1080-auto-$ext" "b1080.$ext" "$ext" --auto
    add "g540-soft-edgeblur-$ext" "g540.$ext" "$ext" --set edgeblur=on --set eblur=2 --set erad=3 --refine=soft
    add "bg540-auto-$ext" "bg540.$ext" "$ext" --auto
    add "odd-soft-$ext" "odd.$ext" "$ext" --refine=soft
    add "odd-auto-$ext" "odd.$ext" "$ext" --auto
    add "tiny-soft-$ext" "tiny.$ext" "$ext" --set ymin=0.3 --refine=soft
done
add "col-png" col.png png --refine=radius=2,reach=3
add "col-soft-png" col.png png --refine=soft
add "col-soft-float" col.png exr --float --refine=soft
add "col-float" col.png exr --float --refine
add "g1080-linear-exr" g1080.exr exr --colorspace linear --refine
if [ "$quick" != --quick ]; then
    for backing in green bright-green dark-green teal-green blue; do
        for light in uneven even shadow; do
            s="s-$backing-$light"
            box=$("$ref" suggest "$tmp/in/$s.png" 2>/dev/null | tail -n 1)
            # shellcheck disable=SC2086  # the box is several options
            add "$s-png" "$s.png" png $box --refine
            # shellcheck disable=SC2086
            add "$s-exr" "$s.exr" exr $box --refine
            add "$s-auto-png" "$s.png" png --auto
            add "$s-auto-exr" "$s.exr" exr --auto
        done
    done
fi

run() { # BIN DIR NAME INPUT EXT options...
    local bin=$1 dir=$2 name=$3 input=$4 ext=$5
    shift 5
    # --auto says what it found on every run: left out of the report
    (cd "$tmp/in" && "$bin" key "$input" -o "$dir/$name.$ext" -q "$@" 2>"$tmp/err") \
        || { cat "$tmp/err" >&2; echo "refine-bits.sh: $name failed with $bin" >&2; return 1; }
    grep -v '^chromasieve: --auto found ' "$tmp/err" >&2 || true
}
# an EXR header carries the time it was written (capDate): blanked before
# the comparison, every other byte counts
undated() { perl -0777 -pe 's/(capDate\0string\0.{4})\d{4}:\d\d:\d\d \d\d:\d\d:\d\d/${1}0000:00:00 00:00:00/s' "$1"; }
differ=0
for c in "${cases[@]}"; do
    # shellcheck disable=SC2086  # a case is its words
    set -- $c
    run "$ref" "$tmp/ref" "$@"
    run "$new" "$tmp/new" "$@"
    if ! cmp -s <(undated "$tmp/ref/$1.$3") <(undated "$tmp/new/$1.$3"); then
        echo "differs: $1"
        differ=$((differ + 1))
    fi
done
echo "refine-bits.sh: ${#cases[@]} cases, $differ differ"
[ "$differ" -eq 0 ]
