// Host names from DNS answers.
//
//   BM_ParseAnswer       answers read per second (/0 a plain A answer, /1 a
//                        CNAME chain of two links to an address), next
//                        to BM_ParsePacketHeaders, the reading of the same
//                        copied packet's IP and UDP headers alone;
//   BM_TakeCopiedAnswer  one copied packet as the service takes it: headers,
//                        the resolver check, the answer, the cache.
//
// Then, inside the sandbox only (scripts/bench.sh): the time of one lookup
// (a new UDP socket, a query to 127.0.0.53:53 and its answer) made by a
// program no rule names, through the running firewall (the gate's queue for
// the query and the answer's flow, the resolver pass, the copy of the
// answer), next to the same lookups without the firewall and to the same
// lookups through it by a trusted program (the gate's own cost), in the same
// run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "core/DnsAnswer.h"
#include "core/HostNames.h"
#include "core/Resolvers.h"
#include "enforce/AnswerWatch.h"
#include "enforce/Packet.h"
#include "platform/fake/FakeGateParts.h"
#include "service/ServiceConfig.h"
#include "support/TempFolder.h"
#include "tests/system/DnsResponder.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes Query(const std::string& name, uint16_t id) {
    Bytes q = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// Answers as the test's responder writes them.
Bytes AnswerTo(const std::string& name) {
    static ov::test::DnsResponder table(nullptr, 0, false);
    table.Set("www.example.com", {"", "93.184.215.14", 300});
    table.Set("alias.example.com", {"edge.example.net", "", 300});
    table.Set("edge.example.net", {"cdn.example.org", "", 300});
    table.Set("cdn.example.org", {"", "192.0.2.10", 60});
    const Bytes q = Query(name, 7);
    return table.Answer(q.data(), q.size());
}

Bytes UdpPacket(const Bytes& payload) {
    Bytes p(28, 0);
    p[0] = 0x45;
    const std::size_t total = p.size() + payload.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, "127.0.0.53", &p[12]);
    inet_pton(AF_INET, "127.0.0.1", &p[16]);
    p[21] = 53;
    p[22] = 0x9c;
    const std::size_t udp = 8 + payload.size();
    p[24] = static_cast<uint8_t>(udp >> 8);
    p[25] = static_cast<uint8_t>(udp);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

const char* NameOfCase(int64_t which) {
    return which == 0 ? "www.example.com" : "alias.example.com";
}

void BM_ParseAnswer(benchmark::State& state) {
    const Bytes a = AnswerTo(NameOfCase(state.range(0)));
    ov::DnsAnswer out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ov::ParseDnsAnswer(a.data(), a.size(), out));
        benchmark::DoNotOptimize(out.addresses.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetLabel(std::to_string(a.size()) + " bytes, " + std::to_string(out.addresses.size()) +
                   " addresses");
}
BENCHMARK(BM_ParseAnswer)->Arg(0)->Arg(1);

void BM_ParsePacketHeaders(benchmark::State& state) {
    const Bytes p = UdpPacket(AnswerTo(NameOfCase(state.range(0))));
    ov::PacketInfo info;
    for (auto _ : state) benchmark::DoNotOptimize(ov::ParsePacket(p.data(), p.size(), info));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParsePacketHeaders)->Arg(0)->Arg(1);

void BM_TakeCopiedAnswer(benchmark::State& state) {
    const Bytes p = UdpPacket(AnswerTo(NameOfCase(state.range(0))));
    ov::SystemSteadyClock clock;
    ov::HostNames names(clock);
    ov::ResolverSet resolvers;
    ov::FakePacketLog log;
    ov::AnswerWatch watch(names, resolvers, log);
    for (auto _ : state) benchmark::DoNotOptimize(watch.Take(p.data(), p.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TakeCopiedAnswer)->Arg(0)->Arg(1);

// --- lookups through the firewall, in the sandbox ------------------------------------

// `count` lookups, each from a new socket; the time of each in microseconds.
std::vector<double> Lookups(int count) {
    std::vector<double> us;
    const Bytes q = Query("www.example.com", 1);
    for (int i = 0; i < count; ++i) {
        const auto start = ovbench::Steady::now();
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, "127.0.0.53", &to.sin_addr);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[1500];
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                        send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) &&
                        recv(fd, buf, sizeof buf, 0) > 12;
        close(fd);
        if (ok) us.push_back(ovbench::Micros(ovbench::Steady::now() - start));
    }
    return us;
}

// The lookups made by a copy of this program at `exe` (a path no rule
// names): it prints the median, the 90th percentile and the count.
std::string LookupsBy(const std::string& exe, int count) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        execl(exe.c_str(), exe.c_str(), "--lookups", std::to_string(count).c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

int LookupRole(int count) {
    const std::vector<double> us = Lookups(count);
    std::printf("%.1f %.1f %zu\n", ovbench::Median(us), ovbench::Quantile(us, 0.9), us.size());
    return 0;
}

int LookupCase() {
    if (!ovbench::InSandbox("the lookup benchmark")) return 0;
    ov::test::DnsResponder dns;
    if (!dns.ok()) {
        std::fprintf(stderr, "cannot bind 127.0.0.53:53\n");
        return 1;
    }
    dns.Set("www.example.com", {"", "127.0.0.2", 300});
    const ov::test::TempFolder folder("ov-bench-dns");
    const std::string prog = folder.path();
    chmod(prog.c_str(), 0755);
    fs::copy_file(OV_SERVICE, prog + "/ovfwd");
    fs::copy_file(OV_LISTING_TOOL, prog + "/ovnetstat");
    fs::copy_file(OV_GUARD_DAT, prog + "/Guard.dat");
    chmod((prog + "/Guard.dat").c_str(), 0644);
    mkdir((prog + "/run").c_str(), 0755);
    {
        // This program (the responder) is trusted; its copy that looks names
        // up is a program no rule names.
        std::ofstream rules(prog + "/Firewall.dat");
        rules << "[RULES]\r\n" << ovbench::SelfExe() << "=2\r\n";
    }
    chmod((prog + "/Firewall.dat").c_str(), 0644);
    const std::string client = prog + "-client";
    if (!ovbench::CopySelf(client)) return 1;

    constexpr int kCount = 2000;
    const std::string without = LookupsBy(client, kCount);

    const std::string socketPath = prog + "/run/control";
    const pid_t service = fork();
    if (service == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("OV_FW_SOCKET", socketPath.c_str(), 1);
        const std::string exe = prog + "/ovfwd";
        execl(exe.c_str(), exe.c_str(), nullptr);
        _exit(127);
    }
    for (int i = 0; i < 1000 && !fs::exists(socketPath); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool up = fs::exists(socketPath);
    const std::string with = up ? LookupsBy(client, kCount) : "";
    // The gate's own cost: the same lookups by a trusted program.
    const std::string trusted = up ? LookupsBy(ovbench::SelfExe(), kCount) : "";
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);

    std::printf("\nlookup of a program no rule names, %d lookups, each from a new socket\n",
                kCount);
    std::printf("  (median us, 90th percentile us, answered)\n");
    std::printf("  without the firewall: %s", without.c_str());
    std::printf("  through the firewall: %s",
                with.empty() ? "the service did not start\n" : with.c_str());
    std::printf("  through the firewall, by a trusted program (the gate alone): %s",
                trusted.empty() ? "-\n" : trusted.c_str());
    std::error_code ec;
    fs::remove(client, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--lookups") return LookupRole(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return LookupCase();
}
