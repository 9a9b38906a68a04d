#!/usr/bin/env bash
# The main job: on a fresh Debian machine (as root) install what is
# missing, build, write the built-in green-screen sample, key it over the
# checkerboard with spill control and edge softening, and write the
# composite and the matte (display 2) as PNG files into out/. It builds
# every program the README then uses (the command, its modules, the panel,
# the frei0r plug-ins, the manual page: what `cmake --install` installs),
# not the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target chromasieve_programs

cs=build/cli/chromasieve
mkdir -p out
"$cs" sample -o out/sample.png --size 1280x720

echo "== composite over the checkerboard (display 0) =="
"$cs" key out/sample.png -o out/composite.png --opaque "${demo_keying[@]}"
echo
echo "== matte (display 2) =="
"$cs" key out/sample.png -o out/matte.png --opaque "${demo_keying[@]}" --set showchannel=matte
echo
"$cs" key out/sample.png -o out/keyed.png --quiet --keep-alpha "${demo_keying[@]}"

echo
echo "wrote:"
echo "  $PWD/out/sample.png      the green-screen sample (input)"
echo "  $PWD/out/composite.png   the keyed subject over the checkerboard"
echo "  $PWD/out/matte.png       the matte: white is kept, black is keyed out"
echo "  $PWD/out/keyed.png       the composite with the key in its alpha channel"
