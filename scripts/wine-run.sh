#!/usr/bin/env bash
# Runs one Windows program under Wine in a prefix of the build's own:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]   runs it (the prefix is made on first use)
#   wine-run.sh PREFIX --make                  makes the prefix when missing
#   wine-run.sh PREFIX --start                 makes the prefix, keeps its wineserver up
#   wine-run.sh PREFIX --stop                  ends that prefix's wineserver
# Only this prefix's server is ever touched, never another user's or colleague's.
# VV12_WINEDEBUG, when set, replaces the silent WINEDEBUG=-all for a diagnosis.
set -euo pipefail

prefix=$(realpath -m "$1")
shift
export WINEPREFIX=${prefix}
export WINEDEBUG=${VV12_WINEDEBUG:--all}
# No Mono or Gecko installer dialogs in a headless run.
export WINEDLLOVERRIDES="mscoree,mshtml="

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x ${wine} ]] || wine=$(command -v wine64 || command -v wine)
[[ -x ${wineserver} ]] || wineserver=$(command -v wineserver)

if [[ ${1:-} == --stop ]]; then
  # Exit 1 only means no server was running.
  "${wineserver}" -k 2>/dev/null || true
  "${wineserver}" -w 2>/dev/null || true
  exit 0
fi

mkdir -p "$(dirname "${prefix}")"
(
  flock 9
  if [[ ! -f ${prefix}/system.reg ]]; then
    "${wine}" wineboot -i >/dev/null 2>&1
    "${wineserver}" -w
  fi
) 9>"${prefix}.lock"

if [[ ${1:-} == --make ]]; then
  exit 0
fi

if [[ ${1:-} == --start ]]; then
  # One server for the whole run instead of one start per test program. A server
  # of this prefix left by an interrupted run (it would never end) goes first.
  "${wineserver}" -k 2>/dev/null || true
  "${wineserver}" -w 2>/dev/null || true
  "${wineserver}" -p </dev/null >/dev/null 2>&1
  # Wine's own background processes (services.exe and friends) start with the
  # first program and outlive it: started here, they hold no test's output open.
  "${wine}" wineboot </dev/null >/dev/null 2>&1
  exit 0
fi

exec "${wine}" "$@"
