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

# The Windows service under Wine: registered with Wine's SCM, started, driven over
# its pipe by veltvpnctl (state, login through WinHTTP, status, locations, a connect
# that cannot finish, disconnect), stopped, then run with --console and ended by
# Ctrl+C. Its own build points the control plane at https://localhost:8443, served
# inside the run's network namespace by the Linux veltvpn-test-cp.
echo "== mingw-smoke: the service under Wine"
cmake --preset mingw-smoke >/dev/null
cmake --build --preset mingw-smoke -j "${jobs}"
VV12_CP_PORT=8443 VV12_CP_ACCOUNT=smoke@example.test:pw-smoke-1 \
  bash scripts/wine-isolated-run.sh build/mingw/wineprefix-isolated \
  build/default/testing/controlplane/veltvpn-test-cp scripts/wine-service-smoke.sh build/mingw-smoke

# == end-to-end: the real daemon in network namespaces, one lab per test (own lab build,
# lab name vvlabe; skips with a message where no namespace can be made).
echo "== e2e: lab tests"
LAB_JOBS="${jobs}" bash scripts/e2e.sh

echo "== all tests passed, the Windows ones and the service under Wine included"
