#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything from nothing and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Reliability: the whole suite under ASan + UBSan, each fuzzer for a bounded
# time, and valgrind over the demo run and the plug-in tests. Each step
# reports how long it took.
timed() {
  local start=$SECONDS
  "$@"
  echo "test.sh: $* took $((SECONDS - start)) s" >&2
}
timed bash scripts/sanitize.sh
timed bash scripts/fuzz.sh
timed bash scripts/valgrind.sh
