#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, starting from its seed corpus.
# Usage: scripts/run-fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in "$build"/fuzz/fuzz_*; do
  [[ -x $target ]] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  mkdir -p "$work/$name"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/$name-" "$work/$name" "$seeds" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    for crash in "$work/$name"-*; do [[ -e $crash ]] && cp "$crash" "$root/fuzz/corpus/${name#fuzz_}/" ; done
    echo "fuzz: $name FAILED (reproducer copied next to its seeds)" >&2
    status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$work/$name.log" | tail -n 2
  fi
done
exit $status
