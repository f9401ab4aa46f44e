#!/usr/bin/env bash
# The Windows installer under Wine: msiexec /i registers the service as the
# installer sets it up and starts it, msiexec /x stops and removes it with its
# files. Runs inside
#   scripts/wine-isolated-run.sh TEMPLATE_PREFIX TEST_CP scripts/wine-msi-test.sh MSI
# Every wait is bounded; the closing line counts the checks.
set -uo pipefail

msi=$(realpath "$1")
win_msi="Z:${msi//\//\\}"
wine_run() { ${VV12_WINE} "$@"; }
passed=0
failed=0
check() {
  if "${@:2}" >/dev/null 2>&1; then
    echo "wine-msi-test: ok: $1"
    passed=$((passed + 1))
  else
    echo "wine-msi-test: FAILED: $1"
    failed=$((failed + 1))
  fi
}
service_state() { wine_run sc query VELTVPN 2>/dev/null | tr -d '\r' | sed -n 's/.*STATE *: *[0-9]* *//p'; }
wait_state() {  # wait_state STATE SECONDS
  local i
  for ((i = 0; i < $2 * 4; i++)); do
    [[ $(service_state) == "$1"* ]] && return 0
    sleep 0.25
  done
  return 1
}
service_key='HKLM\System\CurrentControlSet\Services\VELTVPN'
# One value of the service's registry key as reg.exe prints it ("REG_DWORD 0x2").
reg_value() {
  wine_run reg query "${service_key}" /v "$1" 2>/dev/null | tr -d '\r' |
    awk -v v="$1" '$1 == v {$1 = ""; sub(/^ +/, ""); print}'
}
program_dir="${VV12_WINE_PREFIX}/drive_c/Program Files/veltvpn"

check "msiexec /i" wine_run msiexec /i "${win_msi}" /qn
check "the service, veltvpnctl and the seed are installed" test -f "${program_dir}/veltvpn.exe" \
  -a -f "${program_dir}/veltvpnctl.exe" -a -f "${program_dir}/data/runtime.seed"
check "the service runs" wait_state RUNNING 60
check "it starts automatically" test "$(reg_value Start)" = "REG_DWORD 0x2"
check "it runs as LocalSystem" test "$(reg_value ObjectName)" = "REG_SZ LocalSystem"
check "its program path is quoted" bash -c \
  "[[ \$1 == 'REG_SZ \"C:\\Program Files\\veltvpn\\veltvpn.exe\"' ]]" _ "$(reg_value ImagePath)"
check "its own process" test "$(reg_value Type)" = "REG_DWORD 0x10"
check "with its description" bash -c "[[ \$1 == 'REG_SZ Connects the veltvpn client'* ]]" _ \
  "$(reg_value Description)"
# Failure actions, the service SID and the privilege list are set through
# ChangeServiceConfig2W levels that Wine's service manager takes without keeping
# or refuses; the registration names those it could not set.
win_exe='C:\Program Files\veltvpn\veltvpn.exe'
again=$(wine_run "${win_exe}" install 2>&1 | tr -d '\r')
echo "wine-msi-test: a second install by hand says: ${again}"
check "a second install by hand updates the registration" bash -c \
  "[[ \$1 == 'service VELTVPN installed: C:\Program Files\veltvpn\veltvpn.exe'* ]]" _ "${again}"
check "the service still runs after the update" wait_state RUNNING 10

check "msiexec /x" wine_run msiexec /x "${win_msi}" /qn
check "the service is gone" bash -c "! ${VV12_WINE} sc query VELTVPN >/dev/null 2>&1"
check "its files are gone" test ! -e "${program_dir}/veltvpn.exe"

echo "wine-msi-test: ${passed} passed, ${failed} failed"
((failed == 0))
