#!/usr/bin/env bash
# Builds the installable packages:
#   bash scripts/package.sh deb   build/package/veltvpn_<version>_amd64.deb (release build, /usr)
#   bash scripts/package.sh msi   build/package/veltvpn-<version>-x64.msi (mingw build, wixl)
# Prints the path of the package it made.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$here/build/package
jobs=${PACKAGE_JOBS:-$(nproc)}
mkdir -p "$out"

build_deb() {
  local build=$here/build/package-deb
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELTVPN_BUILD_TESTS=OFF -DVELTVPN_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DVELTVPN_SYSTEMD_UNIT_DIR=/lib/systemd/system >/dev/null
  cmake --build "$build" -j "$jobs" --target veltvpn veltvpnctl veltvpn-wireguard >/dev/null
  (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
  ls "$out"/veltvpn_*_amd64.deb
}

case "${1:-}" in
  deb) build_deb ;;
  msi) build_msi ;;
  *) sed -n '2,5p' "$0" >&2; exit 2 ;;
esac
