#!/usr/bin/env bash
# Builds everything and runs every test: the layout check, a short run of each
# fuzz target, the unit, window, sandbox system and end-to-end tests through
# CTest, and the same tests again built with the address and undefined
# behaviour sanitizers, where any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The C++ layout (.clang-format); needs clang-format-14.
bash scripts/format.sh --check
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
# The same tests under AddressSanitizer, LeakSanitizer and UBSan (Debug, -O1).
# The options (CMakePresets.json) stop a program at its first report; every
# program writes its reports to build/asan/sanitizer-reports/, and the test
# "sanitizer_reports" fails when anything is there after the run.
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
