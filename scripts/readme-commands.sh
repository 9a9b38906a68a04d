#!/usr/bin/env bash
# The command lines of the README's tour, in its order and exactly as the
# README shows them, after its Quick start (scripts/demo.sh or
# scripts/test.sh, which build the programs into build/). It works in
# ~/chromasieve-tour. The test readme.commands (cli/tests/readme.sh) checks
# that every command block of the README is here and runs this script on
# the build: change the two together.
set -euo pipefail
cd "$(dirname "$0")/.."
tune=
trap '[ -z "$tune" ] || kill "$tune" 2>/dev/null' EXIT

export PATH=$PWD/build/cli:$PATH FREI0R_PATH=$PWD/build/frei0r src=$PWD
mkdir -p ~/chromasieve-tour && cd ~/chromasieve-tour

# A still
chromasieve sample -o shot.png
chromasieve key shot.png -o keyed.png --set bleed=spill --set tgfact=0.6 --set edgeblur=1
chromasieve key shot.png -o comp.png --set check=checker --set bleed=spill --set tgfact=0.6 --quiet

# A sequence
chromasieve sample -o shot.%04d.png --frames 1-24 --size 960x540
chromasieve key shot.%04d.png -o keyed.%04d.png --frames 1-24 --set bleed=spill --set tgfact=0.6 --quiet

# A clip
chromasieve sample -o shot.mov --frames 1-48 --size 960x540
chromasieve key shot.mov -o keyed.mov --set bleed=spill+ --set tgfact=0.5 --quiet

# A raw pipe through ffmpeg
ffmpeg -loglevel error -i shot.%04d.png -f rawvideo -pix_fmt rgba - |
  chromasieve key - --raw 960x540 -o - --quiet --set check=checker --set bleed=spill+ --set tgfact=0.5 |
  ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgba -s 960x540 -r 25 -i - \
    -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le keyed.mov

# A key box from the shot
chromasieve suggest shot.png
chromasieve key shot.png -o suggested.png $(chromasieve suggest shot.png) --quiet
chromasieve key shot.%04d.png -o auto.%04d.png --frames 1-24 --auto --quiet

# The panel serves until Ctrl-C: here it runs until it prints its URL, and
# is then stopped as Ctrl-C would.
chromasieve tune shot.png > tune.out &
tune=$!
for _ in $(seq 300); do
  grep -q 'open http' tune.out && break
  kill -0 "$tune" 2>/dev/null || break
  sleep 0.1
done
cat tune.out
grep -q 'open http' tune.out
kill -INT "$tune"
wait "$tune"
tune=

# frei0r in ffmpeg
ffmpeg -loglevel error -y -i shot.%04d.png \
  -vf "frei0r=filter_name=chromasieve:filter_params=on|n|0.1|0.9|0.5|0.44|composite|checker|0/0/0|y|0.06|0|0|spill|0.6|0.5|0.5|0.5" \
  -c:v ffv1 frei0r.mkv

# A render farm
parallel --will-cite -q chromasieve key shot.%04d.png -o chunk.%04d.png --jobs 1 --quiet --frames {} ::: 1-12 13-24

# A one-node Slurm cluster of this machine's own (as root)
eval "$(bash $src/scripts/slurm/local-cluster.sh start)" && bash $src/scripts/slurm/submit.sh --wait --frames 1-24 --chunk 6 --cpus-per-task=1 -- shot.%04d.png -o farm.%04d.png --quiet; bash $src/scripts/slurm/local-cluster.sh stop
