#!/usr/bin/env bash
# Runs one Windows test program under Wine with a machine of its own to look at:
#   wine-isolated-run.sh TEMPLATE_PREFIX TEST_CP PROGRAM.exe [ARGS...]
#   wine-isolated-run.sh TEMPLATE_PREFIX TEST_CP SCRIPT.sh [ARGS...]
# A script runs under bash inside, with VV12_WINE ("wine-run.sh PREFIX", to run a
# Windows program) and the control plane's variables below. VV12_CP_PORT fixes the
# trusted control plane's port, VV12_CP_ACCOUNT (EMAIL:PASSWORD) gives it an account.
# - a network namespace "vv12w<pid>" with loopback and one veth adapter whose
#   addresses and routes the program's tests know (VELTVPN_ISOLATED_* below);
# - two stand-in control planes (TEST_CP, the Linux build) on its loopback: one
#   whose CA Wine trusts, through a private copy of the host's CA bundle bound
#   over it in this namespace only, and one whose CA it does not;
# - a Wine prefix of its own, hard-linked from TEMPLATE_PREFIX (made once), so that
#   its Wine server, which owns the sockets and the trusted roots it imported, is
#   started inside and only for this run; stopped with `wineserver -k` after.
# Everything made here is removed on exit; nothing outside the namespace changes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VV12_INSIDE:-} != 1 ]]; then
  prefix=$(realpath -m "$1")
  testcp=$2
  shift 2
  if [[ ! -x ${testcp} ]]; then
    echo "wine-isolated-run: no stand-in control plane at ${testcp} (build the default preset)" >&2
    exit 1
  fi
  # A run killed outright (a test's timeout) leaves its namespace behind: remove
  # those of runs whose process is gone.
  for stale in $(ip netns list | grep -o '^vv12w[0-9]*' || true); do
    kill -0 "${stale#vv12w}" 2>/dev/null || ip netns del "${stale}" 2>/dev/null || true
  done
  ns="vv12w$$"
  trap 'ip netns del "${ns}" 2>/dev/null || true' EXIT
  # Made anew when a step fails: the veth creation has been seen to fail now and
  # then while parallel runs make and remove namespaces.
  make_namespace() {
    ip netns del "${ns}" 2>/dev/null || true
    ip netns add "${ns}" &&
      ip -n "${ns}" link set lo up &&
      ip -n "${ns}" link add vv12a type veth peer name vv12b &&
      ip -n "${ns}" link set vv12a up &&
      ip -n "${ns}" link set vv12b up &&
      ip -n "${ns}" addr add 10.12.0.2/24 dev vv12a &&
      ip -n "${ns}" route add default via 10.12.0.1 dev vv12a &&
      ip -n "${ns}" route add 198.51.100.0/24 via 10.12.0.1 dev vv12a metric 7 &&
      ip -n "${ns}" route add 203.0.113.9/32 dev vv12a
  }
  made=0
  for _ in 1 2 3; do
    if make_namespace; then
      made=1
      break
    fi
    sleep 0.2
  done
  if ((made == 0)); then
    echo "wine-isolated-run: cannot set up the network namespace ${ns}" >&2
    exit 1
  fi
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy no_proxy NO_PROXY
  export VV12_INSIDE=1 VV12_PREFIX=${prefix} VV12_TESTCP=${testcp}
  # ip netns exec already gives a mount namespace of its own; unshare makes sure
  # the CA bundle's bind mount can never reach the host's.
  set +e
  ip netns exec "${ns}" unshare -m --propagation private "$0" "$@"
  rc=$?
  set -e
  exit "${rc}"
fi

work=$(mktemp -d /tmp/vv12-wine-isolated.XXXXXX)
cp_pids=()
prefix="${work}/prefix"
cleanup() {
  if [[ -d ${prefix} ]]; then
    "${here}/wine-run.sh" "${prefix}" --stop
  fi
  for pid in "${cp_pids[@]}"; do
    kill "${pid}" 2>/dev/null || true
    wait "${pid}" 2>/dev/null || true
  done
  rm -rf "${work}"
}
trap cleanup EXIT

# A CA and a server certificate for localhost and 127.0.0.1 in DIR. RSA, not the
# stand-in's own ECDSA ones: Wine 8 refuses a valid ECDSA signature whose r or s
# is shorter than 32 bytes (about one certificate in a hundred), which would make
# a test fail by chance.
make_certs() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "${dir}/ca.key" -out "${dir}/ca.pem" \
    -days 2 -subj "/CN=veltvpn test control plane CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout "${dir}/server.key" -out "${dir}/server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" \
    "subjectAltName=DNS:localhost,IP:127.0.0.1" "authorityKeyIdentifier=keyid" >"${dir}/ext.cnf"
  openssl x509 -req -in "${dir}/server.csr" -CA "${dir}/ca.pem" -CAkey "${dir}/ca.key" \
    -CAcreateserial -days 2 -extfile "${dir}/ext.cnf" -out "${dir}/server.pem" 2>/dev/null
  chmod 600 "${dir}/ca.key" "${dir}/server.key"
}

# Starts one control plane; sets cp_url, cp_ca and cp_token from its first line.
start_cp() {
  local name=$1 out
  out="${work}/${name}.out"
  mkdir -p "${work}/${name}"
  make_certs "${work}/${name}"
  local extra=()
  if [[ ${name} == trusted && -n ${VV12_CP_PORT:-} ]]; then
    extra+=(--port "${VV12_CP_PORT}")
  fi
  if [[ ${name} == trusted && -n ${VV12_CP_ACCOUNT:-} ]]; then
    extra+=(--account "${VV12_CP_ACCOUNT}")
  fi
  "${VV12_TESTCP}" --cert "${work}/${name}/server.pem" --key "${work}/${name}/server.key" \
    --ca "${work}/${name}/ca.pem" --parent-pid $$ "${extra[@]}" >"${out}" 2>&1 &
  cp_pids+=($!)
  local line="" i
  for ((i = 0; i < 200; i++)); do
    line=$(grep -m1 '^veltvpn-test-cp: listening ' "${out}" || true)
    [[ -n ${line} ]] && break
    sleep 0.05
  done
  if [[ -z ${line} ]]; then
    echo "wine-isolated-run: control plane ${name} did not start:" >&2
    cat "${out}" >&2
    exit 1
  fi
  cp_url=$(sed -E 's/.* listening (https:[^ ]+) .*/\1/' <<<"${line}")
  cp_ca=$(sed -E 's/.* ca=([^ ]+) .*/\1/' <<<"${line}")
  cp_token=$(sed -E 's/.* admin-token=([^ ]+).*/\1/' <<<"${line}")
}

start_cp trusted
bundle="${work}/ca-certificates.crt"
cat /etc/ssl/certs/ca-certificates.crt "${cp_ca}" >"${bundle}"
mount --bind "${bundle}" /etc/ssl/certs/ca-certificates.crt
# The certificate names localhost; WinHTTP checks the name it connected by.
export VELTVPN_ISOLATED_CP_URL=${cp_url/127.0.0.1/localhost}
export VELTVPN_ISOLATED_CP_TOKEN=${cp_token}
start_cp untrusted
export VELTVPN_ISOLATED_UNTRUSTED_CP_URL=${cp_url/127.0.0.1/localhost}
export VELTVPN_ISOLATED_UNTRUSTED_CP_TOKEN=${cp_token}
export VELTVPN_ISOLATED=1

"${here}/wine-run.sh" "${VV12_PREFIX}" --make
# Links for the read-only bulk; real copies of the registry files, which the
# server rewrites in place.
cp -al "${VV12_PREFIX}" "${prefix}"
for reg in "${prefix}"/*.reg; do
  cp --remove-destination "${VV12_PREFIX}/${reg##*/}" "${reg}"
done

set +e
if [[ $1 == *.sh ]]; then
  VV12_WINE="${here}/wine-run.sh ${prefix}" VV12_WINE_PREFIX=${prefix} bash "$@"
else
  "${here}/wine-run.sh" "${prefix}" "$@"
fi
rc=$?
set -e
exit "${rc}"
