#!/usr/bin/env bash
# Sets everything up and runs every test: Linux debug and sanitizer builds with
# all tests, then the Windows cross build.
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

echo "== mingw: cross build"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "${jobs}"
# == end-to-end: the real daemon in network namespaces, one lab per test (own lab build,
# lab name vvlabe; skips with a message where no namespace can be made).
echo "== e2e: lab tests"
LAB_JOBS="${jobs}" bash scripts/e2e.sh

echo "== all tests passed; Windows cross build complete"
