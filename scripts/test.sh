#!/usr/bin/env bash
# Sets everything up and runs every test: Linux debug, sanitizer and release
# builds with all tests, the threaded suites under ThreadSanitizer, bounded fuzz
# runs, then the Windows cross build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in default asan; do
  echo "== ${preset}: configure and build"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done

# Release build and its tests, so an optimiser-only warning cannot break the
# release preset unseen; the X25519 constant-time check runs here under valgrind.
echo "== release: configure, build and test"
cmake --preset release >/dev/null
cmake --build --preset release -j "${jobs}"
ctest --preset release -j "${jobs}"

# ThreadSanitizer over the suites that start threads. A new threaded suite
# joins by adding its tests/ folder name to this pattern.
threaded_areas='logging|files|killswitch|killswitch_linux|controlplane|tunnel_linux|worker|worker_linux|ipc|ipc_linux|service_host|daemon_linux'
echo "== tsan: threaded suites (${threaded_areas})"
cmake --preset tsan >/dev/null
tsan_targets=()
for dir in tests/*/; do
  area=$(basename "${dir}")
  if [[ "${area}" =~ ^(${threaded_areas})$ ]]; then
    tsan_targets+=("${area}_tests")
  fi
done
cmake --build --preset tsan -j "${jobs}" --target "${tsan_targets[@]}"
ctest --preset tsan -j "${jobs}" -L "^(${threaded_areas})\$"

# Fuzzing: every target for a short bounded time (longer runs:
# bash scripts/fuzz.sh <seconds> [target...]). The corpora also replay in the
# default, asan and release test runs above.
echo "== fuzz: build and bounded runs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${jobs}" --target fuzz_all
FUZZ_JOBS=$(( jobs < 2 ? 1 : 2 )) bash scripts/fuzz.sh 20

echo "== mingw: cross build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "${jobs}"
echo "== all tests passed; Windows cross build complete"
