#!/usr/bin/env bash
# The Windows service under Wine, driven the way the GUI drives it. Runs inside
#   VV12_CP_PORT=8443 VV12_CP_ACCOUNT=EMAIL:PASSWORD \
#     scripts/wine-isolated-run.sh TEMPLATE_PREFIX TEST_CP scripts/wine-service-smoke.sh BUILD
# where BUILD is the mingw-smoke preset's build (its control plane is
# https://localhost:8443). Every wait is bounded; the first failure ends the run.
set -euo pipefail

build=$(realpath "$1")
email=${VV12_CP_ACCOUNT%%:*}
password=${VV12_CP_ACCOUNT#*:}
win_build="Z:${build//\//\\}"
service_exe="${win_build}\\apps\\veltvpn\\veltvpn.exe"

wine_run() { ${VV12_WINE} "$@"; }
ctl() { wine_run "${build}/apps/veltvpnctl/veltvpnctl.exe" "$@"; }

service_log() {
  find "${VV12_WINE_PREFIX}/drive_c" -name vpnservice.log -print -quit 2>/dev/null
}

fail() {
  echo "wine-service-smoke: FAILED: $*" >&2
  local log
  log=$(service_log)
  if [[ -n ${log} ]]; then
    echo "--- service log (last 40 lines)" >&2
    tail -n 40 "${log}" >&2
  fi
  exit 1
}

ok() { echo "wine-service-smoke: ok: $*"; }

# Polls the service's state as the SCM reports it until it reads $1, at most $2 s.
wait_service_state() {
  local want=$1 seconds=$2 state="" i
  for ((i = 0; i < seconds * 4; i++)); do
    state=$(wine_run sc query VELTVPN 2>/dev/null | grep -o 'STATE *: *[0-9]* *[A-Z_]*' || true)
    [[ ${state} == *"${want}" ]] && return 0
    sleep 0.25
  done
  fail "service state is '${state}', not ${want}, after ${seconds} s"
}

log_lines() { wc -l <"$(service_log)"; }

# Polls until the service log holds the text $2 past its first $1 lines, at most
# $3 s; prints the number of the line that holds it.
wait_log_after() {
  local skip=$1 text=$2 seconds=$3 log at i
  for ((i = 0; i < seconds * 4; i++)); do
    log=$(service_log)
    if [[ -n ${log} ]]; then
      at=$(tail -n +"$((skip + 1))" "${log}" | grep -nF -m1 -- "${text}" | cut -d: -f1 || true)
      if [[ -n ${at} ]]; then
        echo "$((skip + at))"
        return 0
      fi
    fi
    sleep 0.25
  done
  fail "the service log never showed '${text}' within ${seconds} s"
}

wine_run sc create VELTVPN binPath= "${service_exe}" >/dev/null || fail "sc create"
wine_run sc start VELTVPN >/dev/null || fail "sc start"
wait_service_state RUNNING 30
ok "registered with the SCM and RUNNING"

state=$(ctl call GetState) || fail "GetState: ${state}"
[[ ${state} == *'"state":"disconnected"'* ]] || fail "GetState: ${state}"
ok "GetState over the pipe: ${state}"

printf '%s\n' "${password}" | ctl login "${email}" || fail "login"
ok "login through WinHTTP"

status=$(ctl call "GET /ui/status") || fail "GET /ui/status: ${status}"
[[ ${status} == *'"auth_state":"AUTH_OK"'* ]] || fail "GET /ui/status is not signed in: ${status}"
ok "GET /ui/status: ${status}"

locations=$(ctl locations) || fail "locations: ${locations}"
[[ ${locations} == *test-1* ]] || fail "locations: ${locations}"
ok "locations: ${locations//$'\n'/ | }"

# A location chosen while disconnected: the whole bootstrap runs against the
# control plane through WinHTTP (device, key upload, profile, configuration file).
before=$(log_lines)
ctl select test-1 >/dev/null || fail "select"
at=$(wait_log_after "${before}" "EnsureWgKeyUploaded: ok" 60)
wait_log_after "${at}" "Bootstrap: wg conf created/updated." 30 >/dev/null
ok "select while disconnected: bootstrap over WinHTTP"

# A connect fails closed: Wine has no filter engine (FwpmEngineOpen0 gives 1764),
# so the block cannot go in and the service does not connect in the clear; it
# keeps trying, goes on serving, and the disconnect ends it.
before=$(log_lines)
ctl connect >/dev/null || fail "connect"
at=$(wait_log_after "${before}" "WFP: FwpmEngineOpen0 failed: 1764" 30)
wait_log_after "${at}" "WFP: the block for the wanted connection could not be applied" 30 >/dev/null
state=$(ctl call GetState) || fail "GetState after the refused connect: ${state}"
[[ ${state} == *'"state":"connecting"'* ]] || fail "not connecting without a block: ${state}"
if tail -n +"$((before + 1))" "$(service_log)" | grep -qF "Bootstrap: CP base URL"; then
  fail "the bootstrap ran without the block"
fi
ctl disconnect --wait disconnected --timeout 60 >/dev/null || fail "disconnect"
state=$(ctl call GetState) || fail "GetState after the disconnect: ${state}"
[[ ${state} == *'"state":"disconnected"'* ]] || fail "GetState after the disconnect: ${state}"
ok "connect without a filter engine: no bootstrap in the clear, still connecting; disconnect"
ok "no filter engine (1764) on the roll back; still serving: ${state}"

wine_run sc stop VELTVPN >/dev/null || fail "sc stop"
wait_service_state STOPPED 30
ok "stopped: STOPPED"

# Console mode: the worker alone, ended by Ctrl+C (SIGINT to the Wine process,
# which Wine turns into the console's Ctrl+C event). Its log may sit elsewhere:
# the service's ProgramData is not the one a user's process sees under Wine.
workers_started() {
  find "${VV12_WINE_PREFIX}/drive_c" -name vpnservice.log -exec cat {} + 2>/dev/null |
    grep -c "Worker thread started." || true
}
before=$(workers_started)
# A terminal of its own (script(1)), so that Wine gives the program a console and
# the Ctrl+C typed into it (the byte 0x03) reaches the program as the console's
# Ctrl+C event.
fifo="${VV12_WINE_PREFIX}/console.in"
mkfifo "${fifo}"
script -qfec "${VV12_WINE} ${build}/apps/veltvpn/veltvpn.exe --console" /dev/null \
  <"${fifo}" >"${VV12_WINE_PREFIX}/console.out" 2>&1 &
console_pid=$!
exec 7>"${fifo}"
for ((i = 0; i < 120; i++)); do
  (($(workers_started) > before)) && break
  sleep 0.25
done
(($(workers_started) > before)) || fail "--console: no worker started"
printf '\003' >&7
for ((i = 0; i < 80; i++)); do
  kill -0 "${console_pid}" 2>/dev/null || break
  sleep 0.25
done
if kill -0 "${console_pid}" 2>/dev/null; then
  kill -KILL "${console_pid}" 2>/dev/null || true
  fail "--console did not stop on Ctrl+C within 20 s"
fi
wait "${console_pid}" || true
exec 7>&-
console_lines() {
  find "${VV12_WINE_PREFIX}/drive_c" -name vpnservice.log -exec cat {} + 2>/dev/null |
    grep -c -e "$1" || true
}
(($(console_lines "Console Ctrl event: stopping.") == 1)) || fail "--console: no Ctrl+C event logged"
(($(console_lines "Console mode: exited.") == 1)) || fail "--console: no orderly exit logged"
ok "--console ran the worker and stopped on Ctrl+C"
