#!/usr/bin/env bash
# One full monitor cycle next to `ss -tnp`, with 1,000 and with 8,000
# established loopback connections, inside the sandbox.
#
#   scripts/bench_cycle.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(readlink -f "${1:-$here/../build/dev}")"
bench="$build/bench/bench_cycle"
[[ -x "$bench" ]] || { echo "no $bench: build the bench_cycle target first" >&2; exit 1; }

exec "$here/sandbox.sh" bash -c '
set -euo pipefail
bench="$1"
for n in 1000 8000; do
    echo "=== full monitor cycle with $n established loopback connections ($((2 * n)) sockets) ==="
    fifo="$(mktemp -u /tmp/ov-hold.XXXXXX)"
    mkfifo "$fifo"
    "$bench" --hold "$n" >"$fifo" &
    holder=$!
    read -r line <"$fifo"
    rm -f "$fifo"
    [[ "$line" == ready ]] || { echo "the connections could not be opened" >&2; exit 1; }
    "$bench" --benchmark_min_time=1 --benchmark_counters_tabular=true
    kill "$holder"
    wait "$holder" 2>/dev/null || true
done
' bench_cycle "$bench"
