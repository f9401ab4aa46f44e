#!/usr/bin/env bash
# Sets everything up and runs every test: Linux debug, sanitizer and release
# builds with all tests, the threaded suites under ThreadSanitizer, bounded fuzz
# runs, the Windows cross build and its tests under Wine, then the lab's
# end-to-end tests.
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
# The namespace and real-daemon suites (*_linux) already ran in both builds above;
# here the optimised code runs the logic and simulation suites and the checks.
ctest --preset release -j "${jobs}" -LE '_linux$'

# The Debian package: built, inspected, linted, installed into a throwaway root and purged.
echo "== package: deb"
deb=$(PACKAGE_JOBS="${jobs}" bash scripts/package.sh deb)
bash scripts/package-test.sh "${deb}"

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

# Fuzzing: every target for a short bounded time (10 s each) (longer runs:
# bash scripts/fuzz.sh <seconds> [target...]). The corpora also replay in the
# default, asan and release test runs above.
echo "== fuzz: build and bounded runs"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${jobs}" --target fuzz_all
FUZZ_JOBS=$(( jobs < 2 ? 1 : 2 )) bash scripts/fuzz.sh 10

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

# The Windows installer: built with wixl, installed and removed with msiexec under Wine.
echo "== package: msi"
msi=$(PACKAGE_JOBS="${jobs}" bash scripts/package.sh msi)
bash scripts/wine-isolated-run.sh build/mingw/wineprefix-isolated \
  build/default/testing/controlplane/veltvpn-test-cp scripts/wine-msi-test.sh "${msi}"

# == end-to-end: the real daemon in network namespaces, one lab per test (own lab build,
# lab name vvlabe; skips with a message where no namespace can be made).
echo "== e2e: lab tests"
LAB_JOBS="${jobs}" bash scripts/e2e.sh

echo "== all tests passed, the Windows ones and the service under Wine included"
