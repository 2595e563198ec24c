#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time each.
set -euo pipefail
build="${1:-build/fuzz}"
seconds="${2:-60}"
shopt -s nullglob
for f in "$build"/fuzz/*_fuzz; do
  [[ -x "$f" ]] || continue
  name="$(basename "$f")"
  corpus="fuzz/corpus-$name"
  mkdir -p "$corpus"
  limits=(-rss_limit_mb=4096)
  # The Zstandard frame walk must stay within its output cap whatever the input.
  [[ "$name" == *zstd* ]] && limits=(-rss_limit_mb=512 -malloc_limit_mb=48)
  echo "== $name ($seconds s)"
  "$f" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 "$corpus"
done
