// One full monitor cycle (listing capture, parse, attribution, guard and
// rule lookups, traffic lines; enforcement left to a window that does
// nothing, every rule "2") next to `ss -tnp` listing the same sockets, both
// measured in the same run. Figures: wall time per operation, and the CPU
// time of this process plus its children ("cpu_us").
//
// Run it through scripts/bench_cycle.sh, which runs everything in the sandbox
// and opens the connections first:
//   bench_cycle --hold N   opens N established loopback connections (both ends
//                          in this process), prints "ready", waits to be killed.
//   bench_cycle [benchmark flags]   runs the benchmarks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Firewall.h"
#include "core/Netstat.h"
#include "core/ProcessDirectory.h"
#include "platform/linux/LinuxPlatform.h"
#include "store/Ini.h"

extern char** environ;

namespace {

double CpuSeconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) +
           sec(children.ru_stime);
}

class CpuMeter {
  public:
    explicit CpuMeter(benchmark::State& state) : state_(state), start_(CpuSeconds()) {}
    ~CpuMeter() {
        const double per = (CpuSeconds() - start_) / static_cast<double>(state_.iterations());
        state_.counters["cpu_us"] = per * 1e6;
    }
    CpuMeter(const CpuMeter&) = delete;
    CpuMeter& operator=(const CpuMeter&) = delete;

  private:
    benchmark::State& state_;
    double start_;
};

// A window that shows nothing and is never visible.
class SilentView : public ov::MonitorView {
  public:
    ov::SecurityLevel Level() override { return ov::SecurityLevel::Normal; }
    bool MainWindowVisible() override { return false; }
    void SetTrayImage(int) override {}
    void RefreshList(const std::vector<ov::ListItem>&, const ov::Counters&) override {}
    void StartIdleTimer() override {}
    bool ShowConsentPrompt(const ov::ConsentRequest&) override { return false; }
    void ShowServiceAlert(const std::string&) override {}
};

// A program folder of its own with the listing tool and a rule store that
// trusts every program of the machine.
class Folder {
  public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
        std::filesystem::create_symlink(OV_LISTING_TOOL, path + "/ovnetstat");
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

void TrustEveryProgram(ov::Firewall& fw, ov::Platform& os) {
    for (int pid : os.ListProcesses()) {
        if (auto exe = os.ExePath(pid)) {
            fw.RulesIni().setSection("RULES");
            fw.RulesIni().setKey(*exe);
            fw.RulesIni().setValue("2");
        }
    }
}

void BM_FullCycle(benchmark::State& state) {
    Folder folder;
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

// Opens n established loopback connections and keeps them until killed.
int Hold(int n) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    for (int i = 0; i < n; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            accept(lfd, nullptr, nullptr) < 0) {
            std::perror("connection");
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return Hold(std::atoi(argv[2]));
    const char* sandbox = std::getenv("OV_SANDBOX");
    if (!sandbox || std::strcmp(sandbox, "1") != 0) {
        std::fprintf(stderr,
                     "bench_cycle runs a firewall: run it through scripts/bench_cycle.sh\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
