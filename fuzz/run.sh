#!/usr/bin/env bash
# Runs each fuzz target for FUZZ_SECONDS (default 60) on a copy of its seed corpus.
# Usage: fuzz/run.sh BUILD_DIR TARGET...   Exit status 1 when any target found something.
set -uo pipefail
build=$1
shift
seconds=${FUZZ_SECONDS:-60}
here=$(cd "$(dirname "$0")" && pwd)
failed=()
for t in "$@"; do
  work="$build/fuzz/work/$t"
  artifacts="$build/fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  echo "fuzz: $t for ${seconds}s"
  # -rss_limit_mb: the daemon's own budget is far below this; a leak or blow-up shows as a finding.
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "$here/corpus/$t" \
      >"$build/fuzz/$t.log" 2>&1; then
    echo "fuzz: $t FOUND A FAULT; reproducer in $artifacts, output in $build/fuzz/$t.log" >&2
    tail -n 40 "$build/fuzz/$t.log" >&2
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz/$t.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings in $*"
