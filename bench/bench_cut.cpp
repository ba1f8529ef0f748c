// The time from a new connection of a program under rule "1" to its cut, as
// the program itself sees it, with the machine's other connections open
// (scripts/bench.sh holds them, owned by a trusted program).
//
// Three processes take part, like on a real machine:
//   - the firewall: a headless ov::Firewall on the Linux platform in a program
//     folder of its own (listing tool and port database installed, rules in
//     Firewall.dat), with a 100 ms timer calling RunMonitorCycle(false);
//   - the client: a copy of this program under another name, so that its
//     /proc/PID/exe is a path of its own, which the rules block ("1");
//   - this process: the benchmark, and the server the client connects to
//     (trusted, "2", like every other program running).
// For each connection the client takes the time from connect() returning to
// the reset (poll reports POLLERR/POLLHUP, read() fails with ECONNABORTED or
// ECONNRESET). Figures: the median, p95 and the slowest, next to two
// references of the same run: the timer's interval and one full cycle of
// the same firewall over the same connections. The connections follow one
// another at once: each new one is opened while the cycle that cut the last
// one is still running, so it is found by the cycle of the next tick, about
// one interval later.
//
// The firewall cuts connections, so this runs only inside the sandbox, through
// scripts/bench.sh. Roles: bench_cut [benchmark flags] runs the benchmark;
// --firewall FOLDER and --client PORT are the helpers it starts.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"

namespace {

using namespace ovbench;

constexpr int kReferenceCycles = 10;  // full cycles timed for the reference

void BM_CutLatency(benchmark::State& state) {
    CutStage stage("ovcutclient");
    if (!stage.error.empty()) {
        state.SkipWithError(stage.error.c_str());
        return;
    }
    const Folder& folder = stage.folder;
    const std::string& client = stage.client;
    const long others = stage.others;

    Child firewall, peer;
    if (const std::string why = StartFirewallAndClient(stage, firewall, peer); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }

    CutSamples samples;
    for (auto _ : state) {
        if (!samples.Take(peer, state)) break;
    }

    // The reference: full cycles of the same firewall over the same table.
    WriteLine(firewall.in, "cycles " + std::to_string(kReferenceCycles));
    double cycleWall = 0, cycleCpu = 0;
    std::sscanf(ReadLine(firewall.out).c_str(), "cycles %lf %lf", &cycleWall, &cycleCpu);

    samples.Report(state);
    state.counters["blocked_lines"] =
        static_cast<double>(CountLines(ov::TrafficLogFolder(folder.path), "Blocked - " + client));
    state.counters["others"] = static_cast<double>(others);
    state.counters["tick_ms"] = Millis(kTick);
    state.counters["cycle_ms"] = cycleWall / 1000;
    state.counters["cycle_cpu_ms"] = cycleCpu / 1000;
}

BENCHMARK(BM_CutLatency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!ovbench::InSandbox("bench_cut runs a firewall that cuts connections")) return 2;
    if (argc == 3 && std::strcmp(argv[1], "--firewall") == 0) return FirewallRole(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0)
        return ClientRole(static_cast<uint16_t>(std::atoi(argv[2])));
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
