#!/usr/bin/env bash
# The lab: the real daemon connecting through WireGuard in network namespaces.
#
#   scripts/lab.sh build  [--name N]      configure and build the lab build of the daemon
#   scripts/lab.sh up     [--name N]      make the namespaces and start the servers
#   scripts/lab.sh down   [--name N]      remove everything of the lab (also after a crash)
#   scripts/lab.sh status [--name N]      what exists, what runs, the probe's counters
#   scripts/lab.sh daemon start|stop|kill|pid [--name N]
#   scripts/lab.sh ctl ARGS...            veltvpnctl inside the client namespace
#   scripts/lab.sh exec ROLE CMD...       a command in the namespace of a role (cli, gw, ...)
#   scripts/lab.sh probe [reset]          packets that reached the leak probe
#   scripts/lab.sh admin METHOD PATH [JSON]   the test control plane's admin API
#   scripts/lab.sh cp-down|cp-up          the control plane refuses / accepts connections
#
# Network (the same in every lab; namespaces keep labs apart):
#   LAN 10.77.1.0/24 + fd77:1::/64: gateway .1 (DNS), client .2, leak probe .3
#   WAN 10.77.2.0/24: gateway .1, control plane .10, WireGuard servers .21 .22,
#       a server that never answers .23, download source .40
#   bypass segment 10.77.3.0/24 behind the gateway, reachable from the LAN only:
#       bypass host .30
#   tunnel 10.77.100.0/24: servers .1, client .2 (IPv4 only); the profile's DNS is the
#       LAN gateway, so names resolve while a tunnel waits for a server that never answers
# Names: namespaces "<lab>-<role>", WireGuard interfaces "<lab>s1", "<lab>s2" (those
# are machine-wide), state under /run/vvlab/<lab>/. The lab build's constants point
# the daemon's data root, socket, CA, stage dir and tunnel name there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
lab=vvlab
build=""
args=()
while (($#)); do
  case "$1" in
    --name) lab=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
if [[ ! $lab =~ ^vvlab[a-z0-9]{0,5}$ ]]; then
  echo "lab: the name must be vvlab plus up to 5 of [a-z0-9]" >&2
  exit 2
fi
build=${build:-$here/build/lab-$lab}
state=/run/vvlab/$lab
roles=(cli gw probe byp cp web s1 s2 s3)
tunnel_name=${lab}t
cp_host=cp.$lab.test
cp_port=8443

ns() { echo "$lab-$1"; }
in_ns() { local n; n=$(ns "$1"); shift; ip netns exec "$n" "$@"; }
say() { echo "lab[$lab]: $*"; }
die() { echo "lab[$lab]: $*" >&2; exit 1; }

need_root() { [[ $(id -u) -eq 0 ]] || die "needs root"; }

# ---------------------------------------------------------------- build
cmd_build() {
  local jobs=${LAB_JOBS:-$(nproc)}
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${LAB_BUILD_TYPE:-Debug}" \
    -DVELTVPN_BUILD_BENCH=OFF \
    -DVELTVPN_DATA_ROOT="$state/data" \
    -DVELTVPN_STAGE_DIR="$state/stage/" \
    -DVELTVPN_PIPE_NAME="$state/veltvpn.sock" \
    -DVELTVPN_MACHINE_KEY_FILE="$state/machine.key" \
    -DVELTVPN_CP_BASE_URL="https://$cp_host" \
    -DVELTVPN_CP_CA_FILE="$state/ca/ca.pem" \
    -DVELTVPN_TUNNEL_NAME="$tunnel_name" \
    -DVELTVPN_TUNNEL_CONF_DIR="$state/tunnels" \
    -DVELTVPN_WIREGUARD_EXE="$state/bin/veltvpn-wireguard" \
    -DVELTVPN_WG_EXE="$state/bin/wg" \
    -DVELTVPN_STALE_TUNNEL_SECONDS=20 >/dev/null

  # Every target the lab runs exists in a Linux build; naming them outright means a
  # busy machine can never drop one from the list.
  cmake --build "$build" -j "$jobs" \
    --target veltvpn-test-cp veltvpn-lab-tool veltvpn veltvpnctl veltvpn-wireguard
  local bin
  for bin in "$(bin_cp)" "$(bin_tool)" "$(bin_daemon)" "$(bin_ctl)" \
    "$build/apps/veltvpn-wireguard/veltvpn-wireguard"; do
    [[ -x $bin ]] || die "build left no $bin"
  done
}

bin_cp() { echo "$build/testing/controlplane/veltvpn-test-cp"; }
bin_tool() { echo "$build/testing/lab/veltvpn-lab-tool"; }
bin_daemon() { echo "$build/apps/veltvpn/veltvpn"; }
bin_ctl() { echo "$build/apps/veltvpnctl/veltvpnctl"; }

# A background process in a namespace, its pid kept so down can end it.
spawn() {
  local role=$1 tag=$2
  shift 2
  # A plain command (not a function) in the background, so $! is its own pid.
  ip netns exec "$(ns "$role")" "$@" >"$state/$tag.out" 2>&1 </dev/null &
  echo $! >"$state/$tag.pid"
}

wait_for_line() {
  local file=$1 pattern=$2 tries=${3:-100}
  while ((tries-- > 0)); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# ---------------------------------------------------------------- up
link() {  # link ROLE_A IF_A ROLE_B IF_B: a veth pair between two namespaces
  ip -n "$(ns "$1")" link add "$2" type veth peer name "$4" netns "$(ns "$3")"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$3")" link set "$4" up
}

host_in() {  # host_in ROLE IF ADDR4/LEN GW4 [ADDR6/LEN GW6]
  local n
  n=$(ns "$1")
  ip -n "$n" addr add "$3" dev "$2"
  ip -n "$n" route add default via "$4"
  if (($# > 4)); then
    ip -n "$n" -6 addr add "$5" dev "$2" nodad
    ip -n "$n" -6 route add default via "$6"
  fi
}

make_network() {
  local r
  for r in "${roles[@]}"; do
    ip netns add "$(ns "$r")"
    ip -n "$(ns "$r")" link set lo up
  done
  local gw
  gw=$(ns gw)
  ip -n "$gw" link add lan type bridge
  ip -n "$gw" link add wan type bridge
  ip -n "$gw" link set lan up
  ip -n "$gw" link set wan up
  ip -n "$gw" addr add 10.77.1.1/24 dev lan
  ip -n "$gw" -6 addr add fd77:1::1/64 dev lan nodad
  ip -n "$gw" addr add 10.77.2.1/24 dev wan
  in_ns gw sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  local role
  for role in cli probe; do
    link gw "l-$role" "$role" eth0
    ip -n "$gw" link set "l-$role" master lan
  done
  for role in cp web s1 s2 s3; do
    link gw "w-$role" "$role" eth0
    ip -n "$gw" link set "w-$role" master wan
  done
  link gw byp byp eth0
  ip -n "$gw" addr add 10.77.3.1/24 dev byp
  host_in cli eth0 10.77.1.2/24 10.77.1.1 fd77:1::2/64 fd77:1::1
  host_in probe eth0 10.77.1.3/24 10.77.1.1 fd77:1::3/64 fd77:1::1
  host_in byp eth0 10.77.3.30/24 10.77.3.1
  host_in cp eth0 10.77.2.10/24 10.77.2.1
  host_in web eth0 10.77.2.40/24 10.77.2.1
  host_in s1 eth0 10.77.2.21/24 10.77.2.1
  host_in s2 eth0 10.77.2.22/24 10.77.2.1
  host_in s3 eth0 10.77.2.23/24 10.77.2.1
}

make_filters() {
  # The bypass segment is reached from the LAN only, never from the WAN (so not
  # through a WireGuard server either).
  in_ns gw nft -f - <<'EOF'
table inet vvlab {
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip daddr 10.77.3.0/24 iifname != "lan" drop
  }
}
EOF
  # The leak probe counts what reaches its own addresses (neighbour discovery aside).
  in_ns probe nft -f - <<'EOF'
table inet vvlab {
  counter v4_tcp {}
  counter v4_udp {}
  counter v4_icmp {}
  counter v4_other {}
  counter v6_tcp {}
  counter v6_udp {}
  counter v6_icmp {}
  counter v6_other {}
  chain count {
    type filter hook prerouting priority -300; policy accept;
    icmpv6 type { nd-router-solicit, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, nd-redirect } accept
    meta nfproto ipv4 ip daddr 10.77.1.3 meta l4proto tcp counter name v4_tcp accept
    meta nfproto ipv4 ip daddr 10.77.1.3 meta l4proto udp counter name v4_udp accept
    meta nfproto ipv4 ip daddr 10.77.1.3 meta l4proto icmp counter name v4_icmp accept
    meta nfproto ipv4 ip daddr 10.77.1.3 counter name v4_other accept
    meta nfproto ipv6 ip6 daddr { fd77:1::3, fe80::/64 } meta l4proto tcp counter name v6_tcp accept
    meta nfproto ipv6 ip6 daddr { fd77:1::3, fe80::/64 } meta l4proto udp counter name v6_udp accept
    meta nfproto ipv6 ip6 daddr { fd77:1::3, fe80::/64 } meta l4proto ipv6-icmp counter name v6_icmp accept
    meta nfproto ipv6 ip6 daddr { fd77:1::3, fe80::/64 } counter name v6_other accept
  }
}
EOF
  # The bypass host counts by source: the client's LAN address or anything else.
  in_ns byp nft -f - <<'EOF'
table inet vvlab {
  counter from_lan {}
  counter from_other {}
  chain count {
    type filter hook prerouting priority -300; policy accept;
    ip saddr 10.77.1.2 counter name from_lan accept
    meta nfproto ipv4 counter name from_other accept
  }
}
EOF
  # A WireGuard server that never answers: its handshakes are counted and dropped.
  in_ns s3 nft -f - <<'EOF'
table inet vvlab {
  counter handshakes {}
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport 51820 counter name handshakes drop
  }
}
EOF
  # The control plane listens on its loopback only; its public address forwards there.
  in_ns cp sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.eth0.route_localnet=1
  in_ns cp nft -f - <<EOF
table ip vvlab {
  chain pre {
    type nat hook prerouting priority -100; policy accept;
    ip daddr 10.77.2.10 tcp dport 443 dnat to 127.0.0.1:$cp_port
  }
}
EOF
}

start_wg_server() {  # start_wg_server ROLE: wireguard-go on the role's interface
  local role=$1 ifname=$lab$1
  umask 077
  wg genkey >"$state/$role.key"
  wg pubkey <"$state/$role.key" >"$state/$role.pub"
  rm -f "/run/wireguard/$ifname.sock"
  ip netns exec "$(ns "$role")" env WG_PROCESS_FOREGROUND=1 wireguard-go "$ifname" \
    >"$state/wg-$role.out" 2>&1 </dev/null &
  echo $! >"$state/wg-$role.pid"
  local tries=100
  until in_ns "$role" ip link show "$ifname" >/dev/null 2>&1 &&
    [[ -S /run/wireguard/$ifname.sock ]]; do
    ((tries-- > 0)) || die "wireguard-go did not start in $role"
    sleep 0.05
  done
  in_ns "$role" wg set "$ifname" listen-port 51820 private-key "$state/$role.key"
  in_ns "$role" ip addr add 10.77.100.1/24 dev "$ifname"
  in_ns "$role" ip link set "$ifname" up
  in_ns "$role" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$role" nft -f - <<EOF
table ip vvlab {
  chain post {
    type nat hook postrouting priority 100; policy accept;
    oifname "eth0" ip saddr 10.77.100.0/24 masquerade
  }
}
EOF
}

admin() {  # admin METHOD PATH [JSON]
  local method=$1 path=$2 body=${3:-}
  local token
  token=$(cat "$state/cp.token")
  local opts=(-sS --max-time 10 --cacert "$state/ca/ca.pem" -H "X-Admin-Token: $token"
    -X "$method" "https://127.0.0.1:$cp_port$path")
  # A POST always carries a body: without a length the server would wait for one.
  [[ -z $body && $method != GET ]] && body='{}'
  if [[ -n $body ]]; then
    opts+=(-H "Content-Type: application/json" --data-binary "$body")
  fi
  in_ns cp curl "${opts[@]}"
}

start_cp() {
  mkdir -p "$state/ca"
  spawn cp cp "$(bin_cp)" --port "$cp_port" --cert-dir "$state/ca" --keep-connections \
    --cert-names "DNS:$cp_host,IP:127.0.0.1,IP:10.77.2.10"
  wait_for_line "$state/cp.out" "listening" 200 || die "the control plane did not start: $(cat "$state/cp.out")"
  sed -n 's/.*admin-token=\([0-9a-zA-Z]*\).*/\1/p' "$state/cp.out" >"$state/cp.token"
  chmod 600 "$state/cp.token"
  local k1 k2 k3
  k1=$(cat "$state/s1.pub")
  k2=$(cat "$state/s2.pub")
  k3=$(wg genkey | wg pubkey)
  admin POST /_admin/wireguard "{\"public_key\":\"$k1\",\"endpoint\":\"10.77.2.21:51820\",
    \"client_address\":\"10.77.100.2/32\",\"allowed_ips\":[\"0.0.0.0/0\"],
    \"dns\":[\"10.77.1.1\"],\"persistent_keepalive\":25}" >/dev/null
  admin POST /_admin/catalog "{\"servers\":[
    {\"server_id\":\"lab-ams\",\"name\":\"Amsterdam\",\"country\":\"NL\",\"city\":\"Amsterdam\",
     \"latitude\":52.37,\"longitude\":4.9,\"public_egress_ip\":\"10.77.2.21\",\"online\":true,
     \"last_seen_age_seconds\":5,\"endpoint\":\"10.77.2.21:51820\",\"server_public_key\":\"$k1\"},
    {\"server_id\":\"lab-osl\",\"name\":\"Oslo\",\"country\":\"NO\",\"city\":\"Oslo\",
     \"latitude\":59.91,\"longitude\":10.75,\"public_egress_ip\":\"10.77.2.22\",\"online\":true,
     \"last_seen_age_seconds\":5,\"endpoint\":\"10.77.2.22:51820\",\"server_public_key\":\"$k2\"},
    {\"server_id\":\"lab-mute\",\"name\":\"Silent\",\"country\":\"IS\",\"city\":\"Reykjavik\",
     \"latitude\":64.14,\"longitude\":-21.94,\"public_egress_ip\":\"10.77.2.23\",\"online\":true,
     \"last_seen_age_seconds\":5,\"endpoint\":\"10.77.2.23:51820\",\"server_public_key\":\"$k3\"}
  ]}" >/dev/null
}

# The servers' peer lists follow the control plane: every key a device uploaded
# becomes the one peer of the client's tunnel address on each server.
sync_loop() {
  local last=""
  while [[ -d $state ]]; do
    local requests ids id key keys=""
    requests=$(admin GET /_admin/requests 2>/dev/null) || { sleep 0.3; continue; }
    ids=$(jq -r '.requests[] | select(.method=="PUT") | .path
      | select(test("^/v1/devices/[^/]+/wg-key$")) | split("/")[3]' <<<"$requests" 2>/dev/null |
      sort -u) || ids=""
    for id in $ids; do
      key=$(admin POST /_admin/device "{\"device_id\":\"$id\"}" 2>/dev/null |
        jq -r '.wg_public_key // empty' 2>/dev/null) || key=""
      [[ -n $key ]] && keys+="$key "
    done
    if [[ -n $keys && $keys != "$last" ]]; then
      local role peer
      for role in s1 s2; do
        for peer in $(in_ns "$role" wg show "$lab$role" peers 2>/dev/null); do
          [[ " $keys " == *" $peer "* ]] || in_ns "$role" wg set "$lab$role" peer "$peer" remove
        done
        # The servers' own keepalives: a live lab tunnel receives something every
        # 5 s, so the lab build's short dead-server limit never fires on a live one.
        for key in $keys; do
          in_ns "$role" wg set "$lab$role" peer "$key" allowed-ips 10.77.100.2/32 \
            persistent-keepalive 5
        done
      done
      echo "$(date -u +%T) peers: $keys"
      last=$keys
    fi
    sleep 0.3
  done
}

setup_client() {
  # The split-tunnel seed beside the daemon: the bypass host, and the control plane,
  # which a tunnel for 0.0.0.0/0 would otherwise carry (and lose while no server answers).
  mkdir -p "$build/apps/veltvpn/data"
  printf '[domains]\n%s\n[ips]\n10.77.3.30\n' "$cp_host" >"$build/apps/veltvpn/data/runtime.seed"
  mkdir -p "/etc/netns/$(ns cli)" "$state/bin" "$state/log"
  echo "nameserver 10.77.1.1" >"/etc/netns/$(ns cli)/resolv.conf"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"/etc/netns/$(ns cli)/hosts"
  # wg-quick hands DNS lines to resolvconf, which Debian does not install: the
  # client's resolver stays the LAN gateway.
  cat >"$state/bin/resolvconf" <<'EOF'
#!/bin/sh
cat >/dev/null
exit 0
EOF
  chmod 755 "$state/bin/resolvconf"
  # The daemon's two tools, counted per launch (the demo's measurements).
  local tool real
  for tool in wg veltvpn-wireguard; do
    real=/usr/bin/wg
    [[ $tool == wg ]] || real=$build/apps/veltvpn-wireguard/veltvpn-wireguard
    printf '#!/bin/sh\necho %s >>%s/launches.log\nexec %s "$@"\n' "$tool" "$state" "$real" \
      >"$state/bin/$tool"
    chmod 755 "$state/bin/$tool"
  done
}

cmd_up() {
  need_root
  [[ -x $(bin_cp) && -x $(bin_tool) ]] || die "no lab build in $build (run: scripts/lab.sh build)"
  if [[ -e $state ]] || ip netns list | grep -q "^$lab-"; then
    cmd_down >/dev/null
  fi
  mkdir -p "$state"
  chmod 700 "$state"
  make_network
  make_filters
  # A way to stop half-way, as a crash would, so tests can show that down still
  # removes everything.
  [[ ${LAB_CRASH_AFTER:-} == network ]] && kill -KILL $$
  spawn gw dns "$(bin_tool)" dns 10.77.1.1 "$cp_host=10.77.2.10" "$state/dns.log"
  spawn web web "$(bin_tool)" http 10.77.2.40 8080 $((64 * 1024 * 1024))
  spawn byp byp "$(bin_tool)" http 10.77.3.30 8080 1024
  start_wg_server s1
  [[ ${LAB_CRASH_AFTER:-} == server ]] && kill -KILL $$
  start_wg_server s2
  # Each server answers on its tunnel address with a body of its own size (1001, 1002
  # bytes), so a download tells which server carries the tunnel.
  spawn s1 http-s1 "$(bin_tool)" http 10.77.100.1 8080 1001
  spawn s2 http-s2 "$(bin_tool)" http 10.77.100.1 8080 1002
  start_cp
  setup_client
  "$0" --name "$lab" --build "$build" _sync >"$state/sync.out" 2>&1 </dev/null &
  echo $! >"$state/sync.pid"
  wait_for_line "$state/dns.out" "dns on" || die "the DNS responder did not start"
  say "up: client namespace $(ns cli), control plane https://$cp_host"
}

# ---------------------------------------------------------------- daemon
daemon_pid() { cat "$state/daemon.pid" 2>/dev/null || true; }

alive() {  # a zombie counts as gone
  local pid=$1 st
  [[ -n $pid ]] || return 1
  st=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ -n $st && $st != Z ]]
}

cmd_daemon() {
  need_root
  [[ -d $state ]] || die "the lab is not up"
  case "${1:-}" in
    start)
      local pid
      pid=$(daemon_pid)
      alive "$pid" && die "the daemon runs already (pid $pid)"
      [[ -x $(bin_daemon) ]] || die "no daemon in the lab build ($(bin_daemon))"
      if ! alive "$(cat "$state/notify.pid" 2>/dev/null || true)"; then
        "$(bin_tool)" notify "$state/notify.sock" "$state/notify.log" >"$state/notify.out" 2>&1 \
          </dev/null &
        echo $! >"$state/notify.pid"
        wait_for_line "$state/notify.out" "notify on" || die "no notify socket"
      fi
      : >"$state/notify.log"
      ip netns exec "$(ns cli)" env -i PATH="$state/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
        NOTIFY_SOCKET="$state/notify.sock" VELTVPN_LOG_ROOT="$state/log" \
        "$(bin_daemon)" >>"$state/daemon.out" 2>&1 </dev/null &
      echo $! >"$state/daemon.pid"
      if ! wait_for_line "$state/notify.log" "READY=1" 200; then
        die "the daemon did not report READY=1 (see $state/daemon.out)"
      fi
      say "daemon running (pid $(daemon_pid)), READY=1 received"
      ;;
    stop)
      # The service's own stop limits add up to 18 s (tunnel 8 s, then 5 s per thread).
      local pid tries=400
      pid=$(daemon_pid)
      alive "$pid" || { say "daemon not running"; return 0; }
      kill -TERM "$pid"
      while alive "$pid" && ((tries-- > 0)); do sleep 0.05; done
      alive "$pid" && die "the daemon did not stop within 20 s"
      say "daemon stopped"
      ;;
    kill)
      local pid tries=100
      pid=$(daemon_pid)
      alive "$pid" || { say "daemon not running"; return 0; }
      kill -KILL "$pid"
      while alive "$pid" && ((tries-- > 0)); do sleep 0.05; done
      say "daemon killed"
      ;;
    pid) daemon_pid ;;
    *) die "daemon start|stop|kill|pid" ;;
  esac
}

# ---------------------------------------------------------------- down
kill_pids() {  # TERM, a short wait, then KILL; pids are ours (recorded or in our namespaces)
  local pids=("$@") pid tries=40
  ((${#pids[@]})) || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  while ((tries-- > 0)); do
    local left=0
    for pid in "${pids[@]}"; do alive "$pid" && left=1; done
    ((left)) || return 0
    sleep 0.05
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}

cmd_down() {
  need_root
  local pids=() f r n
  for f in "$state"/*.pid; do
    [[ -e $f ]] || continue
    local p
    p=$(cat "$f" 2>/dev/null || true)
    [[ $p =~ ^[0-9]+$ ]] && pids+=("$p")
  done
  # Whatever still runs in the lab's namespaces was started there by the lab.
  for r in "${roles[@]}"; do
    n=$(ns "$r")
    if ip netns list | grep -q "^$n\( \|$\)"; then
      local q
      for q in $(ip netns pids "$n" 2>/dev/null); do pids+=("$q"); done
    fi
  done
  kill_pids "${pids[@]+"${pids[@]}"}"
  for r in "${roles[@]}"; do
    n=$(ns "$r")
    ip netns list | grep -q "^$n\( \|$\)" && ip netns del "$n"
    rm -rf "/etc/netns/$n"
  done
  rm -f "/run/wireguard/${lab}s1.sock" "/run/wireguard/${lab}s2.sock" \
    "/run/wireguard/$tunnel_name.sock" "/run/wireguard/${lab}r.sock"
  rm -rf "$state"
  rmdir /run/vvlab 2>/dev/null || true
  say "down: nothing of the lab is left"
}

# ---------------------------------------------------------------- status
probe_counts() {  # "name packets" per counter of the probe
  in_ns probe nft -j list counters table inet vvlab |
    jq -r '.nftables[] | select(.counter) | .counter | "\(.name) \(.packets)"'
}

cmd_probe() {
  if [[ ${1:-} == reset ]]; then
    in_ns probe nft reset counters table inet vvlab >/dev/null
    return 0
  fi
  probe_counts
}

cmd_status() {
  local r n up=0
  for r in "${roles[@]}"; do
    n=$(ns "$r")
    if ip netns list | grep -q "^$n\( \|$\)"; then
      up=$((up + 1))
    fi
  done
  echo "lab $lab: $up of ${#roles[@]} namespaces, state dir $([[ -d $state ]] && echo "$state" || echo none)"
  ((up)) || return 0
  local pid
  pid=$(daemon_pid)
  if alive "$pid"; then echo "daemon: running, pid $pid"; else echo "daemon: not running"; fi
  for r in s1 s2; do
    in_ns "$r" wg show "$lab$r" 2>/dev/null | sed "s/^/  $r: /" || true
  done
  echo "leak probe:"
  probe_counts 2>/dev/null | sed 's/^/  /' || true
  echo "client interfaces:"
  in_ns cli ip -br addr 2>/dev/null | sed 's/^/  /' || true
}

case "${1:-}" in
  build) cmd_build ;;
  up) cmd_up ;;
  down) cmd_down ;;
  status) cmd_status ;;
  daemon) shift; cmd_daemon "$@" ;;
  ctl) shift; in_ns cli "$(bin_ctl)" "$@" ;;
  exec) shift; r=$1; shift; in_ns "$r" "$@" ;;
  probe) shift; cmd_probe "$@" ;;
  admin) shift; admin "$@" ;;
  cp-down)
    in_ns cp nft -f - <<'EOF'
table inet vvlabdown {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "eth0" tcp dport 8443 reject with tcp reset
  }
}
EOF
    ;;
  cp-up) in_ns cp nft delete table inet vvlabdown 2>/dev/null || true ;;
  _sync) sync_loop ;;
  *) sed -n '3,13p' "$0"; exit 2 ;;
esac
