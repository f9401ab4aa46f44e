#!/usr/bin/env bash
# Installs everything the build, the tests and the lab need on a fresh Debian 12.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libsodium-dev libcurl4-openssl-dev libcpp-httplib-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  nftables libnftables-dev nlohmann-json3-dev iproute2 iputils-ping wireguard-tools wireguard-go
  clang clang-format clang-tidy libclang-rt-14-dev valgrind
  wine wine64
  curl jq procps
  systemd-container lintian wixl dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
apt-get "${apt_opts[@]}" update -q
apt-get "${apt_opts[@]}" install -y -q --no-install-recommends "${missing[@]}"
