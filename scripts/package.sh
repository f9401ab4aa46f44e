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
  cmake --build "$build" -j "$jobs" --target veltvpn veltvpnctl veltvpn-wireguard \
    >"$build/build.log" 2>&1 || { tail -30 "$build/build.log" >&2; exit 1; }
  (cd "$build" && cpack -G DEB -B "$out" >/dev/null)
  rm -rf "$out/_CPack_Packages"
  ls "$out"/veltvpn_*_amd64.deb
}

# The mingw build's service and client, the seed naming the control plane's host
# (its routes go around the tunnel), in one MSI.
build_msi() {
  local build=$here/build/mingw stage=$here/build/package-msi
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j "$jobs" --target veltvpn veltvpnctl \
    >"$build/package-build.log" 2>&1 || { tail -30 "$build/package-build.log" >&2; exit 1; }
  mkdir -p "$stage"
  cp "$build/apps/veltvpn/veltvpn.exe" "$build/apps/veltvpnctl/veltvpnctl.exe" "$stage/"
  local url host
  url=$(sed -n 's/^VELTVPN_CP_BASE_URL:STRING=//p' "$build/CMakeCache.txt")
  host=${url#https://}
  host=${host%%[/:]*}
  printf '[domains]\r\n%s\r\n[ips]\r\n' "$host" >"$stage/runtime.seed"
  local version msi
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  msi=$out/veltvpn-${version}-x64.msi
  # wixl takes the sources relative to the .wxs file.
  cp "$here/packaging/windows/veltvpn.wxs" "$stage/"
  wixl -a x64 -D Version="$version" -D BinDir=. -D SeedFile=runtime.seed -o "$msi" \
    "$stage/veltvpn.wxs"
  echo "$msi"
}

case "${1:-}" in
  deb) build_deb ;;
  msi) build_msi ;;
  *) sed -n '2,5p' "$0" >&2; exit 2 ;;
esac
