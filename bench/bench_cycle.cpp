// One full monitor cycle (listing capture, parse, attribution, guard and
// rule lookups, traffic lines; every program trusted, so nothing is cut)
// next to `ss -tnp` listing the same sockets, both measured in the same run.
// Beside them, the parts of the cycle: the capture (the listing tool's run),
// parsing with attribution, and the file work the stores ask for each
// connection (the guard's and the rule's lookups, each with its check of the
// file for hand edits, and one traffic line opened, appended and closed).
// Figures: wall time per operation, and the CPU time of this process plus
// its children ("cpu_us").
//
// Runs a firewall, so only inside the sandbox, through scripts/bench.sh,
// which opens the connections first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/Netstat.h"
#include "core/ProcessDirectory.h"
#include "platform/linux/LinuxPlatform.h"
#include "service/Firewall.h"
#include "store/Clock.h"
#include "store/Ini.h"
#include "store/Log.h"

extern char** environ;

namespace {

using ovbench::CpuMeter;
using ovbench::CpuSeconds;
using ovbench::Folder;
using ovbench::SilentView;
using ovbench::TrustEveryProgram;

void BM_FullCycle(benchmark::State& state) {
    Folder folder;
    if (!folder.hasGuard) {
        state.SkipWithError("data/Guard.dat not found beside the sources");
        return;
    }
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    SilentView view;
    ov::Firewall fw(folder.path, os, clock);
    fw.StartUp();
    fw.AttachView(&view, nullptr);
    TrustEveryProgram(fw, os);
    fw.RunMonitorCycle(true);
    const auto connections = fw.Connections().size();
    {
        CpuMeter cpu(state);
        for (auto _ : state) fw.RunMonitorCycle(true);
    }
    state.counters["connections"] = static_cast<double>(connections);
}

// The stores' file work of one cycle over the same connections, through the
// same classes: per connection the guard's trusted-host lookup and the rule
// lookup (each checks its file for hand edits) and one traffic line.
void BM_StoreWorkOfACycle(benchmark::State& state) {
    Folder folder;
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder.path, os, clock);
    fw.StartUp();
    TrustEveryProgram(fw, os);
    fw.RunMonitorCycle(true);
    // The texts a log line names them by, made once as the listing is.
    std::vector<ov::ConnectionEntry> entries;
    for (const ov::Connection& c : fw.Connections()) entries.push_back(ov::EntryOf(c));
    ov::Logs logs(folder.path, clock);
    {
        CpuMeter cpu(state);
        for (auto _ : state) {
            for (const auto& e : entries) {
                fw.GuardIni().setSection("NETWORKING");
                fw.GuardIni().setKey(e.RemoteAddress);
                fw.GuardIni().setDefault("-");
                benchmark::DoNotOptimize(fw.GuardIni().Value());
                fw.RulesIni().setSection("RULES");
                fw.RulesIni().setKey(e.ExePath);
                fw.RulesIni().setDefault("0");
                benchmark::DoNotOptimize(fw.RulesIni().Value());
                logs.WriteTrafficLog("Outbound", e.ExePath + " poslal data " + e.RemoteAddress +
                                                     " na portu " + e.RemotePort + ".");
            }
        }
    }
    state.counters["connections"] = static_cast<double>(entries.size());
}

void BM_CaptureOnly(benchmark::State& state) {
    Folder folder;
    ov::LinuxPlatform os;
    std::size_t bytes = 0;
    CpuMeter cpu(state);
    for (auto _ : state) bytes = ov::CaptureNetstat(os, folder.path).size();
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_ParseAndAttribute(benchmark::State& state) {
    Folder folder;
    ov::LinuxPlatform os;
    const std::string text = ov::CaptureNetstat(os, folder.path);
    std::vector<ov::ConnectionEntry> table;
    CpuMeter cpu(state);
    for (auto _ : state) {
        table.clear();
        ov::ParseNetstat(text, table, nullptr, nullptr);
        ov::ResolveProcessPaths(os, table);
        benchmark::DoNotOptimize(table.data());
    }
}

// Reference: `ss -tnp` listing the same sockets with their processes.
void BM_SsTnp(benchmark::State& state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "ss";
    char arg1[] = "-tnp";
    char* argv[] = {arg0, arg1, nullptr};
    CpuMeter cpu(state);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("ss cannot be started");
            break;
        }
        int status;
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

BENCHMARK(BM_FullCycle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SsTnp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseAndAttribute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreWorkOfACycle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!ovbench::InSandbox("bench_cycle runs a firewall")) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
