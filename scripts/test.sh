#!/usr/bin/env bash
# Sets everything up and runs every test: Linux debug and sanitizer builds with
# all tests, then the Windows cross build and its tests under Wine.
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

# The Windows test programs under Wine, in the build's own prefix (build/mingw/wineprefix),
# whose wineserver the last test stops with `wineserver -k`. Wine-stand-in tests that need
# the control plane use the Linux-built veltvpn-test-cp of the default build above.
echo "== mingw: test under Wine"
ctest --preset mingw -j "${jobs}"
echo "== all tests passed, the Windows ones under Wine included"
