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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/linux/LinuxPlatform.h"
#include "service/Firewall.h"
#include "store/Ini.h"

extern char** environ;

namespace {

using ovbench::CpuMeter;
using ovbench::CpuSeconds;
using ovbench::Folder;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 100ms;         // the monitor timer's interval in the program
constexpr int kCutWaitMs = 5000;      // a connection not cut by then counts as missed
constexpr int kReferenceCycles = 10;  // full cycles timed for the reference

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string SelfExe() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// One line from `in` without its line end; "" at the end of the data.
std::string ReadLine(FILE* in) {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, in)) return {};
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

void WriteLine(FILE* out, const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value below which `q` of the samples lie (nearest rank).
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// --- the firewall role ----------------------------------------------------------

// Runs the monitor like the program's main window does, on a repeating 100 ms
// timer. Commands
// on standard input: "cycles K" runs K forced cycles and answers
// "cycles MEDIAN_WALL_US CPU_US" (CPU of this process and its listing
// children, per cycle). The end of the input ends the process.
int FirewallRole(const std::string& folder) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder, os, clock);
    fw.StartUp();
    fw.AttachView(nullptr, nullptr);  // no windows: nobody is asked, nobody frozen
    fw.RunMonitorCycle(false);
    WriteLine(stdout, std::string("ready ") + (fw.Caps().canCut ? "cut" : "nocut"));

    auto next = Clock::now() + kTick;
    for (;;) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        pollfd p{0, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
        if (ready > 0) {
            const std::string command = ReadLine(stdin);
            if (command.empty()) return 0;
            int cycles = 0;
            if (std::sscanf(command.c_str(), "cycles %d", &cycles) == 1 && cycles > 0) {
                std::vector<double> wall;
                const double cpuStart = CpuSeconds();
                for (int i = 0; i < cycles; ++i) {
                    const auto start = Clock::now();
                    fw.RunMonitorCycle(true);
                    wall.push_back(Micros(Clock::now() - start));
                }
                const double cpu = (CpuSeconds() - cpuStart) / cycles * 1e6;
                WriteLine(stdout,
                          "cycles " + std::to_string(Median(wall)) + " " + std::to_string(cpu));
                next = Clock::now() + kTick;
            }
            continue;
        }
        if (ready < 0 && errno != EINTR) return 1;
        const auto fired = Clock::now();
        if (fired < next) continue;
        fw.RunMonitorCycle(false);
        // As the program's timer: the next tick is due one interval after
        // this one was, so a tick that came due during a long cycle runs
        // right after it; only a tick missed already when this one fired
        // is dropped.
        next += kTick;
        if (next < fired) next = fired + kTick;
    }
}

// --- the client role ------------------------------------------------------------

// For every "go" line: connects to the port, waits for the reset and answers
// "cut MICROSECONDS ERRNO", or "missed" when nothing came within the limit.
int ClientRole(uint16_t port) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        const std::string command = ReadLine(stdin);
        if (command.empty()) return 0;
        if (command != "go") continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            WriteLine(stdout, "error " + std::to_string(errno));
            if (fd >= 0) close(fd);
            continue;
        }
        const auto connected = Clock::now();
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int ready;
        do {
            ready = poll(&p, 1, kCutWaitMs);
        } while (ready < 0 && errno == EINTR);
        const auto seen = Clock::now();
        if (ready <= 0) {
            linger hard{1, 0};  // gone at once, no TIME_WAIT row left behind
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(fd);
            WriteLine(stdout, "missed");
            continue;
        }
        char byte;
        const ssize_t n = read(fd, &byte, 1);
        const int error = n < 0 ? errno : 0;
        close(fd);
        WriteLine(stdout,
                  "cut " + std::to_string(Micros(seen - connected)) + " " + std::to_string(error));
    }
}

// --- the benchmark --------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;   // what we write to its standard input
    FILE* out = nullptr;  // what it prints

    bool Start(const std::string& program, const std::vector<std::string>& args) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0) return false;
        if (pipe2(up, O_CLOEXEC) != 0) {
            close(down[0]);
            close(down[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, down[0], 0);
        posix_spawn_file_actions_adddup2(&fa, up[1], 1);
        // Our ignored SIGPIPE is not the helpers' business.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipeSignal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
        close(down[0]);
        close(up[1]);
        if (rc != 0) {
            close(down[1]);
            close(up[0]);
            pid = -1;
            return false;
        }
        in = fdopen(down[1], "w");
        out = fdopen(up[0], "r");
        return in && out;
    }

    ~Child() {
        if (in) std::fclose(in);  // the end of its input ends it
        if (pid > 0) {
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(10ms);
            if (kill(pid, 0) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (out) std::fclose(out);
    }
};

// Trusts ("2") every program running now, and blocks ("1") the client.
void WriteRules(const std::string& folder, const std::string& client) {
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder, os, clock);
    fw.StartUp();
    auto rule = [&](const std::string& path, const char* value) {
        fw.RulesIni().setSection("RULES");
        fw.RulesIni().setKey(path);
        fw.RulesIni().setValue(value);
    };
    for (int pid : os.ListProcesses()) {
        if (auto exe = os.ExePath(pid)) rule(*exe, "2");
    }
    rule(client, "1");
}

// The server the client connects to: accepts one connection at a time and
// holds it until it ends.
class Server {
  public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            listen(fd_, 64) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;  // shut down
                }
                char buf[64];
                while (read(c, buf, sizeof buf) > 0) {
                }
                close(c);
            }
        });
    }
    ~Server() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes the accept
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    uint16_t port = 0;

  private:
    int fd_ = -1;
    std::thread thread_;
};

long CountLines(const std::string& folder, const std::string& prefix) {
    long count = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(f.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto dash = line.find("] ");
            if (dash != std::string::npos && line.compare(dash + 2, prefix.size(), prefix) == 0)
                ++count;
        }
    }
    return count;
}

long OtherConnections() {
    ov::LinuxPlatform os;
    std::vector<ov::TcpRow> rows;
    if (!os.ReadTcpTable(rows)) return -1;
    return std::count_if(rows.begin(), rows.end(),
                         [](const ov::TcpRow& r) { return r.state == 1; }) /
           2;
}

void BM_CutLatency(benchmark::State& state) {
    Folder folder;
    if (!folder.hasGuard) {
        state.SkipWithError("data/Guard.dat not found beside the sources");
        return;
    }
    const std::string self = SelfExe();
    const std::string client = folder.path + "/ovcutclient";
    std::error_code ec;
    std::filesystem::copy_file(self, client, ec);  // a path of its own for /proc/PID/exe
    if (ec || chmod(client.c_str(), 0755) != 0) {
        state.SkipWithError("the client program cannot be copied");
        return;
    }
    const long others = OtherConnections();
    Server server;
    if (server.port == 0) {
        state.SkipWithError("the server cannot listen");
        return;
    }
    WriteRules(folder.path, client);

    Child firewall;
    if (!firewall.Start(self, {"--firewall", folder.path})) {
        state.SkipWithError("the firewall cannot be started");
        return;
    }
    const std::string ready = ReadLine(firewall.out);
    if (ready != "ready cut") {
        state.SkipWithError(ready == "ready nocut" ? "this sandbox cannot destroy sockets"
                                                   : "the firewall did not start");
        return;
    }
    Child peer;
    if (!peer.Start(client, {"--client", std::to_string(server.port)})) {
        state.SkipWithError("the client cannot be started");
        return;
    }
    std::this_thread::sleep_for(3 * kTick);  // the firewall settles on the table

    std::vector<double> latencies;
    long missed = 0;
    long wrongError = 0;
    for (auto _ : state) {
        WriteLine(peer.in, "go");
        const std::string answer = ReadLine(peer.out);
        double us = 0;
        int error = 0;
        if (std::sscanf(answer.c_str(), "cut %lf %d", &us, &error) == 2) {
            if (error != ECONNRESET && error != ECONNABORTED) ++wrongError;
            latencies.push_back(us / 1000);
            state.SetIterationTime(us / 1e6);
        } else if (answer == "missed") {
            ++missed;
            state.SetIterationTime(kCutWaitMs / 1e3);
        } else {
            state.SkipWithError(("the client failed: " + answer).c_str());
            break;
        }
    }

    // The reference: full cycles of the same firewall over the same table.
    WriteLine(firewall.in, "cycles " + std::to_string(kReferenceCycles));
    double cycleWall = 0, cycleCpu = 0;
    std::sscanf(ReadLine(firewall.out).c_str(), "cycles %lf %lf", &cycleWall, &cycleCpu);

    state.counters["median_ms"] = Median(latencies);
    state.counters["p95_ms"] = Quantile(latencies, 0.95);
    state.counters["max_ms"] =
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["not_reset"] = static_cast<double>(wrongError);
    state.counters["blocked_lines"] =
        static_cast<double>(CountLines(folder.path + "/Logs/Traffic", "Blocked - " + client));
    state.counters["others"] = static_cast<double>(others);
    state.counters["tick_ms"] = std::chrono::duration<double, std::milli>(kTick).count();
    state.counters["cycle_ms"] = cycleWall / 1000;
    state.counters["cycle_cpu_ms"] = cycleCpu / 1000;
}

BENCHMARK(BM_CutLatency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* sandbox = std::getenv("OV_SANDBOX");
    if (!sandbox || std::strcmp(sandbox, "1") != 0) {
        std::fprintf(stderr,
                     "bench_cut runs a firewall that cuts connections: run it through "
                     "scripts/bench.sh\n");
        return 2;
    }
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
