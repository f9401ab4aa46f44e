#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time each:
#   bash scripts/fuzz.sh [seconds per target, default 20] [target names...]
# FUZZ_JOBS (default 1) targets run at once. Needs the fuzz preset built
# (cmake --preset fuzz && cmake --build --preset fuzz --target fuzz_all). New inputs go to
# build/fuzz/work/<target>, never into the repository's seed corpus; a crash
# leaves its input in build/fuzz/findings/ and fails the run (add it to
# fuzz/corpus/<target>/ once fixed, so the replay test keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
parallel=${FUZZ_JOBS:-1}
build=build/fuzz/fuzz
findings=build/fuzz/findings
if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "${dir}")")
  done
fi
for target in "${targets[@]}"; do
  if [[ ! -x "${build}/fuzz_${target}" ]]; then
    echo "fuzz: no program for ${target} (build the fuzz preset's fuzz_all)" >&2
    exit 1
  fi
done
mkdir -p "${findings}"

# One target; its log stays in findings/<target>.log.
run_one() {
  local target=$1
  local work="build/fuzz/work/${target}"
  mkdir -p "${work}"
  if "${build}/fuzz_${target}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="${findings}/${target}-" \
      "${work}" "fuzz/corpus/${target}" > "${findings}/${target}.log" 2>&1; then
    echo "== fuzz ${target}: ${seconds} s, $(grep -E '^stat::number_of_executed_units' \
      "${findings}/${target}.log" | awk '{print $2}') runs, no finding"
    return 0
  fi
  tail -n 40 "${findings}/${target}.log" >&2
  echo "fuzz: ${target} failed; see ${findings}/" >&2
  return 1
}

status=0
running=0
for target in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "${target}" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit "${status}"
