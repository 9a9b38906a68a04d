#!/usr/bin/env bash
# Runs the frei0r plug-ins inside a real host, for every parameter set of
# cases.txt, and compares each frame byte for byte with what
# `chromasieve key - --raw WxH -o -` makes of the same clip with the same
# settings (with --background for the mixer); then lays the filter's soft
# edge over grey in the host and looks for a dark ring round the subject.
#
# usage: real_hosts.sh ffmpeg|melt|gst CHROMASIEVE_COMMAND FREI0R_DIR CASES_FILE [FREI0R_GUIDE]
#
# In ffmpeg each case runs twice: with the positional values written here
# from the frei0r values, and with those `chromasieve info --frei0r` prints
# for the command's values. The worked ffmpeg lines of FREI0R_GUIDE
# (docs/frei0r.md: a comment `# chromasieve info --frei0r SETTINGS` above
# a line with filter_params=VALUES) must hold what the command prints for
# SETTINGS, and VALUES in ffmpeg must give `key`'s frames.
#
# The clip is made by ffmpeg: a test pattern with soft edges moving over a
# green backing, and a second moving pattern as the mixer's background.
# ffmpeg writes the keyed video to standard output, so any console line of
# the plug-in there would show as a difference (the talk case asks for
# all of them). ffmpeg takes filters only; melt and GStreamer run the
# mixer too. Exit 77 (skipped) for a sanitizer build, whose plug-ins only
# a host built with the sanitizer can load.
set -euo pipefail
host=$1
cs=$(realpath "$2") dir=$(realpath "$3") cases=$(realpath "$4") guide=${5:+$(realpath "$5")}
W=160 H=120 N=5

undefined=$(nm -D --undefined-only "$dir/chromasieve.so")
if grep -q __asan <<<"$undefined"; then
  echo "real_hosts: skipped: $dir/chromasieve.so is built with the sanitizer; real hosts cannot load it"
  exit 77
fi
case $host in
  ffmpeg) need=(ffmpeg) ;;
  melt) need=(melt ffmpeg) ;;
  gst) need=(gst-launch-1.0 ffmpeg) ;;
  *) echo "real_hosts: unknown host '$host' (ffmpeg, melt or gst)" >&2; exit 2 ;;
esac
for p in "${need[@]}"; do
  command -v "$p" >/dev/null || { echo "real_hosts: $p not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export FREI0R_PATH=$dir
# a registry of its own: GStreamer caches what it found in plug-in folders
export GST_REGISTRY=$work/gst-registry.bin

# ---- the clip
ffmpeg -v error -nostdin -f lavfi -i "color=c=0x2a9a48:s=${W}x$H:r=25:d=0.2[g];testsrc2=s=64x48:r=25:d=0.2,gblur=sigma=1.5[s];[g][s]overlay=x='20+t*150':y='30+t*60'" \
  -f rawvideo -pix_fmt rgba fg.raw
ffmpeg -v error -nostdin -f lavfi -i "testsrc2=s=${W}x$H:r=25:d=0.2" -f rawvideo -pix_fmt rgba bg.raw
ffmpeg -v error -nostdin -f rawvideo -pix_fmt rgba -s "${W}x$H" -r 25 -i bg.raw -start_number 1 bg.%04d.png
if [ "$host" = melt ]; then
  # lossless and RGB: melt hands the plug-in the clip's own bytes
  for c in fg bg; do ffmpeg -v error -nostdin -f rawvideo -pix_fmt rgba -s "${W}x$H" -r 25 -i $c.raw -c:v ffv1 $c.mkv; done
  # without a profile melt rescales everything to 720x576
  printf '%s\n' description=test width=$W height=$H frame_rate_num=25 frame_rate_den=1 progressive=1 \
    sample_aspect_num=1 sample_aspect_den=1 display_aspect_num=$W display_aspect_den=$H colorspace=709 >profile
fi

# ---- parameters: every one, in the plug-in's order, as each host writes them
names=(doit dv411 ymin ymax uclip vclip showchannel check bcol edgeblur eblur erad talk bleed tgfact yadj uadj vadj)
declare -A base=([doit]=on [dv411]=0 [ymin]=0.1 [ymax]=0.9 [uclip]=0.5 [vclip]=0.5 [showchannel]=composite
  [check]=color [bcol]=0/0/0 [edgeblur]=0 [eblur]=0.06 [erad]=0 [talk]=0 [bleed]=off [tgfact]=0
  [yadj]=0.5 [uadj]=0.5 [vadj]=0.5)
declare -A val
is_bool() { [ "$1" = dv411 ] || [ "$1" = edgeblur ]; }

# sets val from the defaults (the mixer: second input behind) and a case's values
load() {
  local mixer=$1 kv
  val=()
  for n in "${names[@]}"; do val[$n]=${base[$n]}; done
  [ "$mixer" = 1 ] && val[check]=second
  for kv in $2; do val[${kv%%=*}]=${kv#*=}; done
}
hexcolour() { awk -F/ '{ printf "#%02x%02x%02x", $1 * 255 + 0.5, $2 * 255 + 0.5, $3 * 255 + 0.5 }' <<<"$1"; }

ffmpeg_params() {
  local n out=()
  for n in "${names[@]}"; do
    if is_bool "$n"; then out+=("$([ "${val[$n]}" = 1 ] && echo y || echo n)"); else out+=("${val[$n]}"); fi
  done
  local IFS='|'
  echo "${out[*]}"
}
melt_params() {
  local n
  for n in "${names[@]}"; do
    if [ "$n" = bcol ]; then echo "bcol=$(hexcolour "${val[$n]}")"; else echo "$n=${val[$n]}"; fi
  done
}
gst_params() {
  local n r g b
  for n in "${names[@]}"; do
    if [ "$n" = bcol ]; then
      IFS=/ read -r r g b <<<"${val[$n]}"
      echo "bcol-r=$r" "bcol-g=$g" "bcol-b=$b"
    elif is_bool "$n"; then
      echo "$n=$([ "${val[$n]}" = 1 ] && echo true || echo false)"
    else
      echo "$n=${val[$n]}"
    fi
  done
}

# melt 7.12 now and then writes nothing, or hangs, when many run at once
# on a busy machine, with any transition or none (checked with frei0r's
# own plug-ins too): such a run, and only such a run, is tried again.
# A frame that differs is never retried.
melt_run() {
  local out=$1 try rc
  shift
  for try in 1 2 3; do
    rc=0
    rm -f "$out"
    timeout 30 melt -quiet -profile profile "$@" -consumer "avformat:$out" f=rawvideo pix_fmt=rgba </dev/null || rc=$?
    if [ "$rc" = 0 ] && [ -s "$out" ]; then return 0; fi
    [ "$rc" = 0 ] || [ "$rc" = 124 ] || return "$rc"
    echo "real_hosts: melt wrote nothing (exit status $rc); trying again" >&2
    echo "real_hosts: melt wrote nothing (exit status $rc), attempt $try" >>"$work/melt-retries"
  done
  return 1
}

rawparse="rawvideoparse width=$W height=$H format=rgba framerate=25/1"
# ffmpeg's frames of the clip with filter_params $2, into $1
ffmpeg_filter() {
  timeout 60 ffmpeg -v error -nostdin -f rawvideo -pix_fmt rgba -s "${W}x$H" -r 25 -i fg.raw \
    -vf "frei0r=filter_name=chromasieve:filter_params=$2" -f rawvideo -pix_fmt rgba - >"$1"
}
# the host's frames of the case loaded into val, into $1
run_filter() {
  case $host in
    ffmpeg)
      ffmpeg_filter "$1" "$(ffmpeg_params)" ;;
    melt)
      mapfile -t p < <(melt_params)
      melt_run "$1" fg.mkv -filter frei0r.chromasieve "${p[@]}" ;;
    gst)
      timeout 60 gst-launch-1.0 -q filesrc location=fg.raw ! $rawparse ! \
        frei0r-filter-chromasieve $(gst_params) ! filesink location="$1" ;;
  esac
}
run_mixer() {
  case $host in
    melt)
      mapfile -t p < <(melt_params)
      # track 0 (the background) below, track 1 (the green-screen clip) above
      melt_run "$1" bg.mkv -track fg.mkv -transition frei0r.chromasieve_mix a_track=0 b_track=1 "${p[@]}" ;;
    gst)
      # sink_0 the background, sink_1 the green-screen clip
      timeout 60 gst-launch-1.0 -q frei0r-mixer-chromasieve-mix name=m $(gst_params) ! filesink location="$1" \
        filesrc location=bg.raw ! $rawparse ! m.sink_0 filesrc location=fg.raw ! $rawparse ! m.sink_1 ;;
  esac
}

failed=0
failure() {
  echo "real_hosts: $host $1: the host failed (exit status $2):"
  grep -v "LADSPA\|^$" host.err | tail -5
  failed=1
}
compare() {
  local what=$1 expected=$2 got=$3
  if cmp -s "$expected" "$got"; then
    echo "real_hosts: $host $what: $N frames identical"
  else
    echo "real_hosts: $host $what: DIFFERENT from chromasieve key ($(stat -c %s "$got") of $(stat -c %s "$expected") bytes; $(cmp "$expected" "$got" 2>&1 | head -1))"
    failed=1
  fi
}

while IFS='|' read -r name fvals cvals; do
  name=$(echo $name)
  [ -z "$name" ] || [ "${name:0:1}" = "#" ] && continue
  # the plug-in's own output, the key in the alpha also over a background,
  # as the frei0r filter hands it to the host
  sets=(--set talk=0 --keep-alpha)
  for kv in $cvals; do sets+=(--set "$kv"); done
  "$cs" key - --raw "${W}x$H" -o - --jobs 1 "${sets[@]}" <fg.raw >expected.raw 2>/dev/null

  load 0 "$fvals"
  run_filter got.raw 2>host.err || { failure "$name (filter)" $?; continue; }
  compare "$name (filter)" expected.raw got.raw
  if [ "$host" = ffmpeg ]; then
    info=()
    for kv in $cvals; do info+=(--set "$kv"); done
    params=$("$cs" info --frei0r "${info[@]}") || { failure "$name (info --frei0r)" $?; continue; }
    ffmpeg_filter got.raw "$params" 2>host.err || { failure "$name (info --frei0r: $params)" $?; continue; }
    compare "$name (info --frei0r: $params)" expected.raw got.raw
    continue
  fi

  "$cs" key - --raw "${W}x$H" -o - --jobs 1 --background bg.%04d.png --frames "1-$N" "${sets[@]}" \
    <fg.raw >expected.raw 2>/dev/null
  load 1 "$fvals"
  run_mixer got.raw 2>host.err || { failure "$name (mixer)" $?; continue; }
  compare "$name (mixer)" expected.raw got.raw
done <"$cases"
# ---- the guide's worked ffmpeg lines, against the table and the command
if [ "$host" = ffmpeg ] && [ -n "$guide" ]; then
  lines=0
  while IFS=$'\t' read -r settings written; do
    lines=$((lines + 1))
    read -ra info <<<"$settings"
    params=$("$cs" info --frei0r "${info[@]}") || { failure "guide: chromasieve info --frei0r $settings" $?; continue; }
    if [ "$params" != "$written" ]; then
      echo "real_hosts: ${guide##*/}: the line under '# chromasieve info --frei0r $settings' has $written; the command prints $params"
      failed=1
      continue
    fi
    "$cs" key - --raw "${W}x$H" -o - --jobs 1 --set talk=0 --keep-alpha "${info[@]}" <fg.raw >expected.raw 2>/dev/null
    ffmpeg_filter got.raw "$written" 2>host.err || { failure "guide: $settings" $?; continue; }
    compare "guide's line for $settings" expected.raw got.raw
  done < <(awk '
    /^ *# chromasieve info --frei0r / { settings = substr($0, index($0, "--frei0r ") + 9); want = 1; next }
    want && match($0, /filter_params=[^"[,]*/) { print settings "\t" substr($0, RSTART + 14, RLENGTH - 14); want = 0 }
  ' "$guide")
  if [ "$lines" -lt 3 ]; then
    echo "real_hosts: ${guide##*/}: $lines worked ffmpeg lines under a '# chromasieve info --frei0r' comment, not the three it shows"
    failed=1
  fi
fi

# ---- a soft edge over grey, laid by the host itself
# The filter keys the clip with edge softening over nothing and the host
# lays its frames over grey (ffmpeg's overlay, MLT's affine transition,
# GStreamer's compositor), as a user puts a keyed clip over a plate. The
# hosts' RGBA is straight colour: the result must be what the effect makes
# keyed over that grey itself, give or take the hosts' rounding. Colour
# laid over black twice would draw a dark ring round the subject.
load 0 "edgeblur=1 eblur=0.3 erad=0.5"
soft=(--set talk=0 --set edgeblur=1 --set eblur=3 --set erad=3)
"$cs" key - --raw "${W}x$H" -o - --jobs 1 "${soft[@]}" <fg.raw >soft.raw 2>/dev/null
"$cs" key - --raw "${W}x$H" -o - --jobs 1 "${soft[@]}" --set bcol=#808080ff <fg.raw >over-grey.raw 2>/dev/null
rc=0
case $host in
  ffmpeg)
    timeout 60 ffmpeg -v error -nostdin -f lavfi -i "color=c=0x808080:s=${W}x$H:r=25" \
      -f rawvideo -pix_fmt rgba -s "${W}x$H" -r 25 -i fg.raw -filter_complex \
      "[1:v]frei0r=filter_name=chromasieve:filter_params=$(ffmpeg_params)[k];[0:v][k]overlay=format=rgb:shortest=1" \
      -f rawvideo -pix_fmt rgba - >laid.raw 2>host.err || rc=$? ;;
  melt)
    mapfile -t p < <(melt_params)
    melt_run laid.raw color:0x808080ff out=$((N - 1)) -track fg.mkv -filter frei0r.chromasieve "${p[@]}" \
      -transition affine a_track=0 b_track=1 2>host.err || rc=$? ;;
  gst)
    timeout 60 gst-launch-1.0 -q compositor name=c background=black ! \
      "video/x-raw,format=RGBA,width=$W,height=$H" ! filesink location=laid.raw \
      videotestsrc pattern=solid-color foreground-color=0xff808080 num-buffers=$N ! \
      "video/x-raw,format=RGBA,width=$W,height=$H,framerate=25/1" ! c.sink_0 \
      filesrc location=fg.raw ! $rawparse ! frei0r-filter-chromasieve $(gst_params) ! c.sink_1 2>host.err || rc=$? ;;
esac
if [ "$rc" != 0 ]; then
  failure "soft edge over grey" "$rc"
else
  # edge pixels (alpha strictly between 0 and 255 in the command's own
  # output), those darker than both the key over grey and the grey, and
  # the largest difference of a channel from the key over grey
  read -r edge dark worst < <(python3 - soft.raw over-grey.raw laid.raw <<'PY'
import sys
soft, want, got = (open(f, "rb").read() for f in sys.argv[1:4])
if len(got) != len(want):
    print(0, 0, 255)
    sys.exit()
edge = dark = worst = 0
for i in range(0, len(want), 4):
    if soft[i + 3] in (0, 255):
        continue
    edge += 1
    worst = max(worst, *(abs(got[i + c] - want[i + c]) for c in range(3)))
    dark += any(got[i + c] + 2 < min(want[i + c], 0x80) for c in range(3))
print(edge, dark, worst)
PY
  )
  if [ "$edge" -gt 100 ] && [ "$dark" = 0 ] && [ "$worst" -le 2 ]; then
    echo "real_hosts: $host soft edge over grey: no dark ring ($edge edge pixels, at most $worst off the key over grey)"
  else
    echo "real_hosts: $host soft edge over grey: DARK RING: $dark of $edge edge pixels darker than the key over grey and the grey, up to $worst off"
    failed=1
  fi
fi

[ -f melt-retries ] && echo "real_hosts: melt runs that wrote nothing and were tried again: $(wc -l <melt-retries)"
exit $failed
