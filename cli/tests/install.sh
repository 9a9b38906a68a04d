#!/usr/bin/env bash
# `cmake --install` to a fresh prefix, the prefix moved elsewhere, and the
# moved command run: `info`, the sample keyed (one still, and a sequence by
# two workers), and `tune` started on it until it serves. Every file the
# runs load from us (the plug-in, the modules) and the panel's program must
# come from the moved prefix, not from the build; the manual page and the
# frei0r plug-ins are installed too.
#
# usage: install.sh CMAKE BUILD_DIR
set -euo pipefail
cmake=$1 build=$(realpath "$2")

work=$(mktemp -d)
tune=
cleanup() {
  [ -n "$tune" ] && kill "$tune" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/first" >/dev/null
mkdir "$work/elsewhere"
mv "$work/first" "$work/elsewhere/prefix"
p=$work/elsewhere/prefix
cs=$p/bin/chromasieve

# ---- the files
[ -x "$cs" ] || fail "no bin/chromasieve"
[ -x "$p/lib/chromasieve/chromasieve-tune" ] || fail "no lib/chromasieve/chromasieve-tune"
for f in lib/chromasieve/chromasieve.so lib/frei0r-1/chromasieve.so lib/frei0r-1/chromasieve_mix.so share/man/man1/chromasieve.1; do
  [ -s "$p/$f" ] || fail "no $f"
done
# every module the build keeps beside the command
for m in "$build"/cli/chromasieve_*.so; do
  cmp "$m" "$p/lib/chromasieve/${m##*/}" || fail "module ${m##*/} not installed as built"
done
cmp "$build/sequence/chromasieve/chromasieve.so" "$p/lib/chromasieve/chromasieve.so" || fail "plug-in not installed as built"

# ---- the moved command, in a folder of its own, nothing pointing at the build
cd "$work"
unset CHROMASIEVE_PLUGIN
export LD_DEBUG=files LD_DEBUG_OUTPUT=$work/loader
"$cs" info >info.txt || fail "info failed"
grep -q '^ *[0-9]* *ymin ' info.txt || fail "info lists no ymin: $(head -3 info.txt)"
"$cs" sample -o shot.png --size 96x54
"$cs" key shot.png -o keyed.png --quiet
"$cs" sample -o shot.%04d.png --size 96x54 --frames 1-2
"$cs" key shot.%04d.png -o keyed.%04d.png --frames 1-2 --jobs 2 --quiet
for f in keyed.png keyed.0001.png keyed.0002.png; do [ -s "$f" ] || fail "no $f"; done

# the panel serves until stopped: started, asked where it runs from, stopped
"$cs" tune shot.png >tune.out 2>tune.err &
tune=$!
for _ in $(seq 300); do
  grep -q 'open http' tune.out && break
  kill -0 "$tune" 2>/dev/null || fail "tune ended: $(cat tune.err)"
  sleep 0.1
done
grep -q 'open http' tune.out || fail "tune printed no URL: $(cat tune.err)"
panel=$(readlink "/proc/$tune/exe")
[ "$panel" = "$p/lib/chromasieve/chromasieve-tune" ] || fail "tune runs $panel"
kill -INT "$tune"
wait "$tune" || fail "tune stopped with status $?: $(cat tune.err)"
tune=
unset LD_DEBUG LD_DEBUG_OUTPUT

# what the runs loaded of ours: from the prefix, never from the build
loaded=$(cat loader.* | { grep -o 'file=[^ ]*chromasieve[^ ]*' || true; } | sed 's/^file=//' | sort -u)
[ -n "$loaded" ] || fail "the loader's log names no file of ours"
for f in chromasieve.so chromasieve_images.so; do
  grep -qx "$p/lib/chromasieve/$f" <<<"$loaded" || fail "$f was not loaded from the prefix"
done
outside=$(grep -v "^$p/" <<<"$loaded" || true)
[ -z "$outside" ] || fail "loaded from outside the prefix: $outside"
echo "install: the moved prefix runs on its own files: $(tr '\n' ' ' <<<"$loaded")"
