#!/usr/bin/env bash
# Runs every benchmark of the optimised tree and prints its figures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
for bench in "$root"/build-release/bench/bench_*; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.2
done
for script in "$root"/bench/*.sh; do
  [ -x "$script" ] || continue
  echo "== $(basename "$script")"
  "$script"
done
