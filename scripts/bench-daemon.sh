#!/usr/bin/env bash
# The running daemon's speed next to references of the same run, in a lab of its
# own (an optimised lab build), then the lab taken down:
#
#   sudo bash scripts/bench-daemon.sh [--name LAB] [--reps N] [--cycles N] [--no-build]
#                                     [--idle-only [--samples N]]
#
# Each figure is measured --reps times (5 unless given), interleaved with its
# reference, and printed as min and median next to the reference's, with the
# ratio of the medians. The machine is shared and noisy: only the ratios count.
# References: a raw `wg-quick up` of the same configuration and its first
# handshake, a bare unix-socket echo server, libnftables in-process with an nft
# set, a plain `nft -f`, OpenSSL (and libsodium) for X25519 and Base64.
# --idle-only measures the idle CPU alone, --samples one-minute samples (1 unless
# given), signed out and then signed in, and prints one line per sample.
set -uo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
LAB=vvlabb
reps=5 cycles=300 build=1 idle_only=0 samples=1
while (($#)); do
  case "$1" in
    --name) LAB=$2; shift ;;
    --reps) reps=$2; shift ;;
    --cycles) cycles=$2; shift ;;
    --no-build) build=0 ;;
    --idle-only) idle_only=1 ;;
    --samples) samples=$2; shift ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
  shift
done
LAB_BUILD=$REPO/build/lab-$LAB-release
# shellcheck source=scripts/lab_session.sh
source "$REPO/scripts/lab_session.sh"

if [[ $(id -u) -ne 0 ]]; then
  echo "bench-daemon: run as root (the lab makes network namespaces)" >&2
  exit 1
fi
say() { echo "bench[$LAB]: $*" >&2; }

# ------------------------------------------------------------------ helpers
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]; else print 0}'; }
minimum() { sort -g | head -1; }
rows=()
# figure, reference text, our values (one per line), reference values, unit
row() {
  local figure=$1 refname=$2 ours=$3 ref=$4 unit=$5
  local omin omed rmin rmed ratio
  omin=$(minimum <<<"$ours") omed=$(median <<<"$ours")
  if [[ -n $ref ]]; then
    rmin=$(minimum <<<"$ref") rmed=$(median <<<"$ref")
    ratio=$(awk -v a="$omed" -v b="$rmed" -v u="$unit" 'BEGIN {
      if (b <= 0 || a <= 0) { print "-"; exit }
      # for rates the reference over ours, so a ratio above 1 is always slower
      printf "%.2fx", (u == "req/s") ? b / a : a / b }')
    rows+=("$(printf '%-44s %14s %14s | %-34s %14s %14s | %8s' "$figure" "$omin" "$omed" \
      "$refname" "$rmin" "$rmed" "$ratio")")
  else
    rows+=("$(printf '%-44s %14s %14s | %-34s %14s %14s | %8s' "$figure" "$omin" "$omed" \
      "$refname" "-" "-" "-")")
  fi
}
# Resident size at rest: a Disconnect is answered before the worker has torn
# the tunnel down, so the figure waits until the daemon used no CPU for 0.5 s
# (at most 5 s).
rss_at_rest() {
  local before after i
  for ((i = 0; i < 10; i++)); do
    before=$(cpu_ticks "$1")
    sleep 0.5
    after=$(cpu_ticks "$1")
    [[ $before == "$after" ]] && break
  done
  rss_kb "$1"
}
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }

load_tool() { echo "$LAB_BUILD/testing/lab/veltvpn-ipc-load"; }
daemon_sock() { echo "$(lab_state)/veltvpn.sock"; }
echo_sock() { echo "$(lab_state)/echo.sock"; }
echo_pid=""

cleanup() {
  [[ -n $echo_pid ]] && kill "$echo_pid" 2>/dev/null
  lab daemon stop >/dev/null 2>&1
  lab down >/dev/null 2>&1
}
trap cleanup EXIT

# ------------------------------------------------------------------ build and lab
if ((build)); then
  say "installing what is missing and building (log: /tmp/bench-daemon-build.log)"
  bash "$REPO/scripts/install-deps.sh" >/tmp/bench-daemon-build.log 2>&1 || exit 1
  {
    LAB_BUILD_TYPE=RelWithDebInfo lab build &&
      cmake --build "$LAB_BUILD" --target veltvpn-ipc-load &&
      { ((idle_only)) || (cd "$REPO" && cmake --preset release >/dev/null &&
        cmake --build --preset release --target crypto_bench nft_bench); }
  } >>/tmp/bench-daemon-build.log 2>&1 || { tail -20 /tmp/bench-daemon-build.log; exit 1; }
fi
lab down >/dev/null 2>&1
lab up >/dev/null || { say "lab up failed"; exit 1; }
lab daemon start >/dev/null || { say "the daemon did not start"; exit 1; }
daemon=$(lab daemon pid)
rss_fresh=$(rss_at_rest "$daemon")

tick_hz=$(getconf CLK_TCK)
# CPU seconds the daemon used over one minute (user + sys, its children with it).
idle_minute() {
  local c0 c1
  c0=$(cpu_ticks "$daemon")
  sleep 60
  c1=$(cpu_ticks "$daemon")
  awk -v a="$c0" -v b="$c1" -v hz="$tick_hz" 'BEGIN {printf "%.3f", (b - a) / hz}'
}
if ((idle_only)); then
  for ((s = 0; s < samples; s++)); do
    echo "idle CPU disconnected, signed out, s per minute: $(idle_minute)"
  done
fi

email="bench-$(date +%s)@example.test"
password="Bench-$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"
printf '%s\n' "$password" | ctl register "$email" >/dev/null 2>&1
printf '%s\n' "$password" | ctl login "$email" >/dev/null 2>&1 || { say "login failed"; exit 1; }
ctl select lab-ams >/dev/null 2>&1 || { say "select failed"; exit 1; }

# ------------------------------------------------------------------ idle CPU
if ((idle_only)); then
  for ((s = 0; s < samples; s++)); do
    echo "idle CPU disconnected, signed in, s per minute: $(idle_minute)"
  done
  exit 0
fi
say "60 s idle, disconnected"
idle_cpu=$(idle_minute)

# ------------------------------------------------------------------ connect
# A first connect writes the configuration the raw reference uses.
ctl connect --wait connected --timeout 60 >/dev/null || { say "the first connect failed"; exit 1; }
ctl disconnect --wait disconnected --timeout 30 >/dev/null
rss_warm=$(rss_at_rest "$daemon")
raw=$(raw_wg_conf) || { say "no configuration for the raw reference"; exit 1; }
raw_up() { raw_wg_up_ms "$raw" 0.005; }

# Each timed phase starts a moment after the one before: what that one deleted
# (a tunnel's nftables tables) is freed by the kernel after an RCU grace period,
# which the exit of any nftables program meanwhile waits for, and that wait
# belongs to neither side.
settle() { sleep 0.3; }
raw_ms="" connect_ms="" ctl_ms=""
say "connect, $reps rounds interleaved with the raw reference"
for ((r = 0; r < reps; r++)); do
  settle
  raw_ms+="$(raw_up)"$'\n'
  settle
  ms=$("$(load_tool)" connect-time "$(daemon_sock)" 60) && connect_ms+="$ms"$'\n'
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
  settle
  raw_ms+="$(raw_up)"$'\n'
  settle
  # Started as the raw reference's wg-quick is, not through lab.sh.
  t0=$(date +%s%N)
  in_lab cli "$LAB_BUILD/apps/veltvpnctl/veltvpnctl" connect --wait connected --timeout 60 \
    >/dev/null && ctl_ms+="$(ms_since "$t0")"$'\n'
  ctl disconnect --wait disconnected --timeout 30 >/dev/null
done
row "Connect -> CONNECTED (GetState every 10 ms), ms" "raw wg-quick up + handshake" \
  "${connect_ms%$'\n'}" "${raw_ms%$'\n'}" ms
row "veltvpnctl connect --wait connected, ms" "raw wg-quick up + handshake" \
  "${ctl_ms%$'\n'}" "${raw_ms%$'\n'}" ms

# ------------------------------------------------------------------ GetState
"$(load_tool)" echo "$(echo_sock)" >/dev/null 2>&1 &
echo_pid=$!
sleep 0.3
request='{"id":1,"method":"GetState"}'
# One load of 2 s: "rate p50 p99 count errors".
load() { "$(load_tool)" load "$1" "$2" 2 "$request"; }
getstate_rows() {
  local what=$1 clients=$2 r out dr="" dp99="" er="" ep99=""
  for ((r = 0; r < reps; r++)); do
    out=$(load "$(echo_sock)" "$clients")
    er+="$(cut -d' ' -f1 <<<"$out")"$'\n' ep99+="$(cut -d' ' -f3 <<<"$out")"$'\n'
    out=$(load "$(daemon_sock)" "$clients")
    dr+="$(cut -d' ' -f1 <<<"$out")"$'\n' dp99+="$(cut -d' ' -f3 <<<"$out")"$'\n'
  done
  row "GetState $what, $clients client(s), req/s" "bare unix-socket echo server" \
    "${dr%$'\n'}" "${er%$'\n'}" req/s
  row "GetState $what, $clients client(s), p99 ms" "bare unix-socket echo server" \
    "${dp99%$'\n'}" "${ep99%$'\n'}" ms
}
say "GetState load, $reps rounds interleaved with the echo server"
ctl connect --wait connected --timeout 60 >/dev/null || say "not connected for the load"
getstate_rows connected 1
getstate_rows connected 16
ctl disconnect --wait disconnected --timeout 30 >/dev/null
getstate_rows disconnected 16

# ------------------------------------------------------------------ memory
say "$cycles connect/disconnect cycles"
for ((i = 0; i < cycles; i++)); do
  ctl connect --wait connected --timeout 60 >/dev/null 2>&1 || break
  ctl disconnect --wait disconnected --timeout 30 >/dev/null 2>&1 || break
done
rss_after=$(rss_at_rest "$daemon")

row "idle CPU disconnected, s per minute" "(goal <= 0.03)" "$idle_cpu" "" s
row "RSS fresh, kB" "(goal <= 12288)" "$rss_fresh" "" kB
row "RSS after the first connect, kB" "(libraries' pages touched)" "$rss_warm" "" kB
row "RSS after $i more connect cycles, kB" "(goal: growth <= 2048)" "$rss_after" "" kB
row "RSS growth over the $i cycles, kB" "(goal <= 2048)" "$((rss_after - rss_warm))" "" kB

# ------------------------------------------------------------------ in-process benches
say "allowlist and kill switch (nft_bench), X25519 and Base64 (crypto_bench)"
nft_out=$("$REPO/build/release/bench/nft_bench/nft_bench" 2>&1)
# Repetitions interleaved at random, so load that comes and goes falls on both sides.
crypto_out=$("$REPO/build/release/bench/crypto/crypto_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2 2>&1)

lab daemon stop >/dev/null 2>&1
lab down >/dev/null 2>&1
trap - EXIT
[[ -n $echo_pid ]] && kill "$echo_pid" 2>/dev/null

echo
printf '%-44s %14s %14s | %-34s %14s %14s | %8s\n' "figure" "ours min" "ours median" \
  "reference" "ref min" "ref median" "ratio"
printf '%s\n' "${rows[@]}"
echo
echo "allowlist update and removal (in-process; median of its rounds):"
sed -n '/^operation/,$p' <<<"$nft_out"
echo
echo "X25519 and Base64 (median of $reps repetitions, interleaved):"
sed -n '/^case/,$p' <<<"$crypto_out"
