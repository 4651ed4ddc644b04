#!/usr/bin/env bash
# Runs every benchmark program of a build with its defaults.   Usage: scripts/run-bench.sh BUILD_DIR
set -euo pipefail
for program in "$1"/bench/bench_*; do
  if [[ -x $program ]]; then "$program"; fi
done
