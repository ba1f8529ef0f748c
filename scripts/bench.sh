#!/usr/bin/env bash
# Runs the benchmarks inside the sandbox, once with each number of
# established loopback connections open (both ends held by a helper).
#
#   scripts/bench.sh [BUILD_DIR]      (default: build/dev)
#   OV_BENCH_CONNECTIONS="1000 8000"  the counts to run with
#
# Figures are printed, never asserted. To add a benchmark, add its command to
# run_benches below; it runs while the connections are open.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(readlink -f "${1:-$root/build/dev}")"

if [[ "${OV_SANDBOX:-}" != "1" ]]; then
    exec "$root/scripts/sandbox.sh" bash "$root/scripts/bench.sh" "$build"
fi

# --- inside the sandbox ---------------------------------------------------------
ulimit -n "$(ulimit -Hn)"

run_benches() {
    local connections="$1"
    echo "-- TCP table poll (target: under 1 ms at 1,000 connections, under 5 ms at 8,000)"
    echo "   cpu_us = CPU time per operation (process and children, user and system)"
    "$build/bench/bench_tcp" --benchmark_counters_tabular=true
    # More benchmarks that need the connections open go here.
}

for n in ${OV_BENCH_CONNECTIONS:-1000 8000}; do
    coproc HOLD { "$build/bench/bench_tcp" --hold "$n"; }
    holder=$HOLD_PID
    if ! read -r line <&"${HOLD[0]}"; then
        echo "the connection helper failed" >&2
        exit 1
    fi
    echo
    echo "== $line"
    run_benches "$n"
    kill "$holder"
    wait "$holder" 2>/dev/null || true
done
