#!/usr/bin/env bash
# Runs every benchmark program of a release build and prints its figures.
set -euo pipefail
build="${1:-build/release}"
shopt -s nullglob
ran=0
for b in "$build"/bench/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
  ran=1
done
((ran)) || echo "no benchmarks built"
