#!/usr/bin/env bash
# End-to-end tests: the real daemon in a lab of its own per test (scripts/lab.sh).
#
#   bash scripts/e2e.sh [--name LAB] [--build DIR] [--no-build] [TEST...]
#
# Tests: lab crash_halfway session leaks leaks_connecting location handshake_timeout cp_down
#        crash kill9 kill9_down install_fail sigterm (all by default).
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
((${#tests[@]})) || tests=(lab crash_halfway session leaks leaks_connecting location handshake_timeout
  cp_down crash kill9 kill9_down install_fail sigterm)
# shellcheck source=scripts/lab_session.sh
source "$REPO/scripts/lab_session.sh"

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
    grep -q "^leak on" "$DENSE_OUT" 2>/dev/null && return 0
    sleep 0.02
  done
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
  dense_start
  check "the install failed twice" wait_log_count "installtunnelservice failed" 2 20
  sed -i '2d' "$tool"
  check "connected once the tool works again" equals "$(dense_wait connected 60)" connected
  dense_disconnect_and_check "from Connect through the failed installs until Disconnect" \
    "^connecting( (error|connecting))* connected disconnected$"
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
