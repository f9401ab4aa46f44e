# shellcheck shell=bash
# The shipped systemd unit around the lab daemon: a systemd booted in a container
# (systemd-nspawn: the host's /usr read-only, an /etc overlay holding the unit,
# the lab client's network namespace), since PID 1 here need not be systemd.
# Sourced by scripts/e2e.sh after scripts/lab_session.sh; callers set LAB,
# LAB_BUILD and REPO.

unit_file() { echo "$REPO/packaging/linux/veltvpn.service"; }
nspawn_dir() { echo "$(lab_state)/nspawn"; }
nspawn_pid() { cat "$(nspawn_dir)/nspawn.pid" 2>/dev/null; }
# The container's PID 1 (systemd), the one child of systemd-nspawn.
container_leader() { local p; p=$(nspawn_pid) && [[ -n $p ]] && pgrep -P "$p" | head -1; }
in_container() { local l; l=$(container_leader) && [[ -n $l ]] && nsenter -t "$l" -a "$@"; }

# The exposure figure systemd-analyze gives the unit as shipped.
unit_exposure() {
  systemd-analyze security --offline=true "$(unit_file)" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}

# Lays the container out: the shipped unit unchanged, and a drop-in pointing it
# at the lab build and the lab's state folder (where the lab build keeps its data,
# socket and tunnel configurations); nothing of the confinement is touched.
container_prepare() {
  local root etc state
  root=$(nspawn_dir)/root
  etc=$(nspawn_dir)/etc
  state=$(lab_state)
  mkdir -p "$root"/{usr,etc,var/lib,var/log,run,tmp,proc,sys,dev,root} "$etc/systemd/system" \
    "$(nspawn_dir)/work"
  local d
  for d in bin sbin lib lib64; do ln -sfn "usr/$d" "$root/$d"; done
  # What systemd-nspawn looks for before the /etc overlay is in place.
  rm -f "$root/etc/os-release"
  cp /usr/lib/os-release "$root/etc/os-release"
  install -m 0644 "$(unit_file)" "$etc/systemd/system/veltvpn.service"
  mkdir -p "$etc/systemd/system/veltvpn.service.d"
  cat >"$etc/systemd/system/veltvpn.service.d/lab.conf" <<CONF
[Service]
ExecStart=
ExecStart=$LAB_BUILD/apps/veltvpn/veltvpn
Environment=VELTVPN_LOG_ROOT=$state/log
ReadWritePaths=$state
CONF
  cat >"$etc/systemd/system/vv-lab.target" <<'CONF'
[Unit]
Description=the lab's service alone
Requires=basic.target
Wants=veltvpn.service
After=basic.target veltvpn.service
AllowIsolate=yes
CONF
  cp "/etc/netns/$LAB-cli/resolv.conf" "$etc/resolv.conf"
  cp "/etc/netns/$LAB-cli/hosts" "$etc/hosts"
}

# Boots the container in the background; true once the daemon answers.
# The container keeps CAP_NET_ADMIN (nspawn drops it without a private network
# of its own), so the unit can narrow it down as on a host.
container_boot() {
  local dir
  dir=$(nspawn_dir)
  systemd-nspawn -q -D "$dir/root" --register=no --keep-unit --resolv-conf=off \
    --timezone=off --link-journal=no --console=passive \
    --network-namespace-path="/run/netns/$LAB-cli" --capability=CAP_NET_ADMIN \
    --bind-ro=/usr --overlay="/etc:$dir/etc:/etc" \
    --bind="$(lab_state)" --bind-ro="$LAB_BUILD" \
    --boot -- systemd.unit=vv-lab.target >"$dir/console.log" 2>&1 </dev/null &
  echo $! >"$dir/nspawn.pid"
  local i
  for ((i = 0; i < 240; i++)); do
    ctl --json call GetState >/dev/null 2>&1 && return 0
    kill -0 "$(nspawn_pid)" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}

container_resolver_restored() { ! in_container grep -q 'written by the veltvpn' /etc/resolv.conf; }

unit_property() { in_container systemctl show -P "$1" veltvpn.service 2>/dev/null; }
# A field of the running daemon's /proc status (CapBnd, NoNewPrivs).
daemon_status_field() {
  local pid
  pid=$(unit_property MainPID)
  [[ -n $pid && $pid != 0 ]] && in_container awk -v f="$1:" '$1 == f {print $2}' "/proc/$pid/status"
}

# Powers the container off (bounded), then ends systemd-nspawn if it is still there.
container_halt() {
  local pid i
  pid=$(nspawn_pid)
  [[ -n $pid ]] || return 0
  in_container systemctl poweroff >/dev/null 2>&1 || true
  for ((i = 0; i < 80 && $(kill -0 "$pid" 2>/dev/null && echo 1 || echo 0); i++)); do
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    sleep 1
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  rm -f "$(nspawn_dir)/nspawn.pid"
}
