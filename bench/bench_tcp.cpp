// The cost of one poll of the kernel's TCP table, next to three references
// measured in the same run: reading /proc/net/tcp and tcp6, running
// `ss -tan`, and the kernel's walk of its socket hash alone (the same dump,
// asking only for listening sockets and a state no connection is in: every
// bucket and socket is visited, almost nothing is sent). Every figure is the
// CPU time of the work (this process plus its children, user and system), per
// operation.
//
// Run it through scripts/bench.sh, which opens the connections first:
//   bench_tcp --hold N    opens N established loopback connections (both
//                         ends in this process), prints "ready", and waits
//                         to be killed.
//   bench_tcp [benchmark flags]   runs the benchmarks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/linux/LinuxPlatform.h"

extern char** environ;

// GCC takes the replaced operators below for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts the heap allocations of this program, to show that the idle poll
// makes none.
static std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ovbench::CpuMeter;
using ovbench::CpuSeconds;
using ovbench::Folder;

void BM_ReadTcpTable(benchmark::State& state) {
    ov::LinuxPlatform platform;
    std::vector<ov::TcpRow> rows;
    // Two polls grow the buffers the later ones reuse.
    platform.ReadTcpTable(rows);
    platform.ReadTcpTable(rows);
    long allocations = 0;
    {
        CpuMeter meter(state);
        const long before = g_allocations.load();
        for (auto _ : state) {
            if (!platform.ReadTcpTable(rows)) state.SkipWithError("the TCP table cannot be read");
            benchmark::DoNotOptimize(rows.data());
        }
        allocations = g_allocations.load() - before;
    }
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["allocs_per_poll"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

std::size_t ReadWhole(const char* path, std::vector<char>& buf) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    close(fd);
    return total;
}

void BM_ProcNetTcp(benchmark::State& state) {
    std::vector<char> buf(256 * 1024);
    std::size_t bytes = 0;
    {
        CpuMeter meter(state);
        for (auto _ : state) {
            bytes = ReadWhole("/proc/net/tcp", buf) + ReadWhole("/proc/net/tcp6", buf);
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_SsTan(benchmark::State& state) {
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, devNull, 1);
    posix_spawn_file_actions_adddup2(&fa, devNull, 2);
    char ss[] = "ss", tan[] = "-tan";
    char* argv[] = {ss, tan, nullptr};
    {
        CpuMeter meter(state);
        for (auto _ : state) {
            pid_t pid = -1;
            if (posix_spawnp(&pid, "ss", &fa, nullptr, argv, environ) != 0) {
                state.SkipWithError("ss cannot be started");
                break;
            }
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    close(devNull);
}

// The same single dump for both families the poll sends, with a state mask
// that only listening sockets and a state no open connection is in pass.
void BM_KernelWalkOnly(benchmark::State& state) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        state.SkipWithError("no sock_diag socket");
        return;
    }
    struct {
        nlmsghdr nlh;
        inet_diag_req req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.idiag_states = (1u << TCP_LISTEN) | (1u << TCP_CLOSING);
    std::vector<uint64_t> buf(64 * 1024 / sizeof(uint64_t));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    long rows = 0;
    {
        CpuMeter meter(state);
        for (auto _ : state) {
            ++msg.nlh.nlmsg_seq;
            if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                       sizeof kernel) != sizeof msg) {
                state.SkipWithError("the dump request failed");
                break;
            }
            rows = 0;
            bool done = false;
            while (!done) {
                const ssize_t n = recv(fd, buf.data(), buf.size() * sizeof(uint64_t), 0);
                if (n <= 0) break;
                long len = n;
                for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
                     h = NLMSG_NEXT(h, len)) {
                    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR)
                        done = true;
                    else
                        ++rows;
                }
            }
        }
    }
    close(fd);
    state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_ReadTcpTable)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ProcNetTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SsTan)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KernelWalkOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

volatile sig_atomic_t g_stop = 0;

// Opens `n` established loopback connections, both ends here, then waits.
// On SIGTERM every socket is reset on closing, so that no TIME_WAIT rows
// stay behind to swell the next run's table.
int Hold(long n) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t need = static_cast<rlim_t>(2 * n + 64);
    if (lim.rlim_cur < need) {
        lim.rlim_cur = std::min(need, lim.rlim_max);
        if (lim.rlim_max < need) lim.rlim_cur = lim.rlim_max = need;  // needs CAP_SYS_RESOURCE
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            std::fprintf(stderr, "bench_tcp: cannot raise the open-file limit to %lu\n",
                         static_cast<unsigned long>(need));
            return 1;
        }
    }
    struct sigaction stop {};
    stop.sa_handler = [](int) { g_stop = 1; };
    sigaction(SIGTERM, &stop, nullptr);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 4096) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("bench_tcp: listen");
        return 1;
    }
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(2 * n));
    for (long i = 0; i < n; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c >= 0) fds.push_back(c);
        int s = -1;
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
            std::perror("bench_tcp: connection");
            return 1;
        }
        fds.push_back(s);
    }
    std::printf("ready %ld connections, %ld established sockets\n", n, 2 * n);
    std::fflush(stdout);
    while (!g_stop) pause();
    const linger hard{1, 0};
    for (int fd : fds) {
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0) return Hold(std::atol(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
