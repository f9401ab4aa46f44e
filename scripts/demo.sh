#!/usr/bin/env bash
# The demo: the veltvpn daemon signs in, connects through a WireGuard server in a
# lab of network namespaces, holds its kill switch, and leaves nothing behind.
#
#   sudo bash scripts/demo.sh [--keep] [--measure] [--no-install] [--no-build]
#                             [--name LAB] [--build DIR]
#
# --keep leaves the lab up afterwards and prints how to drive it by hand;
# --measure adds timings, CPU, process launches and memory at the end.
set -uo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
LAB=vvlab
LAB_BUILD=""
keep=0 measure=0 install=1 build=1
while (($#)); do
  case "$1" in
    --keep) keep=1 ;;
    --measure) measure=1 ;;
    --no-install) install=0 ;;
    --no-build) build=0 ;;
    --name) LAB=$2; shift ;;
    --build) LAB_BUILD=$2; shift ;;
    *) sed -n '2,9p' "$0"; exit 2 ;;
  esac
  shift
done
LAB_BUILD=${LAB_BUILD:-$REPO/build/lab-$LAB}
# shellcheck source=scripts/lab_session.sh
source "$REPO/scripts/lab_session.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "demo: run as root (sudo bash scripts/demo.sh): the lab makes network namespaces" >&2
  exit 1
fi

step_no=0 failed=0 last_failed=0
failures=()
step() { step_no=$((step_no + 1)); printf '\n[%02d] %s\n' "$step_no" "$1"; }
ok() { echo "     ok: $*"; }
fail() {
  ((last_failed == step_no)) || failed=$((failed + 1))
  last_failed=$step_no
  failures+=("[$step_no] $*")
  echo "     FAILED: $*"
}
show() { sed 's/^/     | /'; }
measures=()
measured() { measures+=("$(printf '%-52s %s' "$1" "$2")"); }

email="demo-$(date +%s)@example.test"
password="Demo-$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"

finish() {
  local rc=0
  if ((keep)); then
    cat <<EOF

The lab stays up. To drive the daemon by hand:
  sudo ip netns exec $LAB-cli bash          # a shell in the client namespace
  sudo bash scripts/lab.sh --name $LAB ctl status
  sudo bash scripts/lab.sh --name $LAB ctl locations
  sudo bash scripts/lab.sh --name $LAB ctl connect --wait connected
  sudo bash scripts/lab.sh --name $LAB status   # servers, probe counters
  sudo bash scripts/lab.sh --name $LAB down     # remove everything
The account is $email; its password is in $(lab_state)/demo.password (root only).
EOF
  fi
  if ((measure && ${#measures[@]})); then
    echo
    echo "Measurements (printed, not asserted):"
    printf '  %s\n' "${measures[@]}"
  fi
  echo
  if ((failed)); then
    printf 'Failed steps:\n'
    printf '  %s\n' "${failures[@]}"
    rc=1
  fi
  echo "demo: $((step_no - failed)) of $step_no steps ok, $failed failed$( ((failed)) && echo ' - see above' || echo ' - the VPN connected, held its kill switch and left nothing behind')"
  exit "$rc"
}

# -------------------------------------------------------------------- setup
if ((install)); then
  step "Install what the build and the lab need (Debian packages)"
  if bash "$REPO/scripts/install-deps.sh" >/tmp/vvlab-demo-install.log 2>&1; then
    ok "packages present"
    rm -f /tmp/vvlab-demo-install.log
  else
    fail "install-deps.sh failed (see /tmp/vvlab-demo-install.log)"; finish
  fi
fi

if ((build)); then
  step "Build the lab build of the daemon (data root, socket, CA and tunnel name inside the lab)"
  if lab build >/tmp/vvlab-demo-build.log 2>&1; then
    ok "built in $LAB_BUILD"
    rm -f /tmp/vvlab-demo-build.log
  else
    tail -20 /tmp/vvlab-demo-build.log | show
    fail "build failed (see /tmp/vvlab-demo-build.log)"; finish
  fi
fi

step "Bring up the lab: client, LAN gateway with DNS, control plane over TLS, WireGuard servers, bypass host, leak probe"
if lab up | show; then
  ok "namespaces: $(ip netns list | grep -c "^$LAB-") of the lab"
else
  fail "lab up failed"; finish
fi
umask 077
echo "$password" >"$(lab_state)/demo.password"

step "Start the daemon in the client namespace as a systemd-style service (NOTIFY_SOCKET)"
if lab daemon start | show; then
  ok "the daemon said READY=1"
else
  fail "the daemon did not start"; lab down >/dev/null; finish
fi
daemon=$(lab daemon pid)
((measure)) && measured "daemon memory at start (VmRSS)" "$(rss_kb "$daemon") kB"

# -------------------------------------------------------------------- account
step "Register an account through veltvpnctl ($email)"
if out=$(printf '%s\n' "$password" | ctl register "$email" 2>&1); then
  echo "$out" | show; ok "registered"
else
  echo "$out" | show; fail "register failed"
fi

step "Sign in"
if out=$(printf '%s\n' "$password" | ctl login "$email" 2>&1); then
  echo "$out" | show; ok "signed in"
else
  echo "$out" | show; fail "login failed"
fi

step "List the server locations the control plane offers"
if out=$(ctl locations 2>&1) && grep -q "lab-ams" <<<"$out"; then
  echo "$out" | show; ok "$(grep -c "lab-" <<<"$out") locations"
else
  echo "$out" | show; fail "no locations"
fi

step "Select Amsterdam (lab-ams)"
if out=$(ctl select lab-ams 2>&1); then
  echo "$out" | show; ok "selected"
else
  echo "$out" | show; fail "select failed"
fi

# -------------------------------------------------------------------- connect
launches() {
  if [[ -f $(lab_state)/launches.log ]]; then wc -l <"$(lab_state)/launches.log"; else echo 0; fi
}
tick_hz=$(getconf CLK_TCK)
# Sixty seconds of the daemon: CPU time (with its children) and tool launches.
measure_window() {
  local what=$1 c0 c1 l0 l1
  c0=$(cpu_ticks "$daemon")
  l0=$(launches)
  sleep 60
  c1=$(cpu_ticks "$daemon")
  l1=$(launches)
  measured "daemon CPU over 60 s $what" "$(awk "BEGIN {printf \"%.2f s\", ($c1 - $c0) / $tick_hz}")"
  measured "tool launches over 60 s $what" "$((l1 - l0))"
}
if ((measure)); then
  step "Measure: 60 s idle (nothing installed)"
  measure_window idle
  ok "measured"
fi

step "Connect and wait for CONNECTED"
launches_before=$(launches)
t0=$(date +%s%N)
if out=$(ctl connect --wait connected --timeout 90 2>&1); then
  t1=$(date +%s%N)
  echo "$out" | show
  connect_ms=$(((t1 - t0) / 1000000))
  ok "connected in $connect_ms ms"
  ((measure)) && measured "connect -> CONNECTED (veltvpnctl --wait connected)" "$connect_ms ms"
  ((measure)) && measured "tool launches during the connect" "$(($(launches) - launches_before))"
else
  echo "$out" | show
  fail "not connected (state $(state_field state), lastError '$(state_field lastError)')"
  tail -30 "$(service_log)" 2>/dev/null | show
fi
((measure)) && measured "daemon memory connected (VmRSS)" "$(rss_kb "$daemon") kB"

step "Download through the tunnel while the status shows rx/tx growing"
in_lab cli curl -s -o /dev/null --limit-rate 4M --max-time 20 http://10.77.2.40:8080/blob &
dl=$!
rx_first="" rx_last=""
for i in 1 2 3 4; do
  sleep 1
  line=$(ctl status 2>&1 | head -3)
  echo "$line" | show
  rx=$(state_field rxBytes)
  [[ -z $rx_first ]] && rx_first=$rx
  rx_last=$rx
done
kill "$dl" 2>/dev/null; wait "$dl" 2>/dev/null
if [[ -n $rx_first && -n $rx_last && $rx_last -gt $rx_first ]]; then
  ok "rx grew from $rx_first to $rx_last bytes"
else
  fail "rx did not grow ('$rx_first' -> '$rx_last')"
fi

step "Leak probe on the LAN: TCP, UDP and ICMP over IPv4 and IPv6 sent from the client outside the tunnel"
lab probe reset
send_leak_matrix
total=$(probe_total)
if [[ $total == 0 ]]; then
  ok "the probe received nothing (0 packets)"
else
  fail "the probe received packets: $(probe_nonzero)"
fi

step "Leak probe: DNS questions (UDP and TCP port 53) sent to the probe instead of the tunnel's DNS"
lab probe reset
send_dns_leaks
total=$(probe_total)
if [[ $total == 0 ]]; then
  ok "the probe received nothing (0 packets)"
else
  fail "the probe received DNS packets: $(probe_nonzero)- the kill switch permits port 53 to any IPv4 address"
fi

step "The control plane (pinned) and the tunnel still work under the kill switch"
if in_lab cli curl -s --max-time 5 -o /dev/null --cacert "$(lab_state)/ca/ca.pem" \
  "https://cp.$LAB.test/v1/servers/locations" && ctl locations >/dev/null 2>&1; then
  ok "control plane reached"
else
  fail "control plane not reachable while connected"
fi
if size=$(in_lab cli curl -s --max-time 5 -o /dev/null -w '%{size_download}' http://10.77.100.1:8080/) &&
  [[ $size == 1001 ]]; then
  ok "server lab-ams answers through the tunnel"
else
  fail "nothing through the tunnel ('${size:-}')"
fi

step "The bypass host (10.77.3.30) is reached over the LAN by its /32 route"
route=$(in_lab cli ip -4 route show 10.77.3.30/32)
echo "route: ${route:-none}" | show
before=$(in_lab byp nft -j list counter inet vvlab from_lan | jq '.nftables[1].counter.packets')
if in_lab cli curl -s --max-time 5 -o /dev/null http://10.77.3.30:8080/ && [[ $route == *"via 10.77.1.1"* ]]; then
  after=$(in_lab byp nft -j list counter inet vvlab from_lan | jq '.nftables[1].counter.packets')
  ok "reached from the client's LAN address ($((after - before)) packets)"
else
  fail "the bypass host was not reached over the LAN"
fi

if ((measure)); then
  step "Measure: 60 s connected"
  measure_window connected
  measured "daemon memory after 60 s connected (VmRSS)" "$(rss_kb "$daemon") kB"
  ok "measured"
fi

# -------------------------------------------------------------------- teardown
step "Disconnect"
if out=$(ctl disconnect --wait disconnected --timeout 30 2>&1); then
  echo "$out" | show; ok "disconnected"
else
  echo "$out" | show; fail "not disconnected"
fi

if ((measure)); then
  step "Measure: raw wg-quick up of the same configuration and its first handshake"
  if raw=$(raw_wg_conf); then
    raw_ms=$(raw_wg_up_ms "$raw" 0.025)
    measured "raw wg-quick up + first handshake" "$raw_ms ms"
    [[ -n ${connect_ms:-} && $raw_ms -gt 0 ]] &&
      measured "ratio connect / raw" "$(awk "BEGIN {printf \"%.1f\", $connect_ms / $raw_ms}")"
    ok "measured"
  else
    fail "no configuration file to compare with"
  fi
fi

step "Nothing is left behind on the client: no filters, routes, rules or interfaces"
# "disconnected" is reported as soon as it is asked for; the service tears the
# tunnel down on its next pass, so give that a few seconds.
for _ in $(seq 1 50); do
  left=$(client_leftovers)
  [[ -z $left ]] && break
  sleep 0.2
done
if [[ -z $left ]]; then
  ok "clean"
else
  echo "$left" | show; fail "leftovers after disconnect"
fi

step "The service log holds no password, token or private key"
secrets=$(lab_state)/secrets
collect_secrets "$secrets" "$password"
found=$(scan_logs_for "$secrets")
if [[ -z $found ]]; then
  ok "$(wc -l <"$secrets") secrets looked for, none found in $(wc -l <"$(service_log)" 2>/dev/null || echo 0) log lines"
else
  echo "$found" | show; fail "secrets in the log"
fi
rm -f "$secrets"

if ((measure)); then
  step "Measure: memory after 100 connect/disconnect cycles"
  for ((i = 0; i < 100; i++)); do
    ctl connect --wait connected --timeout 60 >/dev/null 2>&1 || break
    ctl disconnect --wait disconnected --timeout 30 >/dev/null 2>&1 || break
  done
  measured "daemon memory after $i connect/disconnect cycles (VmRSS)" "$(rss_kb "$daemon") kB"
  ok "$i cycles"
fi

if ((keep)); then
  finish
fi

step "Stop the daemon (SIGTERM) and take the lab down"
if lab daemon stop | show && lab down | show; then
  ok "stopped and removed"
else
  fail "stop or down failed"
fi

step "Nothing of the lab is left on the machine"
rest=$( (ip netns list | grep "^$LAB-"; ls -d "/run/vvlab/$LAB" "/etc/netns/$LAB-"* \
  /run/wireguard/"$LAB"*.sock 2>/dev/null) | tr '\n' ' ')
if [[ -z $rest ]]; then
  ok "no namespace, interface, socket or state dir of the lab"
else
  fail "left: $rest"
fi
finish
