#!/usr/bin/env bash
# Builds everything and runs every test: a short run of each fuzz target, then
# the unit, window, sandbox system and end-to-end tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset dev
cmake --build --preset dev
bash scripts/package.sh
# Fuzz targets (clang, libFuzzer), each for a short, bounded time.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for f in build/fuzz/fuzz/fuzz_*; do
    [[ -x "$f" ]] || continue
    name=$(basename "$f")
    echo "== $name"
    # A target's seed inputs in fuzz/corpus/<target>/ are read; what it finds
    # is kept in a working folder beside the build, not in the sources.
    corpus=()
    if [[ -d "fuzz/corpus/$name" ]]; then
        mkdir -p "build/fuzz/corpus/$name"
        corpus=("build/fuzz/corpus/$name" "fuzz/corpus/$name")
    fi
    "$f" -max_total_time=15 -rss_limit_mb=1024 "${corpus[@]}" 2>&1 | tail -n 2
done
ctest --preset dev -j2
