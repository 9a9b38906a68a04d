#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything from nothing and runs
# every test, then the reliability checks: the whole suite under ASan +
# UBSan, every fuzzer for a bounded time, and valgrind over the demo run
# and the plug-in tests. Each step uses every CPU there is and reports how
# long it took (docs/development.md has the figures of a 2-core machine).
set -euo pipefail
cd "$(dirname "$0")/.."
timed() {
  local start=$SECONDS
  "$@"
  echo "test.sh: $* took $((SECONDS - start)) s" >&2
}
timed bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
timed cmake --build build -j "$(nproc)"
# the plug-in's tests have no time limit of their own: the slowest takes
# seconds, so one that hangs fails the run after 5 minutes rather than
# ctest's default 25
timed ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300
timed bash scripts/sanitize.sh
timed bash scripts/fuzz.sh
timed bash scripts/valgrind.sh
