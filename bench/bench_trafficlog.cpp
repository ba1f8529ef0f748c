// Traffic log growth at 200 open connections with 5 new ones a second and the
// monitor running 10 full cycles a second: one simulated minute of cycles on
// the in-memory machine (each second, the 5 oldest connections end and 5 new
// ones start), the bytes the traffic log grew by after the first second (the
// connections open at the start are written once, not every minute), scaled
// to an hour. For
// reference in the same run, the same figure for a line per connection per
// cycle: the lines the cycles listed times the average line length measured.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/Monitor.h"
#include "platform/fake/FakePlatform.h"
#include "store/Clock.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/LogLine.h"
#include "support/Clocks.h"
#include "support/ListingText.h"

namespace {

constexpr int kOpen = 200;
constexpr int kNewPerSecond = 5;
constexpr int kCyclesPerSecond = 10;
constexpr int kSeconds = 60;
constexpr int kProcesses = 20;

struct Quiet : ov::Enforcement {
    void CheckListeningPort(const ov::Connection&) override {}
    void BlockConnection(const ov::Connection&) override {}
    void PromptForConsent(const ov::Connection&, int32_t, bool) override {}
    void TerminateProgram(int32_t, uint64_t) override {}
};

std::uint64_t FolderBytes(const std::string& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.is_regular_file(ec)) total += e.file_size(ec);
    return total;
}

void BM_TrafficLogPerHour(benchmark::State& state) {
    for (auto _ : state) {
        ovbench::Folder folder("ov-bench-traffic");
        ov::MakeLogFolders(folder.path);
        ov::FakePlatform os;
        ov::test::FixedClock clock;
        ov::Logs logs(folder.path, clock);
        logs.setLimit(0);  // the growth itself is measured
        ov::cINI rules;
        rules.setPath(folder.path + "/Firewall.dat");
        for (int p = 0; p < kProcesses; ++p) {
            const std::string exe = "/opt/bench/program" + std::to_string(p);
            os.processes[1000 + p] = {exe, 1, {}, false};
            rules.setSection("RULES");
            rules.setKey(exe);
            rules.setValue("2");
        }
        ov::FileInfoCache fileInfo;
        Quiet quiet;
        ov::Monitor monitor(folder.path, os, rules, logs, quiet, fileInfo);

        std::deque<int> open;  // local ports of the open connections, oldest first
        int nextPort = 20000;
        while (static_cast<int>(open.size()) < kOpen) open.push_back(nextPort++);
        auto listing = [&] {
            std::vector<ov::test::ListedConnection> conns;
            for (int port : open) {
                conns.push_back({"10.0.0.5", static_cast<uint16_t>(port), "93.184.216.34", 443,
                                 1000 + port % kProcesses});
            }
            os.captureResult = {};
            os.captureResult.output = ov::test::ListingOf(conns);
        };

        std::uint64_t listed = 0, startBytes = 0;
        for (int second = 0; second < kSeconds; ++second) {
            if (second == 1) startBytes = FolderBytes(logs.TrafficFolder());
            for (int i = 0; i < kNewPerSecond; ++i) {
                open.pop_front();
                open.push_back(nextPort++);
            }
            listing();
            for (int c = 0; c < kCyclesPerSecond; ++c) {
                monitor.RunMonitorCycle(true);
                listed += monitor.Connections().size();
            }
            ++clock.now;
        }
        const std::uint64_t bytes = FolderBytes(logs.TrafficFolder());
        const double steady = static_cast<double>(bytes - startBytes);
        const double perHour = steady * 3600.0 / (kSeconds - 1);
        // The lines written are the connections first seen: the 200 open at
        // the start and 5 a second after.
        const double linesWritten = kOpen + static_cast<double>(kNewPerSecond) * (kSeconds - 1);
        const double perLine = static_cast<double>(bytes) / linesWritten;
        const double oldPerHour = static_cast<double>(listed) * perLine * 3600.0 / kSeconds;
        state.counters["MiB_per_hour"] = perHour / (1024.0 * 1024.0);
        state.counters["ref_line_per_cycle_MiB_per_hour"] = oldPerHour / (1024.0 * 1024.0);
        state.counters["lines_per_cycle"] =
            static_cast<double>(listed) / (kSeconds * kCyclesPerSecond);
        state.counters["bytes_per_line"] = perLine;
    }
}
BENCHMARK(BM_TrafficLogPerHour)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
