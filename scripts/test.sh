#!/usr/bin/env bash
# Builds everything and runs every test: a short run of each fuzz target, then
# the unit, window, sandbox system and end-to-end tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev
cmake --build --preset dev
# Fuzz targets (clang, libFuzzer), each for a short, bounded time.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for f in build/fuzz/fuzz/fuzz_*; do
    [[ -x "$f" ]] || continue
    echo "== $(basename "$f")"
    "$f" -max_total_time=15 -rss_limit_mb=1024 $( [[ -d fuzz/corpus/$(basename $f) ]] && echo fuzz/corpus/$(basename $f) ) 2>&1 | tail -n 2
done
ctest --preset dev -j2
