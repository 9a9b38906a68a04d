#!/usr/bin/env bash
# valgrind memcheck over the README's demo run and over the plug-in tests:
# any error (invalid read or write, use of an uninitialised value, bad
# free) or any leak (definite, indirect or possible) fails the run.
#
#   1. the demo: the chromasieve command writes the sample and keys it as
#      scripts/demo.sh does (composite over the checkerboard with spill and
#      edge softening, the matte, the keyed frame), and a raw stream in
#      one process, read and written by threads of its own beside the
#      frame calls; then a short sequence and a raw stream keyed by worker
#      processes (--jobs 2), each worker checked as well;
#   2. plugin_tests, all but the suite Exhaustive (every byte colour, every
#      float bit pattern: hours under valgrind; the normal and the
#      sanitizer builds run them);
#   3. frei0r_tests: the frei0r plug-ins driven through their entry points
#      (every case at every size, bad values, many instances on threads).
#
# Each run is stopped after VALGRIND_TIMEOUT seconds (default 600), so a
# new exhaustive test shows up as a failure here rather than a hung CI.
#
# Every process a run starts is followed (the command's workers, the
# programs a test starts), except the shells that popen starts (and what
# they run: nm and the like, not ours), so a worker's error or leak fails
# the run like the parent's.
#
# Logs go to <build>/valgrind/. scripts/valgrind.supp lists what is not
# ours and is suppressed. VALGRIND_BUILD_DIR picks the build (default
# build, the README's).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
dir=${VALGRIND_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" --target chromasieve_cli plugin_tests frei0r_tests
logs="$dir/valgrind"
rm -rf "$logs" && mkdir -p "$logs"

memcheck() {
  local name=$1 start=$SECONDS
  shift
  # one log per process: a death test forks a child
  if ! timeout "${VALGRIND_TIMEOUT:-600}" valgrind --error-exitcode=99 --leak-check=full \
      --trace-children=yes --trace-children-skip='/bin/sh,/usr/bin/sh,/bin/*sh,/usr/bin/*sh' \
      --child-silent-after-fork=yes \
      --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
      --suppressions=scripts/valgrind.supp --log-file="$logs/$name.%p.log" "$@" >"$logs/$name.out" 2>&1; then
    tail -n 30 "$logs/$name.out" "$logs/$name".*.log >&2
    echo "valgrind: $name FAILED or ran out of time (see $logs/$name.*.log)" >&2
    exit 1
  fi
  local processes errors reachable
  processes=$(ls "$logs/$name".*.log | wc -l)
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$logs/$name".*.log | awk '{ s += $1 } END { print s + 0 }')
  reachable=$(sed -n 's/.*still reachable: \(.*\)/\1/p' "$logs/$name".*.log | paste -sd';')
  # a worker's errors do not change its parent's exit status: every
  # process's summary counts
  if [ "$errors" -ne 0 ]; then
    grep -l 'ERROR SUMMARY: [1-9]' "$logs/$name".*.log | xargs tail -n 40 >&2
    echo "valgrind: $name: $errors errors in its processes (see $logs/$name.*.log)" >&2
    exit 1
  fi
  echo "valgrind: $name: $errors errors, no leaks in $processes process(es) ($((SECONDS - start)) s); still reachable at exit: ${reachable:-none}" >&2
}

cs="$dir/cli/chromasieve"
demo() {
  memcheck demo-sample "$cs" sample -o "$logs/sample.png" --size 1280x720
  memcheck demo-composite "$cs" key "$logs/sample.png" -o "$logs/composite.png" --opaque "${demo_keying[@]}"
  memcheck demo-matte "$cs" key "$logs/sample.png" -o "$logs/matte.png" --opaque "${demo_keying[@]}" --set showchannel=matte
  memcheck demo-keyed "$cs" key "$logs/sample.png" -o "$logs/keyed.png" --quiet "${demo_keying[@]}"
}
# the stream keyed by threads of one process and by two workers
streams() {
  head -c $((4 * 160 * 90 * 12)) /dev/urandom >"$logs/stream.raw"
  memcheck raw-stream "$cs" key - --raw 160x90 -o - --jobs 1 "${demo_keying[@]}" --set talk=1 <"$logs/stream.raw"
  memcheck workers-stream "$cs" key - --raw 160x90 -o - --jobs 2 --quiet "${demo_keying[@]}" <"$logs/stream.raw"
}
# workers: the parent hands frames to two processes of its own, started
# afresh, which read, key and write them
workers() {
  memcheck sample-sequence "$cs" sample -o "$logs/shot.%04d.png" --frames 1-4 --size 160x90
  memcheck workers-sequence "$cs" key "$logs/shot.%04d.png" -o "$logs/keyed.%04d.png" --frames 1-4 --jobs 2 \
    --quiet "${demo_keying[@]}"
  # the key found from the first frame, and the soft matte on each frame
  memcheck auto-sequence "$cs" key "$logs/shot.%04d.png" -o "$logs/auto.%04d.png" --frames 1-4 --jobs 1 --auto \
    --quiet
}
# all but the suite Exhaustive: the sweeps of every byte colour (2^24) and
# every float (2^32)
plugin() { memcheck plugin-tests "$dir/tests/plugin_tests" --gtest_filter='-Exhaustive.*'; }
# the frei0r plug-ins through the test host: every case at every size,
# bad values, many instances on many threads
frei0r() { memcheck frei0r-tests "$dir/frei0r/tests/frei0r_tests"; }

# valgrind runs the threads of a process one at a time: the groups above
# run side by side, one per CPU, the longest first; a failed one fails the
# run when the others have ended
lanes=$(nproc) failed=0 running=()
for group in demo plugin workers frei0r streams; do
  if [ ${#running[@]} -ge "$lanes" ]; then
    wait "${running[0]}" || failed=1
    running=("${running[@]:1}")
  fi
  "$group" &
  running+=($!)
done
for pid in "${running[@]}"; do wait "$pid" || failed=1; done
exit $failed
