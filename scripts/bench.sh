#!/usr/bin/env bash
# Every benchmark of the monitor and the enforcement, inside the sandbox, once
# with each number of established loopback connections open (both ends held
# by a helper process). Each figure is printed next to its reference, measured
# in the same run; nothing is asserted.
#
#   scripts/bench.sh [BUILD_DIR]         (default: build/dev; needs the targets
#                                         of every bench/*.cpp, ovnetstat, ovfwd
#                                         and ovecho)
#   OV_BENCH_CONNECTIONS="1000 8000"     the counts to run with
#   OV_BENCH_CUT_AT="1000"               the counts at which the cut latency is
#                                        measured (200 connections, ~20 s each)
#   OV_BENCH_ENFORCE_AT="1000"           the counts at which (f), (g) and (h) run
#                                        (~1 min in all, 10 s of it the hung cycle)
#   OV_BENCH_ONLY="f g h"                only these sections (letters, and names,
#                                        traffic, gate, dns, fastpath, fleet); all when unset
#
#   (a) one TcpTableChanged poll        next to /proc/net/tcp(+6), `ss -tan`,
#                                       and the kernel's hash walk alone
#   (b) one full monitor cycle          next to `ss -tnp`, with its parts
#   (c) new connection -> cut, as the   next to the timer interval and one
#       client sees it                  full cycle of the same firewall
#   (d) the service at rest, and an     next to the same service polling every
#       unknown program's question      100 ms, `ss -tan` every 100 ms, and a
#                                       round trip over the control socket
#   (e) the service under 5 new         next to the same service polling every
#       connections a second with 200   100 ms and `ss -tan` every 100 ms under
#       open                            the same load
#   (f) 100 connections of one blocked  next to one forced cycle over 100 new
#       process cut, and the cycles it  connections of the same program trusted
#       took
#   (g) cut latency while 300 unknown   next to the same without them
#       programs connect
#   (h) a cycle whose listing tool      next to the same with the real listing
#       hangs: its time, its yields to  tool
#       the event loop, the longest gap
#   traffic log bytes per hour          next to a line per connection per cycle
#   dns: DNS answers read per second    next to reading the same packet's
#                                       headers alone
#   dns: one lookup through the         next to the same lookups without it, and
#       firewall by an unknown program  by a trusted program through it
#   fleet: one edit of a shared site    next to the same change through the
#       folder reaching 20 services     windows' SetRule on one service
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(readlink -f "${1:-$root/build/dev}")"

for target in bench/bench_tcp bench/bench_cycle bench/bench_cut bench/bench_service \
    bench/bench_names bench/bench_trafficlog bench/bench_enforce bench/bench_dns bench/bench_fleet \
    tools/ovnetstat service/ovfwd \
    tools/ovecho; do
    if [[ ! -x "$build/$target" ]]; then
        echo "no $build/$target: build the targets $(basename "$target") ovnetstat ovfwd" >&2
        exit 1
    fi
done

if [[ "${OV_SANDBOX:-}" != "1" ]]; then
    exec "$root/scripts/sandbox.sh" --cgroup bash "$root/scripts/bench.sh" "$build"
fi

# --- inside the sandbox ---------------------------------------------------------
ulimit -n "$(ulimit -Hn)"
flags=(--benchmark_counters_tabular=true)

# Whether a section (its letter, or names, traffic, gate, dns) is to run.
want() {
    [[ -z "${OV_BENCH_ONLY:-}" || " $OV_BENCH_ONLY " == *" $1 "* ]]
}

# The fleet needs none of the connections below: first, on its own.
if want fleet; then
    echo
    echo "-- fleet: 20 services, each in its own network namespace and program folder, sharing one"
    echo "   site folder; one site file blocking python3 put in place: fleet_all_ms = until the"
    echo "   last of the 20 refuses a new connection of it (fleet_median_ms the median one); reference:"
    echo "   ref_setrule_one_ms, the same change through the windows' SetRule on one service"
    "$build/bench/bench_fleet" 3
fi

# Negative in a network namespace that shares the host's hash.
buckets="$(cat /proc/sys/net/ipv4/tcp_ehash_entries 2>/dev/null || echo '?')"
shared=""
[[ "$buckets" == -* ]] && buckets="${buckets#-}" && shared=", shared with the host"
echo "kernel $(uname -r), $(nproc) CPUs, TCP socket hash of $buckets buckets$shared"
echo "cpu_us = CPU time per operation (process and children, user and system)"

run_benches() {
    local n="$1"
    if want a; then
        echo
        echo "-- (a) TcpTableChanged poll (target: under 1 ms at 1,000 connections, under 5 ms at 8,000)"
        echo "   BM_ReadTcpTable: the poll; references: BM_ProcNetTcp (/proc/net/tcp + tcp6),"
        echo "   BM_SsTan (\`ss -tan\`), BM_KernelWalkOnly (the same dump passing no connection:"
        echo "   the kernel's walk of its socket hash, the floor under any poll)"
        "$build/bench/bench_tcp" "${flags[@]}"
    fi

    if want b; then
        echo
        echo "-- (b) one full monitor cycle (target: no slower than \`ss -tnp\`)"
        echo "   BM_FullCycle: the cycle, every program trusted; reference: BM_SsTnp (\`ss -tnp\`)."
        echo "   Its parts: BM_CaptureOnly (the listing tool), BM_ParseAndAttribute, and"
        echo "   BM_StoreWorkOfACycle (per connection: guard and rule lookups, one traffic line)"
        "$build/bench/bench_cycle" --benchmark_min_time=1 "${flags[@]}"
    fi

    if want c && [[ " ${OV_BENCH_CUT_AT:-1000} " == *" $n "* ]]; then
        echo
        echo "-- (c) cut latency of a program under rule \"1\" (target: p95 under 250 ms"
        echo "   with the 100 ms poll): 200 connections one after another, each timed by the"
        echo "   client from connect() returning to the reset; references: tick_ms (the"
        echo "   timer's interval) and cycle_ms / cycle_cpu_ms (one full cycle of the same"
        echo "   firewall over the same connections). 'others' = established connections open."
        "$build/bench/bench_cut" "${flags[@]}"
    fi

    if want d && [[ " ${OV_BENCH_SERVICE_AT:-1000} " == *" $n "* ]]; then
        echo
        echo "-- (d) the service (ovfwd as root; its loop wakes only for work that is due): CPU,"
        echo "   wake-ups and resident memory at rest with its list kept by the kernel's events, next"
        echo "   to the same service polling the TCP table every 100 ms (its gate kept from starting)"
        echo "   and to a poll by \`ss -tan\` every 100 ms; the time from an unknown program's connect()"
        echo "   to the question at its user's window, next to a round trip over the control socket"
        "$build/bench/bench_service" 10
    fi

    if [[ " ${OV_BENCH_ENFORCE_AT:-1000} " != *" $n "* ]]; then
        return
    fi
    if want f; then
        echo
        echo "-- (f) one blocked program (rule \"1\") holding 100 connections the firewall has not"
        echo "   seen yet (all established first, then one forced cycle): cut_all_ms = from the"
        echo "   start of that cycle until the program saw the last of the 100 resets (median,"
        echo "   and the slowest of 20); cycles = monitor cycles run (the forced one, then the"
        echo "   100 ms timer's) until the kernel's table held none of them (median, most);"
        echo "   forced_cycle_ms = the forced cycle's own time; reference: ref_trusted_cycle_ms,"
        echo "   one forced cycle over 100 new connections of the same program trusted (\"2\")"
        "$build/bench/bench_enforce" --benchmark_filter='^BM_CutAllOfOneProcess' "${flags[@]}"
    fi
    if want g; then
        echo
        echo "-- (g) cut latency of a program under rule \"1\" as in (c), 150 connections one after"
        echo "   another, while 300 programs no rule names (each its own path) connect, two started"
        echo "   with each blocked connection and each holding its connection; with no window"
        echo "   attached nobody is asked, so each passes with one \"Low\" line in the security log"
        echo "   (low_lines; unknown_up = those that connected). Reference: unknown:0, the same"
        echo "   without them; cycle_ms / cycle_cpu_ms = one full cycle at the end of the run"
        "$build/bench/bench_enforce" --benchmark_filter='^BM_CutAmongUnknownPrograms' "${flags[@]}"
    fi
    if want h; then
        echo
        echo "-- (h) one forced cycle whose listing tool hangs (a script that sleeps: the capture"
        echo "   waits for its time limit, limit_ms, the product's own), hung:1, next to the same"
        echo "   with the real listing tool, hung:0: cycle_ms = its wall time, yields = turns it"
        echo "   gave the event loop, median_gap_ms / max_gap_ms = the median and the longest"
        echo "   stretch between two of them (over all cycles run), max_quiet_ms = the longest"
        echo "   with the cycle's start and end counted as turns; listed = connections listed"
        "$build/bench/bench_enforce" --benchmark_filter='^BM_HungListing' "${flags[@]}"
    fi
}

if want names; then
    echo
    echo "-- program names: first lookup (index build) and a cached one, 2,000 desktop entries and"
    echo "   3,000 packages, next to a lookup without an index and a bare stat()"
    "$build/bench/bench_names" "${flags[@]}"
fi

if want traffic; then
    echo
    echo "-- traffic log growth: 200 open connections, 5 new a second, 10 cycles a second, one"
    echo "   simulated minute scaled to an hour (MiB_per_hour), next to a line per connection"
    echo "   per cycle computed the same way (ref_line_per_cycle_MiB_per_hour)"
    "$build/bench/bench_trafficlog" "${flags[@]}"
fi

for n in ${OV_BENCH_CONNECTIONS:-1000 8000}; do
    coproc HOLD { exec "$build/bench/bench_tcp" --hold "$n"; }
    holder=$HOLD_PID
    if ! read -r line <&"${HOLD[0]}"; then
        echo "the connection helper failed" >&2
        exit 1
    fi
    echo
    echo "======== $line"
    run_benches "$n"
    kill "$holder"
    wait "$holder" 2>/dev/null || true
done

# The service under load opens its own 200 connections: once, with nothing else open.
if want e; then
    echo
    echo "======== (e) the service under load: CPU with 200 connections open and 5 new ones a second"
    echo "   (each kept a second), its list kept by the kernel's events, next to the same service"
    echo "   polling every 100 ms (its gate kept from starting) and to \`ss -tan\` every 100 ms,"
    echo "   each under the same load"
    "$build/bench/bench_service" --load 30
fi

# The firewall with its kernel rules and a responder at 127.0.0.53: once.
if want dns; then
    echo
    echo "======== host names from DNS answers: BM_ParseAnswer = answers read per second (/0 a"
    echo "   plain A answer, /1 a CNAME chain of two links), next to BM_ParsePacketHeaders (the"
    echo "   same copied packet's IP and UDP headers alone); BM_TakeCopiedAnswer = a copy as the"
    echo "   service takes it (headers, resolver check, answer, cache). Then the time of a lookup"
    echo "   by a program no rule names through the firewall, next to the same without it and"
    echo "   by a trusted program through it"
    "$build/bench/bench_dns" "${flags[@]}"
fi
# The kernel's fast path attaches its socket hooks to the sandbox's own cgroup.
if want fastpath && [[ -x "$build/bench/bench_fastpath" ]]; then
    echo
    echo "======== the kernel's fast path (socket hooks in the sandbox's own cgroup)"
    "$build/bench/bench_fastpath"
fi

# The gate installs its own kernel rules and opens its own connections: once.
if want gate && [[ -x "$build/bench/bench_gate" ]]; then
    echo
    echo "======== the gate (every new flow through the netfilter queue)"
    "$build/bench/bench_gate"
fi
