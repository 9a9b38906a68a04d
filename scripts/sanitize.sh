#!/usr/bin/env bash
# Builds the plug-in, the stand-in host, the programs and every test with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan, then runs
# ctest on it. Any finding aborts the test that hit it, so ctest fails.
#
# The compiler is the one the plug-in ships with (g++), so the code under
# test is the code users get, AVX2 clones included. The plug-in is compiled
# with the sanitizers but linked without them: its sanitizer calls resolve
# in the test executable that loads it, and the library itself still needs
# nothing beyond the C and C++ standard libraries.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${ASAN_BUILD_DIR:-build-asan}
checks="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
# static runtimes: they live in the executable, not in the plug-in
runtimes="-static-libasan -static-libubsan"
flags="$checks $runtimes -fno-omit-frame-pointer -g"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$checks $runtimes" \
  -DCHROMASIEVE_TEST_TIMEOUT=600
start=$SECONDS
cmake --build "$dir" -j "$(nproc)"
echo "sanitize: the build took $((SECONDS - start)) s" >&2
# The tests run with the fast (frame-pointer) unwinder for allocation
# stacks: it finds exactly what the full one finds, and the full one made
# every allocation several times dearer (the suite took four times as
# long). A failed test is run again with full stacks, so that a leak report
# shows where the block came from, also inside libraries built without
# frame pointers, and scripts/lsan.supp (what is not ours) can match it;
# the run fails either way.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Tests without a time limit of their own (the plug-in's) get one: the
# slowest (every float through the plug-in) takes under a minute here on
# two cores, so a hang fails the run instead of taking ctest's default 25
# minutes.
timeout=${ASAN_TEST_TIMEOUT:-900}
status=0
suite() {
  if ! ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout "$timeout" "$@"; then
    status=1
    echo "sanitize: the failed tests again, with full allocation stacks" >&2
    ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0 \
      ctest --test-dir "$dir" --output-on-failure --timeout "$timeout" --rerun-failed "$@" || true
  fi
}
# The tests that run the command (label "command": its own and the
# panel's; label "cluster": over ssh and Slurm, which pass these options on)
# run without LeakSanitizer: on a busy machine its end-of-run tracer
# crashes now and then ("Tracer caught signal 11") in command runs, first
# seen with EXR files, since also with PNG, and on two cores in every run
# of the four ssh chunks at once, which says nothing about our code. Every
# address and undefined-behaviour check stays on there, and valgrind
# (scripts/valgrind.sh) checks the command for leaks.
suite -LE 'command|cluster'
ASAN_OPTIONS=${ASAN_OPTIONS/detect_leaks=1/detect_leaks=0} suite -L 'command|cluster'
exit $status
