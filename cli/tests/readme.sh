#!/usr/bin/env bash
# The README's commands as written: every command block of README.md but
# the Quick start's (which set up the machine and build: this runs on a
# build made already) must be in scripts/readme-commands.sh, and that
# script runs on the build given, in a home folder of its own, and leaves
# the files the README says; every program and shared object of the build
# that the tour ran is one scripts/demo.sh builds. Exit 77 (skipped) for a
# sanitizer build, whose frei0r plug-in ffmpeg cannot load.
#
# usage: readme.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(realpath "$1") build=$(realpath "$2")
script=$src/scripts/readme-commands.sh
fail() { echo "readme: $*" >&2; exit 1; }

undefined=$(nm -D --undefined-only "$build/frei0r/chromasieve.so")
if grep -q __asan <<<"$undefined"; then
  echo "readme: skipped: the build is made with the sanitizer; ffmpeg cannot load its frei0r plug-in"
  exit 77
fi

# ---- the README's blocks (lines indented by four spaces after a blank
# line), each found whole in the script
python3 - "$src/README.md" "$script" <<'PY' || exit 1
import sys
readme, script = (open(p).read() for p in sys.argv[1:3])
blocks, block, prev = [], [], ""
for line in readme.split("\n") + [""]:
    if line.startswith("    ") and (block or prev == ""):
        block.append(line[4:])
    elif block:
        blocks.append("\n".join(block))
        block = []
    prev = line
setup = {"bash scripts/demo.sh", "bash scripts/test.sh"}
missing = [b for b in blocks if b not in setup and b not in script]
for b in missing:
    print("readme: this block of README.md is not in scripts/readme-commands.sh:\n" + b, file=sys.stderr)
if len(blocks) < 10:
    print("readme: only %d command blocks found in README.md" % len(blocks), file=sys.stderr)
    sys.exit(1)
sys.exit(1 if missing else 0)
PY

# ---- the script on this build: a source folder whose build/ is the build
# and whose home is its own
work=$(mktemp -d)
# the tour's one-node cluster in a folder of this run's own, stopped
# however the run ends
export CHROMASIEVE_SLURM_DIR=$work/slurm
trap '[ ! -d "$work/slurm" ] || bash "$src/scripts/slurm/local-cluster.sh" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
mkdir -p "$work/src/scripts" "$work/home"
cp "$script" "$work/src/scripts/"
ln -s "$src/scripts/slurm" "$work/src/scripts/slurm"
ln -s "$build" "$work/src/build"
mkdir "$work/loader"
HOME=$work/home LD_DEBUG=files LD_DEBUG_OUTPUT=$work/loader/log bash "$work/src/scripts/readme-commands.sh" \
  >"$work/out.txt" 2>&1 || fail "scripts/readme-commands.sh failed: $(cat "$work/out.txt")"

tour=$work/home/chromasieve-tour
for f in keyed.png comp.png keyed.0024.png keyed.mov suggested.png auto.0024.png frei0r.mkv chunk.0001.png \
  chunk.0024.png farm.0001.png farm.0024.png; do
  [ -s "$tour/$f" ] || fail "the tour left no $f"
done
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$tour/keyed.mov")
[ "$frames" = 24 ] || fail "keyed.mov has $frames frames, not 24"
grep -q 'open http://127.0.0.1:' "$work/out.txt" || fail "tune printed no URL"

# ---- the Quick start builds what the tour ran: every program and shared
# object of the build that the loader started or opened is made by the
# targets scripts/demo.sh builds (scripts/test.sh builds everything)
# (a program found on the path, build/cli first, is logged by its bare name)
used=$(cat "$work"/loader/log.* | sed -n 's/.*\(file=\|initialize program: \)\([^ ]*\).*/\2/p' |
  while read -r f; do
    [[ $f == */* || ! -f $build/cli/$f || ! -x $build/cli/$f ]] || f=$build/cli/$f
    echo "$f"
  done | sed "s|^$work/src/build/|$build/|" | { grep "^$build/" || true; } | sed "s|^$build/||" | sort -u)
for f in cli/chromasieve cli/chromasieve-tune frei0r/chromasieve.so; do
  grep -qxF "$f" <<<"$used" || fail "the loader's log does not show the tour running $f"
done
targets=$(sed -n 's/^cmake --build build --target \(.*\)$/\1/p' "$src/scripts/demo.sh")
[ -n "$targets" ] || fail "scripts/demo.sh has no line 'cmake --build build --target ...'"
if [ -f "$build/build.ninja" ]; then
  made=$(ninja -C "$build" -t commands $targets | grep -o ' -o [^ ]*' | cut -c5-)
  for f in $used; do
    grep -qxF "$f" <<<"$made" || fail "the tour ran build/$f, which scripts/demo.sh does not build (targets: $targets)"
  done
else
  echo "readme: not a Ninja build: what scripts/demo.sh builds is not checked"
fi
echo "readme: every README command block ran, on programs the Quick start builds: $(tr '\n' ' ' <<<"$used")"
