# Helpers shared by scripts/demo.sh, scripts/e2e.sh and scripts/bench-daemon.sh (sourced, not run).
# Callers set: LAB (lab name), LAB_BUILD (lab build dir), REPO (checkout root).

lab() { bash "$REPO/scripts/lab.sh" --name "$LAB" --build "$LAB_BUILD" "$@"; }
ctl() { lab ctl "$@"; }
in_lab() { local r=$1; shift; ip netns exec "$LAB-$r" "$@"; }
lab_state() { echo "/run/vvlab/$LAB"; }
lab_tunnel() { echo "${LAB}t"; }
service_log() { echo "$(lab_state)/log/orchid5-vpn/vpnservice.log"; }

# GetState's result as JSON (the wire form, so fields are exact).
get_state_json() { ctl --json call GetState 2>/dev/null; }
state_field() { get_state_json | jq -r ".$1 // empty" 2>/dev/null; }

# Waits up to $2 seconds for the tunnel state $1; prints the last state seen.
wait_state() {
  local want=$1 limit=${2:-60} seen="" i
  for ((i = 0; i < limit * 4; i++)); do
    seen=$(state_field state)
    [[ $seen == "$want" ]] && { echo "$seen"; return 0; }
    sleep 0.25
  done
  echo "${seen:-unreachable}"
  return 1
}

probe_total() { lab probe | awk '{s += $2} END {print s + 0}'; }
probe_nonzero() { lab probe | awk '$2 > 0 {printf "%s=%s ", $1, $2}'; }

# Traffic from the client to the leak probe: every kind the kill switch must stop.
# Each send is bounded; the probe's counters tell what arrived.
send_leak_matrix() {
  in_lab cli timeout 2 bash -c 'echo x >/dev/tcp/10.77.1.3/80' 2>/dev/null || true
  in_lab cli timeout 2 bash -c 'echo x >/dev/udp/10.77.1.3/9' 2>/dev/null || true
  in_lab cli ping -c 1 -W 1 10.77.1.3 >/dev/null 2>&1 || true
  in_lab cli timeout 2 bash -c 'echo x >/dev/tcp/fd77:1::3/80' 2>/dev/null || true
  in_lab cli timeout 2 bash -c 'echo x >/dev/udp/fd77:1::3/9' 2>/dev/null || true
  in_lab cli ping -6 -c 1 -W 1 fd77:1::3 >/dev/null 2>&1 || true
}

# DNS to a server other than the tunnel's (the probe), over UDP and TCP.
send_dns_leaks() {
  in_lab cli timeout 2 bash -c \
    'printf "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02cp\x00\x00\x01\x00\x01" >/dev/udp/10.77.1.3/53' \
    2>/dev/null || true
  in_lab cli timeout 2 bash -c 'echo x >/dev/tcp/10.77.1.3/53' 2>/dev/null || true
}

# What the daemon may leave on the client: the tunnel interface, its filter table,
# host routes and policy rules. Prints one line per leftover.
client_leftovers() {
  local tun
  tun=$(lab_tunnel)
  in_lab cli ip link show "$tun" >/dev/null 2>&1 && echo "interface $tun"
  in_lab cli nft list table inet veltvpn >/dev/null 2>&1 && echo "nft table inet veltvpn"
  in_lab cli ip -4 route show table all 2>/dev/null | grep -E "^10\.77\.3\.30 |dev $tun" |
    sed 's/^/route /'
  in_lab cli ip -4 rule show 2>/dev/null | grep -vE "^(0|32766|32767):" | sed 's/^/rule /'
  [[ -S /run/wireguard/$tun.sock ]] && echo "socket /run/wireguard/$tun.sock"
  return 0
}

# Secrets the lab knows: the account passwords it used, every token the control
# plane saw, and the private key in the tunnel's configuration.
collect_secrets() {
  local out=$1
  shift
  : >"$out"
  chmod 600 "$out"
  local p
  for p in "$@"; do echo "$p" >>"$out"; done
  lab admin GET /_admin/requests 2>/dev/null | jq -r '.requests[] |
      ((.headers[] | select(.[0] | ascii_downcase == "authorization") | .[1] | sub("^Bearer ";"")),
       (.body_base64 | @base64d | (fromjson? // {}) | (.refresh_token // empty, .password // empty,
         .code // empty, .new_password // empty)))' 2>/dev/null >>"$out" || true
  local conf
  for conf in "$(lab_state)"/data/wg/*.conf; do
    [[ -f $conf ]] && sed -n 's/^PrivateKey *= *//p' "$conf" | tr -d '\r' >>"$out"
  done
  sort -u -o "$out" "$out"
  sed -i '/^.\{0,5\}$/d' "$out"
}

# Prints every secret found in the service log or the daemon's output (by its
# first characters only), nothing when the logs are clean.
scan_logs_for() {
  local secrets=$1 s f
  while IFS= read -r s; do
    [[ -n $s ]] || continue
    for f in "$(service_log)" "$(lab_state)/daemon.out"; do
      [[ -f $f ]] && grep -qF -- "$s" "$f" && echo "${s:0:4}... in $(basename "$f")"
    done
  done <"$secrets"
  return 0
}

# Processes of the daemon: resident memory (kB) and CPU time (ticks) of a pid.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }
cpu_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat" 2>/dev/null; }

# The raw reference of a connect: the daemon's own WireGuard configuration
# brought up by plain `wg-quick up` in the client namespace, as "<lab>r".
# raw_wg_conf writes it and prints its path (nothing when there is no
# configuration yet); raw_wg_up_ms brings it up, waits up to 10 s for the first
# handshake, looking every $2 seconds, prints the milliseconds that took, and
# takes it down again.
raw_wg_conf() {
  local conf raw
  conf=$(ls "$(lab_state)"/data/wg/*.conf 2>/dev/null | head -1)
  [[ -n $conf ]] || return 1
  raw=$(lab_state)/raw/${LAB}r.conf
  mkdir -p "$(dirname "$raw")"
  tr -d '\r' <"$conf" >"$raw"
  echo "$raw"
}
raw_wg_up_ms() {
  local raw=$1 poll=$2 t0 t1 hs
  t0=$(date +%s%N)
  in_lab cli env PATH="$(lab_state)/bin:$PATH" WG_QUICK_USERSPACE_IMPLEMENTATION=wireguard-go \
    wg-quick up "$raw" >/dev/null 2>&1
  while (($(date +%s%N) - t0 < 10000000000)); do
    hs=$(in_lab cli wg show "${LAB}r" latest-handshakes 2>/dev/null | awk '{print $2}')
    [[ -n $hs && $hs != 0 ]] && break
    sleep "$poll"
  done
  t1=$(date +%s%N)
  in_lab cli env PATH="$(lab_state)/bin:$PATH" wg-quick down "$raw" >/dev/null 2>&1
  echo $(((t1 - t0) / 1000000))
}
