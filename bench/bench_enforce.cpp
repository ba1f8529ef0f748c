// The enforcement of the monitor path under three loads, each figure next to
// its reference measured in the same run:
//
//   BM_CutAllOfOneProcess      a blocked program ("1") holding 100 established
//                              connections the firewall has not seen yet: the
//                              time from the start of one forced monitor cycle
//                              until the program has seen every one of them
//                              reset, and how many cycles (the forced one and
//                              the 100 ms timer's after it) ran until the
//                              kernel's table held none of them. Reference:
//                              one forced cycle over 100 new connections of
//                              the same program, trusted ("2"), nothing cut.
//   BM_CutAmongUnknownPrograms the cut latency of bench_cut (a blocked client
//                              connecting again and again, timed by the client
//                              from connect() returning to the reset) while
//                              300 programs no rule names connect, spread over
//                              the run and each holding its connection; with
//                              no window attached nobody is asked, so each
//                              only leaves its "Low" line in the security log
//                              and passes. Reference: the same with none of
//                              them (unknown:0).
//   BM_HungListing             one forced cycle whose listing tool never ends
//                              (a script that sleeps), so that the cycle waits
//                              for the capture's time limit: the cycle's wall
//                              time, how often it let the event loop run, and
//                              the median and longest stretch between two of
//                              those turns. Reference: the same with the real
//                              listing tool.
//
// The first two run a firewall that cuts connections on the Linux platform,
// like bench_cut, with the machine's other connections open (scripts/bench.sh
// holds them, owned by a trusted program); the clients are copies of this
// program under other names, so that /proc/PID/exe gives each a path of its
// own. Runs only inside the sandbox, through scripts/bench.sh. Roles besides
// the benchmark: --firewall FOLDER, --client PORT, --holder PORT and
// --unknown PORT are the helpers it starts.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/Netstat.h"
#include "store/RuleStore.h"

namespace {

using namespace ovbench;

constexpr int kConnectionsOfOneProcess = 100;
constexpr int kUnknownPrograms = 300;
constexpr int kReferenceCycles = 10;  // full cycles timed for the reference

// --- the helper roles -------------------------------------------------------------

// Many connections of one process. Commands: "open N" opens N connections to
// the port, one after another, and answers "open K" with the number now
// open; "watch MS" answers "watching", then waits until every open
// connection has ended (or MS passed) and answers "cut ENDED LAST_NS
// NOT_RESET": how many ended, when the last of them was seen (steady clock,
// nanoseconds) and how many ended otherwise than by a reset or an abort;
// "close" closes what is left, with resets, and answers "closed".
int HolderRole(uint16_t port) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sockaddr_in to = Loopback(port);
    std::vector<int> open;
    for (;;) {
        const std::string command = ReadLine(stdin);
        if (command.empty()) return 0;
        int n = 0;
        if (std::sscanf(command.c_str(), "open %d", &n) == 1) {
            for (int i = 0; i < n; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) break;
                if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                    close(fd);
                    break;
                }
                open.push_back(fd);
            }
            WriteLine(stdout, "open " + std::to_string(open.size()));
        } else if (std::sscanf(command.c_str(), "watch %d", &n) == 1) {
            WriteLine(stdout, "watching");
            std::vector<pollfd> fds;
            for (int fd : open) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
            const auto deadline = Steady::now() + std::chrono::milliseconds(n);
            long ended = 0, notReset = 0;
            int64_t last = 0;
            while (!fds.empty()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
                if (left <= 0) break;
                const int ready = poll(fds.data(), fds.size(), static_cast<int>(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;
                const int64_t seen = SteadyNanos();
                for (std::size_t i = 0; i < fds.size();) {
                    if (fds[i].revents == 0) {
                        ++i;
                        continue;
                    }
                    char byte;
                    const ssize_t got = read(fds[i].fd, &byte, 1);
                    if (got >= 0 || (errno != ECONNRESET && errno != ECONNABORTED)) ++notReset;
                    close(fds[i].fd);
                    ++ended;
                    last = seen;
                    fds[i] = fds.back();
                    fds.pop_back();
                }
            }
            open.clear();
            for (const pollfd& p : fds) open.push_back(p.fd);
            WriteLine(stdout, "cut " + std::to_string(ended) + " " + std::to_string(last) + " " +
                                  std::to_string(notReset));
        } else if (command == "close") {
            for (int fd : open) CloseHard(fd);
            open.clear();
            WriteLine(stdout, "closed");
        }
    }
}

// A program no rule names: connects to the port, answers "up" (or "error
// ERRNO") and holds its connection until the end of its input.
int UnknownRole(uint16_t port) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sockaddr_in to = Loopback(port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        WriteLine(stdout, "error " + std::to_string(errno));
        return 1;
    }
    WriteLine(stdout, "up");
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    CloseHard(fd);
    return 0;
}

// --- 100 connections of one blocked process -------------------------------------

// Established connections to the server's port from its clients' side.
long ClientSideLeft(ov::Platform& os, uint16_t port) {
    std::vector<ov::TcpRow> rows;
    if (!os.ReadTcpTable(rows)) return -1;
    return std::count_if(rows.begin(), rows.end(),
                         [&](const ov::TcpRow& r) { return r.state == 1 && r.remotePort == port; });
}

void BM_CutAllOfOneProcess(benchmark::State& state) {
    CutStage stage("ovmanyclient");
    if (!stage.error.empty()) {
        state.SkipWithError(stage.error.c_str());
        return;
    }
    const Folder& folder = stage.folder;
    Server& server = stage.server;
    const std::string& client = stage.client;
    const long others = stage.others;

    // The firewall runs here, its cycles called by the benchmark: nothing
    // looks at the table while the client opens its connections.
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder.path, os, clock);
    fw.StartUp();
    fw.AttachView(nullptr, nullptr);  // no windows: nobody is asked, nobody frozen
    if (!fw.Caps().canCut) {
        state.SkipWithError("this sandbox cannot destroy sockets");
        return;
    }
    Child holder;
    if (!holder.Start(client, {"--holder", std::to_string(server.port)})) {
        state.SkipWithError("the client cannot be started");
        return;
    }
    fw.RunMonitorCycle(true);  // the connections open already are known

    const std::string opened = "open " + std::to_string(kConnectionsOfOneProcess);
    auto open = [&] {
        WriteLine(holder.in, opened);
        return ReadLine(holder.out) == opened;
    };
    // Closed, and forgotten by the firewall, so that a port used again
    // makes a new connection in its eyes.
    auto closeAll = [&] {
        WriteLine(holder.in, "close");
        ReadLine(holder.out);
        fw.RunMonitorCycle(true);
    };

    std::vector<double> cutAllMs, forcedMs, trustedMs, cycleCounts;
    long notCut = 0, notReset = 0;
    for (auto _ : state) {
        // The reference: the same number of new connections, trusted.
        fw.Rules().SetRule(client, ov::rules::kTrust);
        if (!open()) {
            state.SkipWithError("the client cannot open its connections");
            break;
        }
        auto start = Steady::now();
        fw.RunMonitorCycle(true);
        trustedMs.push_back(Millis(Steady::now() - start));
        closeAll();

        fw.Rules().SetRule(client, ov::rules::kBlock);
        if (!open()) {
            state.SkipWithError("the client cannot open its connections");
            break;
        }
        WriteLine(holder.in, "watch " + std::to_string(kCutWaitMs));
        if (ReadLine(holder.out) != "watching") {
            state.SkipWithError("the client failed");
            break;
        }
        start = Steady::now();
        fw.RunMonitorCycle(true);
        forcedMs.push_back(Millis(Steady::now() - start));
        // The timer's ticks go on after the forced cycle until the kernel's
        // table holds none of the connections.
        int cycles = 1;
        auto tick = start + kTick;
        while (ClientSideLeft(os, server.port) != 0 &&
               Steady::now() - start < std::chrono::milliseconds(kCutWaitMs)) {
            std::this_thread::sleep_until(tick);
            tick += kTick;
            fw.RunMonitorCycle(false);
            ++cycles;
        }
        cycleCounts.push_back(cycles);

        const std::string answer = ReadLine(holder.out);
        long ended = 0, wrong = 0;
        long long last = 0;
        if (std::sscanf(answer.c_str(), "cut %ld %lld %ld", &ended, &last, &wrong) != 3) {
            state.SkipWithError(("the client failed: " + answer).c_str());
            break;
        }
        notCut += kConnectionsOfOneProcess - ended;
        notReset += wrong;
        const double ms = ended == kConnectionsOfOneProcess
                              ? static_cast<double>(last - SteadyNanos(start)) / 1e6
                              : kCutWaitMs;
        cutAllMs.push_back(ms);
        state.SetIterationTime(ms / 1e3);
        closeAll();
    }

    state.counters["cut_all_ms"] = Median(cutAllMs);
    state.counters["cut_all_max_ms"] = Max(cutAllMs);
    state.counters["cycles"] = Median(cycleCounts);
    state.counters["cycles_max"] = Max(cycleCounts);
    state.counters["forced_cycle_ms"] = Median(forcedMs);
    state.counters["ref_trusted_cycle_ms"] = Median(trustedMs);
    state.counters["not_cut"] = static_cast<double>(notCut);
    state.counters["not_reset"] = static_cast<double>(notReset);
    state.counters["connections"] = kConnectionsOfOneProcess;
    state.counters["others"] = static_cast<double>(others);
}

// --- cut latency while unknown programs connect -----------------------------------

void BM_CutAmongUnknownPrograms(benchmark::State& state) {
    const auto unknown = static_cast<long>(state.range(0));
    CutStage stage("ovcutclient");
    if (!stage.error.empty()) {
        state.SkipWithError(stage.error.c_str());
        return;
    }
    const Folder& folder = stage.folder;
    Server& server = stage.server;
    const long others = stage.others;

    // A name of its own for each unknown program: hard links of one copy
    // (a copy each where no link can be made). None of them has a rule.
    std::vector<std::string> unknownPaths;
    if (unknown > 0) {
        const std::string base = folder.path + "/ovunknown";
        if (!CopySelf(base)) {
            state.SkipWithError("the unknown programs cannot be copied");
            return;
        }
        for (long i = 0; i < unknown; ++i) {
            const std::string path = base + "-" + std::to_string(i);
            if (link(base.c_str(), path.c_str()) != 0 && !CopySelf(path)) {
                state.SkipWithError("the unknown programs cannot be copied");
                return;
            }
            unknownPaths.push_back(path);
        }
    }

    Child firewall, peer;
    if (const std::string why = StartFirewallAndClient(stage, firewall, peer); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }

    // Each blocked connection is opened just after its share of the unknown
    // programs was started, so they connect while it waits for its cut.
    std::vector<std::unique_ptr<Child>> unknowns;
    CutSamples samples;
    const auto iterations = static_cast<long>(state.max_iterations);
    long done = 0;
    for (auto _ : state) {
        const long due = unknown * (done + 1) / iterations;
        ++done;
        while (static_cast<long>(unknowns.size()) < due) {
            auto program = std::make_unique<Child>();
            const std::string& path = unknownPaths[unknowns.size()];
            if (!program->Start(path, {"--unknown", std::to_string(server.port)})) break;
            unknowns.push_back(std::move(program));
        }
        if (!samples.Take(peer, state)) break;
    }

    long connected = 0;
    for (auto& program : unknowns)
        if (ReadLine(program->out) == "up") ++connected;
    std::this_thread::sleep_for(3 * kTick);  // the last of them seen by the firewall

    // The reference of bench_cut: full cycles of the same firewall over the
    // same table (here with the unknown programs' connections in it).
    WriteLine(firewall.in, "cycles " + std::to_string(kReferenceCycles));
    double cycleWall = 0, cycleCpu = 0;
    std::sscanf(ReadLine(firewall.out).c_str(), "cycles %lf %lf", &cycleWall, &cycleCpu);

    for (auto& program : unknowns) program->EndInput();
    unknowns.clear();

    samples.Report(state);
    state.counters["unknown_up"] = static_cast<double>(connected);
    state.counters["low_lines"] =
        static_cast<double>(CountLines(ov::SecurityLogFolder(folder.path), "Low - "));
    state.counters["others"] = static_cast<double>(others);
    state.counters["tick_ms"] = Millis(kTick);
    state.counters["cycle_ms"] = cycleWall / 1000;
    state.counters["cycle_cpu_ms"] = cycleCpu / 1000;
}

// --- a listing tool that hangs ----------------------------------------------------

// Counts its turns and the stretches between them.
class CountingLoop : public ov::EventLoop {
  public:
    void Begin() {
        turns = 0;
        longestGap = Steady::duration::zero();
        longestQuiet = Steady::duration::zero();
        last_ = Steady::now();
    }
    void Yield() override {
        const auto now = Steady::now();
        if (turns > 0) {
            longestGap = std::max(longestGap, now - last_);
            gapsMs.push_back(Millis(now - last_));
        }
        longestQuiet = std::max(longestQuiet, now - last_);
        last_ = now;
        ++turns;
    }
    void End() { longestQuiet = std::max(longestQuiet, Steady::now() - last_); }

    long turns = 0;
    std::vector<double> gapsMs;       // between two turns, every cycle since the start
    Steady::duration longestGap{};    // between two turns
    Steady::duration longestQuiet{};  // the same, the cycle's start and end counted as turns

  private:
    Steady::time_point last_;
};

void BM_HungListing(benchmark::State& state) {
    const bool hung = state.range(0) != 0;
    Folder folder;
    if (!folder.hasGuard) {
        state.SkipWithError("data/Guard.dat not found beside the sources");
        return;
    }
    if (hung) {
        const std::string tool = folder.path + "/ovnetstat";
        std::error_code ec;
        std::filesystem::remove(tool, ec);
        std::ofstream(tool) << "#!/bin/sh\nexec sleep 600\n";
        if (chmod(tool.c_str(), 0755) != 0) {
            state.SkipWithError("the hanging listing tool cannot be written");
            return;
        }
    }
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    SilentView view;
    CountingLoop loop;
    ov::Firewall fw(folder.path, os, clock);
    fw.StartUp();
    fw.AttachView(&view, &loop);
    TrustEveryProgram(fw, os);
    if (!hung) fw.RunMonitorCycle(true);  // every connection's traffic line written
    loop.gapsMs.clear();

    std::vector<double> wallMs, turns;
    double longestGap = 0, longestQuiet = 0;
    std::size_t listed = 0;
    for (auto _ : state) {
        loop.Begin();
        const auto start = Steady::now();
        fw.RunMonitorCycle(true);
        wallMs.push_back(Millis(Steady::now() - start));
        loop.End();
        turns.push_back(static_cast<double>(loop.turns));
        longestGap = std::max(longestGap, Millis(loop.longestGap));
        longestQuiet = std::max(longestQuiet, Millis(loop.longestQuiet));
        listed = fw.Connections().size();
    }
    state.counters["cycle_ms"] = Median(wallMs);
    state.counters["yields"] = Median(turns);
    state.counters["median_gap_ms"] = Median(loop.gapsMs);
    state.counters["max_gap_ms"] = longestGap;
    state.counters["max_quiet_ms"] = longestQuiet;
    state.counters["listed"] = static_cast<double>(listed);
    state.counters["limit_ms"] = static_cast<double>(ov::kCaptureTimeout.count());
}

BENCHMARK(BM_CutAllOfOneProcess)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CutAmongUnknownPrograms)
    ->ArgName("unknown")
    ->Arg(0)
    ->Arg(kUnknownPrograms)
    ->Iterations(150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The hung listing: one cycle, as it lasts the capture's whole time limit.
BENCHMARK(BM_HungListing)->ArgName("hung")->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HungListing)
    ->ArgName("hung")
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!ovbench::InSandbox("bench_enforce runs a firewall that cuts connections")) return 2;
    if (argc == 3) {
        const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
        if (std::strcmp(argv[1], "--firewall") == 0) return FirewallRole(argv[2]);
        if (std::strcmp(argv[1], "--client") == 0) return ClientRole(port);
        if (std::strcmp(argv[1], "--holder") == 0) return HolderRole(port);
        if (std::strcmp(argv[1], "--unknown") == 0) return UnknownRole(port);
    }
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
