#!/usr/bin/env bash
# End-to-end tests: the real daemon in a lab of its own per test (scripts/lab.sh).
#
#   bash scripts/e2e.sh [--name LAB] [--build DIR] [--no-build] [TEST...]
#
# Tests: lab crash_halfway session leaks leaks_connecting access location handshake_timeout
#        cp_down crash kill9 kill9_down install_fail sigterm recovery named_failures
#        worker_recovery systemd (all by default).
# After each test the service log is scanned for secrets and the lab is taken down;
# nothing of it may be left. Skips (exit 0) only where no namespace can be made.
set -uo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
LAB=vvlabe
LAB_BUILD=""
build=1
tests=()
while (($#)); do
  case "$1" in
    --name) LAB=$2; shift ;;
    --build) LAB_BUILD=$2; shift ;;
    --no-build) build=0 ;;
    -*) sed -n '2,8p' "$0"; exit 2 ;;
    *) tests+=("$1") ;;
  esac
  shift
done
LAB_BUILD=${LAB_BUILD:-$REPO/build/lab-$LAB}
((${#tests[@]})) || tests=(lab crash_halfway session leaks leaks_connecting access location
  handshake_timeout cp_down crash kill9 kill9_down install_fail sigterm recovery named_failures
  worker_recovery systemd)
# shellcheck source=scripts/lab_session.sh
source "$REPO/scripts/lab_session.sh"
# shellcheck source=scripts/systemd_lab.sh
source "$REPO/scripts/systemd_lab.sh"

if [[ $(id -u) -ne 0 ]] || ! ip netns add "$LAB-probe0" 2>/dev/null; then
  echo "e2e: SKIPPED: network namespaces cannot be made here (needs root and CAP_SYS_ADMIN)"
  exit 0
fi
ip netns del "$LAB-probe0"

if ((build)); then
  echo "== e2e: lab build in $LAB_BUILD"
  lab build >/tmp/vvlab-e2e-build.log 2>&1 || { tail -30 /tmp/vvlab-e2e-build.log; exit 1; }
  rm -f /tmp/vvlab-e2e-build.log
fi

PASSWORD="E2e-$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"
EMAIL="e2e@example.test"
case_failures=0

# Namespaces, state, sockets and processes of the lab that still exist.
lab_leftovers() {
  (
    ip netns list | grep "^$LAB-"
    ls -d "/run/vvlab/$LAB" "/etc/netns/$LAB-"* /run/wireguard/"$LAB"*.sock 2>/dev/null
    pgrep -a -f "wireguard-go $LAB|/run/vvlab/$LAB/|$LAB_BUILD/" | grep -v pgrep
  ) | tr '\n' ' '
}

check() {  # check DESCRIPTION COMMAND...: one assertion
  if "${@:2}" >/dev/null; then
    echo "   ok   $1"
  else
    echo "   FAIL $1"
    case_failures=$((case_failures + 1))
  fi
}
equals() { [[ $1 == "$2" ]] || { echo "        expected '$2', got '$1'" >&2; return 1; }; }
empty() { [[ -z $1 ]] || { echo "$1" | sed 's/^/        /' >&2; return 1; }; }

# A signed-in daemon with a chosen location, ready to connect.
signed_in() {
  lab admin POST /_admin/accounts "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" >/dev/null &&
    lab daemon start >/dev/null &&
    printf '%s\n' "$PASSWORD" | ctl login "$EMAIL" >/dev/null &&
    ctl select "${1:-lab-ams}" >/dev/null
}
connected() { signed_in "$@" && ctl connect --wait connected --timeout 90 >/dev/null; }
through_server() {  # which server answers through the tunnel (1001: lab-ams, 1002: lab-osl)
  in_lab cli curl -s --max-time 5 -o /dev/null -w '%{size_download}' http://10.77.100.1:8080/
}
log_count() {  # grep -c prints 0 itself when nothing matches; nothing when no log
  local n
  n=$(grep -c -- "$1" "$(service_log)" 2>/dev/null)
  echo "${n:-0}"
}
wait_log_count() {  # wait_log_count TEXT N SECONDS: until the service log has N lines with TEXT
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    (($(log_count "$1") >= $2)) && return 0
    sleep 0.1
  done
  return 1
}

# The dense probe: from the moment it starts, the client sends every kind of leak
# (TCP, UDP to ports 9, 53 and 51820, ICMP echo; IPv4 and IPv6) to the LAN probe
# every 100 ms, and every change of GetState's state is written down ("down" while
# the service does not answer). Both stop by themselves after 300 s at most.
dense_start() {
  lab probe reset
  DENSE_OUT=$(lab_state)/dense.out
  DENSE_STATES=$(lab_state)/dense.states
  : >"$DENSE_STATES"
  # Not through in_lab: $! must be the sender itself (ip netns exec execs it).
  ip netns exec "$LAB-cli" "$LAB_BUILD/testing/lab/veltvpn-lab-tool" leak 10.77.1.3 fd77:1::3 \
    100 300 >"$DENSE_OUT" 2>&1 &
  DENSE_PID=$!
  (
    last="" i=0
    while ((i++ < 6000)); do
      s=$(state_field state)
      s=${s:-down}
      [[ $s == "$last" ]] || echo "$s" >>"$DENSE_STATES"
      last=$s
      sleep 0.05
    done
  ) &
  DENSE_STATES_PID=$!
  local i
  for ((i = 0; i < 50; i++)); do
    grep -q "^leak on" "$DENSE_OUT" 2>/dev/null && break
    sleep 0.02
  done
  DENSE_T0=$(date +%s%N)
}
# Waits up to $2 seconds until the recorder wrote down the state $1 as the latest:
# the test goes on only once the sequence holds what it waited for.
dense_wait() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    [[ $(tail -n 1 "$DENSE_STATES" 2>/dev/null) == "$1" ]] && { echo "$1"; return 0; }
    sleep 0.05
  done
  tail -n 1 "$DENSE_STATES" 2>/dev/null
  return 1
}

# Stops the sender, disconnects (from then on the network is open again), stops
# the recorder once it saw the last state, then asserts: 0 packets at the probe,
# the sender really ran, and the states seen match the pattern (an extended
# regex over the space-joined states).
dense_disconnect_and_check() {  # dense_disconnect_and_check PHASE STATE_REGEX
  # A phase shorter than five rounds (a fast reconnect) still gets them: the
  # sender goes on under the state the phase ended in, at most 0.6 s in all.
  local ran_ms=$((($(date +%s%N) - ${DENSE_T0:-0}) / 1000000))
  ((ran_ms >= 600)) || sleep "0.$(printf '%03d' $((600 - ran_ms)))"
  kill -TERM "$DENSE_PID" 2>/dev/null
  wait "$DENSE_PID" 2>/dev/null
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
  dense_wait disconnected 5 >/dev/null
  kill -TERM "$DENSE_STATES_PID" 2>/dev/null
  wait "$DENSE_STATES_PID" 2>/dev/null
  local rounds seq
  rounds=$(sed -n 's/^rounds //p' "$DENSE_OUT")
  seq=$(tr '\n' ' ' <"$DENSE_STATES" | sed 's/ $//')
  check "0 packets at the probe $1 (${rounds:-0} rounds of every kind)" equals "$(probe_nonzero)" ""
  check "the dense probe ran (at least 5 rounds)" test "${rounds:-0}" -ge 5
  check "states $1: $seq" match "$seq" "$2"
}
match() { [[ $1 =~ $2 ]] || { echo "        '$1' does not match '$2'" >&2; return 1; }; }

# After Disconnect (or a stop): the probe is reachable again and nothing of ours is left.
open_again() {
  lab probe reset
  send_leak_matrix
  check "the probe is reachable again $1" equals "$(probe_nonzero | tr ' ' '\n' | cut -d= -f1 |
    sort | tr '\n' ' ')" "v4_icmp v4_tcp v4_udp v6_icmp v6_tcp v6_udp "
  check "nothing of ours left $1" empty "$(client_leftovers)"
}

# The unit's ExecStopPost in the client namespace, as systemd runs it after the
# service ended with RESULT ("success" after a clean stop, "signal" after a kill).
exec_stop_post() {
  local line
  line=$(sed -n 's/^ExecStopPost=-//p' "$REPO/packaging/linux/veltvpn.service")
  in_lab cli env -i SERVICE_RESULT="$1" /bin/sh -c "${line//\$\$/\$}" >/dev/null 2>&1 || true
}

# Signals the daemon and waits until it is gone.
daemon_signal() {
  local pid i
  pid=$(lab daemon pid)
  kill "-$1" "$pid"
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  return 1
}

# ---------------------------------------------------------------- tests
t_lab() {
  # The lab itself, without the daemon: a device registered by hand gets its key on
  # the servers, a plain wg-quick tunnel carries traffic, and the probe counts every
  # kind of leak when nothing stops them (so a zero count elsewhere means something).
  local ca tok priv pub conf
  ca=$(lab_state)/ca/ca.pem
  lab admin POST /_admin/accounts "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" >/dev/null
  cpcurl() { in_lab cli curl -sS --max-time 5 --cacert "$ca" -H "Content-Type: application/json" "$@"; }
  tok=$(cpcurl -X POST --data "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" \
    "https://cp.$LAB.test/v1/auth/login" | jq -r .access_token)
  check "sign-in over TLS by the control plane's name" test -n "$tok" -a "$tok" != null
  priv=$(wg genkey)
  pub=$(wg pubkey <<<"$priv")
  cpcurl -H "Authorization: Bearer $tok" -X POST --data '{"device_id":"lab-check","name":"n","platform":"linux"}' \
    "https://cp.$LAB.test/v1/devices" >/dev/null
  cpcurl -H "Authorization: Bearer $tok" -X PUT --data "{\"wg_public_key\":\"$pub\"}" \
    "https://cp.$LAB.test/v1/devices/lab-check/wg-key" >/dev/null
  local i peers=""
  for ((i = 0; i < 40; i++)); do
    peers=$(in_lab s2 wg show "${LAB}s2" peers)
    [[ $peers == "$pub" ]] && break
    sleep 0.1
  done
  check "the servers' peer follows the uploaded key" equals "$peers" "$pub"
  conf=$(lab_state)/raw/${LAB}r.conf
  mkdir -p "$(dirname "$conf")"
  printf '[Interface]\nPrivateKey = %s\nAddress = 10.77.100.2/32\n[Peer]\nPublicKey = %s\nEndpoint = 10.77.2.22:51820\nAllowedIPs = 0.0.0.0/0\n' \
    "$priv" "$(cat "$(lab_state)/s2.pub")" >"$conf"
  in_lab cli wg-quick up "$conf" >/dev/null 2>&1
  check "a plain tunnel reaches lab-osl" equals "$(through_server)" 1002
  check "the bypass host is not reachable through a server" \
    bash -c "! ip netns exec $LAB-cli curl -s --max-time 2 -o /dev/null http://10.77.3.30:8080/"
  lab probe reset
  send_leak_matrix
  check "the probe counts each kind of leak" equals "$(probe_nonzero | tr ' ' '\n' | cut -d= -f1 | sort | tr '\n' ' ')" \
    "v4_icmp v4_tcp v4_udp v6_icmp v6_tcp v6_udp "
  in_lab cli wg-quick down "$conf" >/dev/null 2>&1
  check "the plain tunnel is gone" empty "$(client_leftovers)"
}

# Another local user (nobody) reads the status of a connected session but can
# neither take the tunnel and the kill switch down nor stop or sign out the service.
t_access() {
  local ctl_exe="$LAB_BUILD/apps/veltvpnctl/veltvpnctl" out rc
  as_nobody() { in_lab cli setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl_exe" "$@"; }
  local denied="veltvpnctl: access denied: the service is signed in as another user; run this as that user or as an administrator"
  check "connected on lab-ams" connected lab-ams
  # The lab keeps its state private; nobody may pass through to the socket.
  chmod 711 "$(lab_state)"
  check "nobody reads the status" as_nobody status
  for cmd in disconnect logout stop-service "logs 5" account-url "select lab-osl"; do
    # shellcheck disable=SC2086
    out=$(as_nobody $cmd 2>&1)
    rc=$?
    check "nobody's $cmd is refused" equals "$rc $out" "1 $denied"
  done
  out=$(printf 'x\n' | as_nobody login other@example.test 2>&1)
  rc=$?
  check "nobody cannot sign in over the owner" equals "$rc $out" "1 $denied"
  check "still connected" equals "$(state_field state)" connected
  check "the kill switch is in place" in_lab cli nft list table inet veltvpn
  leak_matrix_checks "after refused requests"
  check "lab-ams still carries the tunnel" equals "$(through_server)" 1001
  check "one log line per refusal, with the uid" equals "$(log_count 'IPC: access denied: uid 65534 called ')" 7
  chmod 700 "$(lab_state)"
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
}

t_session() {
  # The README's demo, on this lab, asserting every step itself.
  local out
  out=$(mktemp /tmp/vvlab-e2e-session.XXXXXX)
  run_demo() {
    bash "$REPO/scripts/demo.sh" --no-install --no-build --name "$LAB" --build "$LAB_BUILD" \
      --keep >"$out" 2>&1
  }
  check "the scripted session passes" run_demo
  sed -n '/^Failed steps:/,$p' "$out" | sed 's/^/        /'
  rm -f "$out"
}

leak_matrix_checks() {  # leak_matrix_checks PHASE
  lab probe reset
  send_leak_matrix
  check "no TCP, UDP or ICMP over IPv4 or IPv6 reaches the probe $1" equals "$(probe_nonzero)" ""
  lab probe reset
  send_dns_leaks
  check "no DNS to another server reaches the probe $1" equals "$(probe_nonzero)" ""
}

# While connecting: the tunnel is being tried against a server that never answers.
t_leaks_connecting() {
  check "signed in, location with a silent server" signed_in lab-mute
  ctl connect >/dev/null
  check "state connecting" equals "$(wait_state connecting 30)" connecting
  sleep 2
  leak_matrix_checks "while connecting"
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
}

t_leaks() {
  check "signed in" signed_in lab-ams
  check "connected" ctl connect --wait connected --timeout 90
  local asked_lan
  asked_lan=$(wc -l <"$(lab_state)/dns.log" 2>/dev/null || echo 0)
  leak_matrix_checks "while connected"
  # A name with only an A entry still causes an AAAA query: what the resolver was
  # asked meanwhile must be the daemon's own questions, nothing sent towards the probe.
  check "the resolver was asked only for the control plane's name" \
    equals "$(tail -n +"$((asked_lan + 1))" "$(lab_state)/dns.log" 2>/dev/null | grep -vc " cp.$LAB.test$")" 0
  # The WireGuard port is open only towards the endpoint of the configuration.
  lab probe reset
  in_lab cli timeout 2 bash -c 'echo x >/dev/udp/10.77.1.3/51820' 2>/dev/null || true
  in_lab cli timeout 2 bash -c 'echo x >/dev/udp/fd77:1::3/51820' 2>/dev/null || true
  check "UDP to port 51820 of a LAN host that is not the endpoint is dropped" \
    equals "$(probe_nonzero)" ""
  check "the tunnel's own UDP works (traffic through the tunnel)" \
    equals "$(through_server)" 1001
  # The split list routes the control plane around the tunnel; it must work both
  # ways: pinned over the LAN, and through the tunnel without its host route.
  local cp=(in_lab cli curl -s --max-time 5 -o /dev/null --cacert "$(lab_state)/ca/ca.pem"
    "https://cp.$LAB.test/v1/servers/locations")
  local route
  route=$(in_lab cli ip -4 route show 10.77.2.10/32)
  check "the control plane is routed around the tunnel" test -n "$route"
  check "the pinned control plane works over the LAN" "${cp[@]}"
  [[ -n $route ]] && in_lab cli ip route del 10.77.2.10/32
  check "the control plane works through the tunnel" "${cp[@]}"
  # shellcheck disable=SC2086 # the route's words, as listed
  [[ -n $route ]] && in_lab cli ip route add $route
  in_lab cli ip route add 10.77.2.40/32 via 10.77.1.1
  check "another host routed over the LAN is blocked" \
    bash -c "! ip netns exec $LAB-cli timeout 2 bash -c 'echo >/dev/tcp/10.77.2.40/8080' 2>/dev/null"
  in_lab cli ip route del 10.77.2.40/32 via 10.77.1.1
}

t_location() {
  # Short-lived access tokens: the connects refresh the session, so refresh tokens
  # pass through as well (and the log scan looks for them).
  lab admin POST /_admin/token-lifetimes '{"access_seconds":3}' >/dev/null
  check "connected on lab-ams" connected lab-ams
  sleep 3
  check "lab-ams carries the tunnel" equals "$(through_server)" 1001
  dense_start
  ctl select lab-osl >/dev/null
  # A change while connected reconnects to the new server, under the block.
  check "the change reconnects" equals "$(dense_wait connecting 10)" connecting
  check "connected again on the new server" equals "$(dense_wait connected 60)" connected
  check "the session was refreshed" test -n "$(lab admin GET /_admin/requests |
    jq -r '.requests[] | select(.path == "/v1/auth/refresh") | .path')"
  check "lab-osl carries the tunnel" equals "$(through_server)" 1002
  local hs
  hs=$(in_lab s2 wg show "${LAB}s2" latest-handshakes | awk '$2 > 0' | wc -l)
  check "lab-osl saw the handshake" equals "$hs" 1
  dense_disconnect_and_check "from the change until Disconnect" "^connected connecting connected disconnected$"
  open_again "after Disconnect"
}

t_handshake_timeout() {
  check "signed in on the silent server" signed_in lab-mute
  ctl connect >/dev/null
  dense_start
  check "Error after the handshake waits" equals "$(dense_wait error 120)" error
  check "lastError HANDSHAKE_TIMEOUT" equals "$(state_field lastError)" HANDSHAKE_TIMEOUT
  local waits
  waits=$(log_count "WireGuard handshake not seen (attempt")
  check "three handshake waits" equals "$waits" 3
  sleep 5
  check "no more retries" equals "$(log_count "WireGuard handshake not seen (attempt")" 3
  check "still Error" equals "$(state_field state)" error
  dense_disconnect_and_check "from Connect through the retries and Error until Disconnect" \
    "^connecting error disconnected$"
  open_again "after Disconnect"
}

t_cp_down() {
  check "signed in" signed_in lab-ams
  # The control plane goes away: its address refuses connections.
  lab cp-down
  ctl connect >/dev/null
  dense_start
  check "the worker retried with back-off (more than one attempt)" \
    wait_log_count "Bootstrap not ready" 2 20
  check "no connection while the control plane is down" equals "$(state_field state)" connecting
  lab cp-up
  check "connected once the control plane is back" equals "$(dense_wait connected 60)" connected
  dense_disconnect_and_check "from Connect while the control plane was down until Disconnect" \
    "^connecting connected disconnected$"
  open_again "after Disconnect"
}

# A fatal signal keeps the block: the restarted service resumes the wanted
# connection by itself, and the probe receives nothing throughout.
t_crash() {
  check "connected" connected lab-ams
  dense_start
  check "SIGSEGV ends the daemon" daemon_signal SEGV
  dense_wait down 5 >/dev/null
  check "the block outlived the crash" test -n "$(in_lab cli nft list table inet veltvpn 2>/dev/null)"
  lab daemon start >/dev/null
  check "the restart reconnects by itself" equals "$(dense_wait connected 60)" connected
  check "the restart says why" test "$(log_count "Service: resuming the connection")" -ge 1
  check "lab-ams carries the tunnel again" equals "$(through_server)" 1001
  dense_disconnect_and_check "from SIGSEGV while connected until Disconnect" \
    "^connected down connecting connected disconnected$"
  open_again "after Disconnect"

  # SIGABRT while connecting (a server that never answers keeps it there).
  ctl select lab-mute >/dev/null
  ctl connect >/dev/null
  dense_start
  check "connecting" equals "$(dense_wait connecting 10)" connecting
  sleep 1
  check "SIGABRT ends the daemon" daemon_signal ABRT
  dense_wait down 5 >/dev/null
  lab daemon start >/dev/null
  check "the restart goes on connecting" equals "$(dense_wait connecting 10)" connecting
  sleep 1
  dense_disconnect_and_check "from SIGABRT while connecting until Disconnect" \
    "^connecting down connecting disconnected$"
  open_again "after Disconnect"
}

t_kill9() {
  check "connected" connected lab-ams
  dense_start
  lab daemon kill >/dev/null
  exec_stop_post signal
  check "the block survives the kill and the unit's stop-post" \
    test -n "$(in_lab cli nft list table inet veltvpn 2>/dev/null)"
  sleep 1  # the gap without a daemon, under the dense probe
  dense_wait down 5 >/dev/null
  lab daemon start >/dev/null
  # The user never disconnected: the restarted daemon resumes, under the block.
  check "the restart reconnects by itself" equals "$(dense_wait connected 60)" connected
  check "lab-ams carries the tunnel" equals "$(through_server)" 1001
  dense_disconnect_and_check "from kill -9 while connected until Disconnect" \
    "^connected down connecting connected disconnected$"
  open_again "after Disconnect"
}

t_crash_halfway() {
  # up dies half-way (after the network, then with a WireGuard server running):
  # down removes everything all the same (the runner checks after its own down).
  local phase
  for phase in network server; do
    LAB_CRASH_AFTER=$phase lab up >/dev/null 2>&1
    check "up stopped after the $phase, leaving namespaces" test -n "$(ip netns list | grep "^$LAB-")"
    lab down >/dev/null
    check "down after a crash after the $phase leaves nothing" empty "$(lab_leftovers)"
  done
  lab up >/dev/null  # the runner scans and takes down a lab as after every test
}

t_kill9_down() {
  check "connected" connected lab-ams
  lab daemon kill >/dev/null
  check "the killed daemon left its tunnel" test -n "$(client_leftovers)"
  exec_stop_post success
  check "the unit's stop-post after a clean end removes the table" \
    bash -c "! ip netns exec $LAB-cli nft list table inet veltvpn >/dev/null 2>&1"
  # The runner's down must remove the tunnel, its wireguard-go and all the rest.
}

t_install_fail() {
  check "signed in" signed_in lab-ams
  # The install tool refuses to install (its removal still works).
  local tool
  tool=$(lab_state)/bin/veltvpn-wireguard
  # shellcheck disable=SC2016 # the $1 is the wrapper's own
  sed -i '1a case "$1" in /installtunnelservice) echo refused >\&2; exit 1 ;; esac' "$tool"
  ctl connect >/dev/null
  # The first refusal may come before the recorder's first look: the sequence can
  # open with the error state.
  dense_start
  check "the install failed twice" wait_log_count "installtunnelservice failed" 2 20
  sed -i '2d' "$tool"
  check "connected once the tool works again" equals "$(dense_wait connected 60)" connected
  dense_disconnect_and_check "from Connect through the failed installs until Disconnect" \
    "^(connecting|error)( (error|connecting))* connected disconnected$"
  check "the state showed the failure" test "$(grep -c '^error$' "$DENSE_STATES")" -ge 1
  open_again "after Disconnect"
}

t_sigterm() {
  check "connected" connected lab-ams
  check "SIGTERM stops the daemon in time" lab daemon stop
  check "nothing left after the stop" empty "$(client_leftovers)"
  lab daemon start >/dev/null
  check "a restart after the clean stop starts disconnected" equals "$(state_field state)" \
    disconnected
  sleep 1
  check "and stays so, leaving nothing" empty "$(client_leftovers)"
}

t_systemd() {
  # The unit as shipped, confinement and all, run by a real systemd through a
  # connect, a download through the tunnel and a stop.
  local exposure
  exposure=$(unit_exposure)
  echo "   systemd-analyze security: veltvpn.service exposure ${exposure:-unknown} (at most 3.0)"
  check "the unit's exposure is at most 3.0" awk -v e="${exposure:-99}" 'BEGIN {exit !(e <= 3.0)}'
  if ! command -v systemd-nspawn >/dev/null; then
    echo "   FAIL systemd-nspawn is missing (scripts/install-deps.sh installs systemd-container)"
    case_failures=$((case_failures + 1))
    return
  fi
  container_prepare
  if ! container_boot; then
    echo "   FAIL systemd starts the unit and the daemon answers"
    case_failures=$((case_failures + 1))
    tail -20 "$(nspawn_dir)/console.log" | sed 's/^/        /'
    container_halt
    return
  fi
  echo "   ok   systemd starts the unit and the daemon answers"
  # CAP_SETGID, CAP_NET_ADMIN and CAP_NET_RAW: bits 6, 12 and 13.
  check "the daemon holds CAP_NET_ADMIN, CAP_NET_RAW and CAP_SETGID alone" \
    equals "$(daemon_status_field CapBnd)" "0000000000003040"
  check "the daemon cannot gain privileges" equals "$(daemon_status_field NoNewPrivs)" "1"
  lab admin POST /_admin/accounts "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" >/dev/null
  login() { printf '%s\n' "$PASSWORD" | ctl login "$EMAIL"; }
  check "login" login
  check "select" ctl select lab-ams
  check "connected under the unit" ctl connect --wait connected --timeout 90
  check "a download through the tunnel" equals "$(through_server)" "1001"
  # The resolver file and wireguard-go's socket are written from inside the confinement.
  check "the tunnel's resolver file is in place" \
    in_container grep -q "written by the veltvpn tunnel $(lab_tunnel)" /etc/resolv.conf
  check "wireguard-go's control socket is in place" in_container test -S "/run/wireguard/$(lab_tunnel).sock"
  check "systemctl stop" in_container systemctl stop veltvpn.service
  check "the resolver file is back" container_resolver_restored
  check "the stop ended cleanly" equals "$(unit_property Result)" "success"
  check "nothing left after the stop" empty "$(client_leftovers)"
  container_halt
}

# Polls GetState for up to $2 s until the state is $1 and prints the distinct
# "state:lastError" pairs seen on the way, in order.
state_sequence() {
  local want=$1 limit=$2 seq="" last="" cur i json
  for ((i = 0; i < limit * 4; i++)); do
    json=$(get_state_json)
    cur="$(jq -r '.state // "unreachable"' <<<"$json" 2>/dev/null):$(jq -r '.lastError // ""' <<<"$json" 2>/dev/null)"
    [[ $cur != "$last" ]] && { seq+="$cur "; last=$cur; }
    [[ ${cur%%:*} == "$want" ]] && break
    sleep 0.25
  done
  echo "${seq% }"
}
valid_utf8() { iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; }
# What the daemon left on the client once $1 s have passed without it clearing.
leftovers_within() {
  local i left
  for ((i = 0; i < $1 * 10; i++)); do
    left=$(client_leftovers)
    [[ -z $left ]] && return 0
    sleep 0.1
  done
  echo "$left"
}

# The recovery rows that end in a working connection: a file at the socket path,
# split-list lines that are no addresses, a token the control plane revoked, a
# damaged device-id verifier, text that is not UTF-8, a 20 MB answer.
t_recovery() {
  echo "not a socket" >"$(lab_state)/veltvpn.sock"
  printf '[domains]\ncp.%s.test\n[ips]\n010.200.003.002\n10.0.0.1;x\n10.77.3.30\n' "$LAB" \
    >"$LAB_BUILD/apps/veltvpn/data/runtime.seed"
  check "signed in, with a file where the socket goes" signed_in lab-ams
  check "the file was moved aside, not followed or removed" \
    equals "$(cat "$(lab_state)/veltvpn.sock.aside" 2>/dev/null)" "not a socket"
  check "the socket is served" test -S "$(lab_state)/veltvpn.sock"
  check "two split-list lines skipped, one log line each" \
    equals "$(log_count 'SplitTunnelV1: skipping ip entry that is not an IPv4 address: ')" 2

  # The control plane revokes every access token the daemon holds.
  lab admin POST /_admin/expire-access-tokens >/dev/null
  ctl connect >/dev/null
  check "a revoked token: connecting, then connected" \
    equals "$(state_sequence connected 60)" "connecting: connected:"
  check "the 401 forced a refresh" test "$(lab admin GET /_admin/requests |
    jq '[.requests[] | select(.path == "/v1/auth/refresh")] | length')" -ge 1
  check "the bypass host keeps its route and permit" \
    equals "$(in_lab cli curl -s --max-time 3 -o /dev/null -w '%{http_code}' http://10.77.3.30:8080/)" 200
  check "so does the control plane, listed after the bad lines" \
    in_lab cli curl -s --max-time 3 -o /dev/null --cacert "$(lab_state)/ca/ca.pem" \
    "https://cp.$LAB.test/v1/servers/locations"

  ctl disconnect --wait disconnected --timeout 30 >/dev/null
  printf 'damaged' >"$(lab_state)/data/auth/device_id.txt.protected"
  ctl connect >/dev/null
  check "a damaged verifier: connected again" equals "$(wait_state connected 60)" connected
  check "logged once, written anew" \
    equals "$(log_count 'protected verifier present but could not be decrypted')" 1
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
  check "nothing left within a second of the disconnect" empty "$(leftovers_within 1)"

  # Bytes that are not UTF-8 in a parameter, in the control plane's server names
  # and in a stored selection: every reply stays UTF-8.
  check "is-registered replies UTF-8" valid_utf8 < <(ctl call "GET /ui/is-registered" \
    $'{"email":"a\xffb@example.test"}')
  local catalog
  catalog=$(printf '{"servers":[{"server_id":"lab-ams","name":"Ams\xfftd","country":"N\xc3","city":"\xe2\x82","online":true}]}' | base64 -w0)
  lab admin POST /_admin/faults "{\"method\":\"GET\",\"path\":\"/v1/servers/locations\",\"kind\":\"status\",\"status\":200,\"body_base64\":\"$catalog\"}" >/dev/null
  check "locations with names that are not UTF-8 reply UTF-8" valid_utf8 < <(ctl --json locations)
  lab admin POST /_admin/faults/clear >/dev/null
  ctl call "POST /ui/select-location" $'{"server_id":"lab-\xfe"}' >/dev/null
  check "status with a stored selection that is not UTF-8 replies UTF-8" \
    valid_utf8 < <(ctl --json status)
  check "and stays JSON" jq -e .tunnel_status < <(ctl --json status)

  # A 20 MB answer: refused, and its memory given back.
  local pid before after
  pid=$(lab daemon pid)
  ctl locations >/dev/null
  before=$(rss_kb "$pid")
  lab admin POST /_admin/faults '{"method":"GET","path":"/v1/servers/locations","kind":"huge","huge_bytes":20000000}' >/dev/null
  ctl locations >/dev/null 2>&1
  lab admin POST /_admin/faults/clear >/dev/null
  after=$(rss_kb "$pid")
  echo "        RSS ${before} kB before, ${after} kB after the 20 MB answer"
  check "memory returned after the 20 MB answer (less than 8 MB kept)" \
    test "$((after - before))" -lt 8192
}

# Waits up to $2 s for lastError $1; prints the last value seen.
wait_last_error() {
  local want=$1 limit=${2:-30} seen="" i
  for ((i = 0; i < limit * 4; i++)); do
    seen=$(state_field lastError)
    [[ $seen == "$want" ]] && break
    sleep 0.25
  done
  echo "$seen"
}

# Failures the service names in lastError, each followed by its recovery.
t_named_failures() {
  check "signed in" signed_in lab-ams
  lab cp-down
  ctl connect >/dev/null
  check "control plane down: lastError CP_UNREACHABLE" \
    equals "$(wait_last_error CP_UNREACHABLE 30)" CP_UNREACHABLE
  check "status says it in words" status_says "the control plane cannot be reached; retrying"
  check "--json status gives the value" equals "$(ctl --json status | jq -r .last_error)" CP_UNREACHABLE
  lab cp-up
  check "connected once it is back, lastError cleared" \
    equals "$(state_sequence connected 60 | awk '{print $NF}')" "connected:"
  ctl disconnect --wait disconnected --timeout 30 >/dev/null

  lab admin POST /_admin/faults '{"method":"GET","path":"/v1/devices/*/wg-profile","kind":"status","status":500,"body_base64":"e30="}' >/dev/null
  ctl connect >/dev/null
  check "wg-profile HTTP 500: lastError PROFILE_FAILED" \
    equals "$(wait_last_error PROFILE_FAILED 30)" PROFILE_FAILED
  lab admin POST /_admin/faults/clear >/dev/null
  check "connected once the profile comes" equals "$(wait_state connected 60)" connected
  ctl disconnect --wait disconnected --timeout 30 >/dev/null

  # A full volume under the configuration's folder, in the daemon's own mount namespace.
  local pid wgdir
  pid=$(lab daemon pid)
  wgdir=$(lab_state)/data/wg
  nsenter -t "$pid" -m mount -t tmpfs -o size=16k tmpfs "$wgdir"
  nsenter -t "$pid" -m dd if=/dev/zero of="$wgdir/filler" bs=4k count=64 2>/dev/null
  ctl connect >/dev/null
  check "disk full: lastError DISK_FULL" equals "$(wait_last_error DISK_FULL 30)" DISK_FULL
  nsenter -t "$pid" -m umount "$wgdir"
  check "connected once there is room" equals "$(wait_state connected 60)" connected
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
  check "nothing left within a second of the disconnect" empty "$(leftovers_within 1)"
}

proto118_routes() { in_lab cli ip -4 route show table all proto 118 2>/dev/null; }
status_says() { ctl status | grep -qF -- "| error: $1"; }
# Polls `veltvpnctl status` every 50 ms for up to $2 s until it shows the words $1:
# for a state the service leaves again within a fraction of a second.
wait_status_says() {
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    status_says "$1" && return 0
    sleep 0.05
  done
  return 1
}

# The worker's recovery rows: the install tool missing, nft refusing, a server that
# dies while connected, a Disconnect and a Connect during the third handshake wait,
# SIGTERM while connecting.
t_worker_recovery() {
  local key1 key2
  key1=$(cat "$(lab_state)/s1.pub")
  key2=$(cat "$(lab_state)/s2.pub")
  # Two servers in Amsterdam: the second (on s2) takes over when the first dies.
  lab admin POST /_admin/catalog "{\"servers\":[
    {\"server_id\":\"lab-ams\",\"name\":\"Amsterdam 1\",\"country\":\"NL\",\"city\":\"Amsterdam\",\"online\":true,
     \"endpoint\":\"10.77.2.21:51820\",\"server_public_key\":\"$key1\"},
    {\"server_id\":\"lab-ams2\",\"name\":\"Amsterdam 2\",\"country\":\"NL\",\"city\":\"Amsterdam\",\"online\":true,
     \"endpoint\":\"10.77.2.22:51820\",\"server_public_key\":\"$key2\"},
    {\"server_id\":\"lab-mute\",\"name\":\"Silent\",\"country\":\"IS\",\"city\":\"Reykjavik\",\"online\":true,
     \"endpoint\":\"10.77.2.23:51820\",\"server_public_key\":\"$(wg genkey | wg pubkey)\"}]}" >/dev/null
  check "signed in" signed_in lab-ams

  # The install tool is missing, then comes back.
  mv "$(lab_state)/bin/veltvpn-wireguard" "$(lab_state)/bin/veltvpn-wireguard.away"
  ctl connect >/dev/null
  check "install tool missing: lastError TUNNEL_TOOL_FAILED" \
    equals "$(wait_last_error TUNNEL_TOOL_FAILED 30)" TUNNEL_TOOL_FAILED
  check "not connected meanwhile" test "$(state_field state)" != connected
  mv "$(lab_state)/bin/veltvpn-wireguard.away" "$(lab_state)/bin/veltvpn-wireguard"
  check "connected once the tool is back" equals "$(wait_state connected 60)" connected
  ctl disconnect --wait disconnected --timeout 30 >/dev/null

  # nft refuses: another program owns a table of our name.
  local fifo holder
  fifo=$(lab_state)/nft-owner.fifo
  mkfifo "$fifo"
  in_lab cli nft -i <"$fifo" >/dev/null 2>&1 &
  holder=$!
  exec 7>"$fifo"
  echo 'add table inet veltvpn { flags owner; }' >&7
  sleep 0.3
  ctl connect >/dev/null
  check "nft refusing: lastError FILTER_FAILED" equals "$(wait_last_error FILTER_FAILED 30)" FILTER_FAILED
  check "nothing connected meanwhile" test "$(state_field state)" != connected
  exec 7>&-
  wait "$holder" 2>/dev/null
  rm -f "$fifo"
  check "connected once nft works" equals "$(wait_state connected 60)" connected
  check "lab-ams carries the tunnel" equals "$(through_server)" 1001

  # lab-ams dies: its WireGuard port drops everything. Traffic keeps going out.
  in_lab s1 nft add table inet vvlabdead
  in_lab s1 nft add chain inet vvlabdead input '{ type filter hook input priority -10; policy accept; }'
  in_lab s1 nft add rule inet vvlabdead input udp dport 51820 drop
  in_lab s1 nft add chain inet vvlabdead output '{ type filter hook output priority -10; policy accept; }'
  in_lab s1 nft add rule inet vvlabdead output udp sport 51820 drop
  in_lab cli ping -q -i 0.5 -c 120 -W 1 10.77.100.1 >/dev/null 2>&1 &
  local pinger=$!
  # The reconnect to the other server takes well under a second: the words (shown
  # for lastError HANDSHAKE_STALE alone) are watched for while it happens.
  check "a dead server: lastError HANDSHAKE_STALE, said in words" \
    wait_status_says "the WireGuard server stopped answering; reconnecting" 60
  check "then connected again" equals "$(wait_state connected 60)" connected
  kill "$pinger" 2>/dev/null
  wait "$pinger" 2>/dev/null
  check "on the other Amsterdam server" equals "$(through_server)" 1002
  check "which is now the selection" equals "$(ctl --json status | jq -r .selected_server_id)" lab-ams2
  check "lastError cleared" equals "$(state_field lastError)" ""
  in_lab s1 nft delete table inet vvlabdead
  ctl disconnect --wait disconnected --timeout 30 >/dev/null

  # The silent server: a Disconnect during the third handshake wait, then another
  # location and a Connect.
  local waits thirds
  waits=$(log_count "WireGuard: waiting for handshake...")
  thirds=$(log_count "handshake not seen (attempt 3)")
  ctl select lab-mute >/dev/null
  ctl connect >/dev/null
  wait_log_count "WireGuard handshake not seen (attempt 2)" 1 60
  check "the third handshake wait runs" \
    wait_log_count "WireGuard: waiting for handshake..." "$((waits + 3))" 10
  local t0 t1
  t0=$(date +%s%N)
  ctl disconnect >/dev/null
  check "disconnected within a second" equals "$(wait_state disconnected 1)" disconnected
  check "nothing of ours left within a second" empty "$(leftovers_within 1)"
  t1=$(date +%s%N)
  echo "        disconnected and clean after $(((t1 - t0) / 1000000)) ms"
  check "the wait ended with the Disconnect" \
    wait_log_count "WireGuard: handshake wait ended; the connection is no longer wanted." 1 2
  sleep 2
  check "and stays disconnected" equals "$(state_field state)" disconnected
  check "no third attempt was counted" equals "$(log_count "handshake not seen (attempt 3)")" "$thirds"
  ctl select lab-ams2 >/dev/null
  ctl connect >/dev/null
  check "the new Connect is a fresh attempt: connected" equals "$(wait_state connected 60)" connected
  ctl disconnect --wait disconnected --timeout 30 >/dev/null

  # SIGTERM while connecting, with the bypass routes in place.
  waits=$(log_count "WireGuard: waiting for handshake...")
  ctl select lab-mute >/dev/null
  ctl connect >/dev/null
  wait_log_count "WireGuard: waiting for handshake..." "$((waits + 1))" 30
  check "bypass routes in place while connecting" test -n "$(proto118_routes)"
  check "SIGTERM stops the daemon in time" lab daemon stop
  check "no proto-118 route left" empty "$(proto118_routes)"
  check "nothing left after the stop" empty "$(client_leftovers)"
}

# ---------------------------------------------------------------- runner
total_failures=0
results=()
for t in "${tests[@]}"; do
  declare -F "t_$t" >/dev/null || { echo "e2e: no test $t" >&2; exit 2; }
  echo "== e2e: $t"
  case_failures=0
  if ! lab up >/dev/null; then
    echo "   FAIL lab up"
    case_failures=1
  else
    "t_$t"
    secrets=$(lab_state)/secrets
    collect_secrets "$secrets" "$PASSWORD"
    check "no password, token or private key in the logs" empty "$(scan_logs_for "$secrets")"
    if ((case_failures)); then
      echo "   -- last lines of the service log:"
      tail -25 "$(service_log)" 2>/dev/null | sed 's/^/      /'
    fi
  fi
  lab daemon stop >/dev/null 2>&1
  lab down >/dev/null
  check "nothing of the lab left after down" empty "$(lab_leftovers)"
  if ((case_failures)); then
    results+=("FAIL $t")
    total_failures=$((total_failures + 1))
  else
    results+=("ok   $t")
  fi
done
echo "== e2e summary"
printf '   %s\n' "${results[@]}"
((total_failures == 0))
