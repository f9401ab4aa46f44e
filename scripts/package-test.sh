#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh deb made: its contents and
# fields, lintian (no error), then an install into a throwaway root (dpkg --root,
# maintainer scripts run with DPKG_ROOT) and a purge that leaves nothing.
#   bash scripts/package-test.sh build/package/veltvpn_<version>_amd64.deb
set -uo pipefail
deb=$(realpath "$1")
failures=0
check() {
  if "${@:2}" >/dev/null 2>&1; then echo "   ok   $1"; else echo "   FAIL $1"; failures=$((failures + 1)); fi
}
equals_text() { [[ $1 == "$2" ]]; }
has_line() { grep -qxF -- "$2" <<<"$1"; }

contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
for entry in "-rwxr-xr-x root/root ./usr/sbin/veltvpn" "-rwxr-xr-x root/root ./usr/bin/veltvpnctl" \
  "-rwxr-xr-x root/root ./usr/libexec/veltvpn/veltvpn-wireguard" \
  "-rw-r--r-- root/root ./lib/systemd/system/veltvpn.service" \
  "-rw-r--r-- root/root ./usr/share/doc/veltvpn/copyright"; do
  check "holds ${entry##* } (${entry%% *})" has_line "$contents" "$entry"
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in wireguard-tools nftables libcurl4 libnftables1; do
  check "depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done
check "wireguard-go only recommended" equals_text "$(dpkg-deb -f "$deb" Recommends)" "wireguard-go"
check "the unit in the package is the repository's" cmp <(dpkg-deb --fsys-tarfile "$deb" |
  tar -xO ./lib/systemd/system/veltvpn.service) "$(dirname "$0")/../packaging/linux/veltvpn.service"
lintian_out=$(lintian "$deb" 2>/dev/null)
echo "$lintian_out" | sed 's/^/        lintian: /'
check "lintian reports no error" bash -c "! grep -q '^E:' <<<\"\$1\"" _ "$lintian_out"

# The throwaway root: a dpkg database and the group files groupadd edits.
root=$(mktemp -d /tmp/veltvpn-deb-root.XXXXXX)
mkdir -p "$root"/var/lib/dpkg/{info,updates} "$root/etc" "$root/usr/bin"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*::\n' >"$root/etc/gshadow"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
check "installs into a throwaway root" dpkg_root --install "$deb"
check "the daemon is installed" test -x "$root/usr/sbin/veltvpn"
check "the group veltvpn exists" grep -q '^veltvpn:x:[0-9]*:$' "$root/etc/group"
check "the group is a system group" awk -F: '$1 == "veltvpn" {exit !($3 < 1000)}' "$root/etc/group"
check "the unit is enabled" test -L "$root/etc/systemd/system/multi-user.target.wants/veltvpn.service"
check "a reinstall keeps one group" bash -c "dpkg --root='$root' --force-script-chrootless \
  --force-depends --log=/dev/null --install '$deb' && [[ \$(grep -c '^veltvpn:' '$root/etc/group') == 1 ]]"
mkdir -p "$root/var/lib/veltvpn/wg" "$root/var/log/orchid5-vpn" "$root/etc/veltvpn"
echo secret >"$root/var/lib/veltvpn/wg/veltvpn.conf"
check "removal keeps the data" bash -c "dpkg --root='$root' --force-script-chrootless \
  --force-depends --log=/dev/null --remove veltvpn && test -f '$root/var/lib/veltvpn/wg/veltvpn.conf'"
check "removal takes the programs" test ! -e "$root/usr/sbin/veltvpn"
check "purge removes the data, log and key folders" bash -c "dpkg --root='$root' \
  --force-script-chrootless --force-depends --log=/dev/null --purge veltvpn &&
  test ! -e '$root/var/lib/veltvpn' -a ! -e '$root/var/log/orchid5-vpn' -a ! -e '$root/etc/veltvpn'"
check "purge leaves no unit link" test ! -e "$root/etc/systemd/system/multi-user.target.wants/veltvpn.service"
rm -rf "$root"
echo "package-test: $((failures == 0 ? 1 : 0)) passed, $((failures > 0 ? 1 : 0)) failed"
((failures == 0))
