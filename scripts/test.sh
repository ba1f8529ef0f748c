#!/usr/bin/env bash
# Builds everything and runs every test (unit, window, sandbox system and
# end-to-end tests, and a short run of each fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -j2
# Fuzz targets, each for a short, bounded time.
if command -v clang++ >/dev/null; then
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz
    for f in build/fuzz/fuzz/fuzz_*; do
        [[ -x "$f" ]] || continue
        echo "== $(basename "$f")"
        "$f" -max_total_time=15 -rss_limit_mb=1024 2>&1 | tail -n 2
    done
fi
