#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time each, one after another:
#   bash scripts/fuzz.sh [seconds per target, default 20] [target names...]
# Needs the fuzz preset built (cmake --preset fuzz && cmake --build --preset fuzz).
# New inputs go to build/fuzz/work/<target>, never into the repository's seed
# corpus; a crash leaves its input in build/fuzz/findings/ and fails the run
# (add it to fuzz/corpus/<target>/ once fixed, so the replay test keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
build=build/fuzz/fuzz
if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "${dir}")")
  done
fi

mkdir -p build/fuzz/findings
status=0
for target in "${targets[@]}"; do
  program="${build}/fuzz_${target}"
  if [[ ! -x "${program}" ]]; then
    echo "fuzz: no program for ${target} (build the fuzz preset)" >&2
    exit 1
  fi
  work="build/fuzz/work/${target}"
  mkdir -p "${work}"
  echo "== fuzz ${target}: ${seconds} s"
  if ! "${program}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="build/fuzz/findings/${target}-" \
      "${work}" "fuzz/corpus/${target}" 2> "build/fuzz/findings/${target}.log"; then
    tail -n 40 "build/fuzz/findings/${target}.log" >&2
    echo "fuzz: ${target} failed; see build/fuzz/findings/" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units' "build/fuzz/findings/${target}.log" || true
  fi
done
exit "${status}"
