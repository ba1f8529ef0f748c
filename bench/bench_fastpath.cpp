// The kernel's fast path, inside the sandbox's own cgroup (scripts/bench.sh
// runs it there): every figure is printed next to its reference from the
// same run; nothing is asserted.
//
//   connect() of a trusted program, p50/p95, with 0 and 2,000 other sockets
//     open: no firewall, next to the queue with the hooks marking it trusted
//   an unknown program's flow through the queue with 2,000 sockets open,
//     p95: attributed by the kernel's socket record, next to the descriptor
//     walk
//   new trusted flows per second, next to no firewall
//   a blocked program's flood (5,000 new UDP sockets kept open, one
//     datagram each, then 2,000 non-blocking connects, 2,000 other sockets
//     open): what reaches its servers, and a trusted program's connects
//     meanwhile, next to no firewall; blocked in the kernel, and blocked by
//     the gate alone (every flood packet through the queues)
//
// The measuring is done by a forked child: the hooks never judge the
// process that loaded them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enforce/Gate.h"
#include "platform/linux/FastPath.h"
#include "platform/linux/LinuxGateParts.h"
#include "platform/linux/NfQueue.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr uint32_t kTrustMark = 0x4f560002;
constexpr uint32_t kListenerMark = 0x4f570001;

bool InSandbox() {
    const char* flag = std::getenv("OV_SANDBOX");
    if (!flag || std::strcmp(flag, "1") != 0) return false;
    std::ifstream in("/proc/1/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("sandbox.sh") != std::string::npos;
}

class Accept : public ov::GatePolicy {
  public:
    ov::GateDecision Decide(const ov::Flow&, const ov::GateOwner&, uint64_t) override {
        return ov::GateDecision::Accept;
    }
};

// Refuses the flows of one program file, accepts the rest.
class RefuseOne : public ov::GatePolicy {
  public:
    explicit RefuseOne(std::string exe) : exe_(std::move(exe)) {}
    ov::GateDecision Decide(const ov::Flow&, const ov::GateOwner& o, uint64_t) override {
        for (const std::string& p : o.programs)
            if (p == exe_) return ov::GateDecision::Refuse;
        return o.exePath == exe_ ? ov::GateDecision::Refuse : ov::GateDecision::Accept;
    }

  private:
    std::string exe_;
};

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on its own thread that accepts and closes (or keeps). Bound
// by a forked child when `bindInChild` (the hooks never judge the process
// that loaded them, so only then can it be a trusted listener).
class Server {
  public:
    explicit Server(bool keep, bool bindInChild = false) : keep_(keep) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = Loopback(0);
        if (!bindInChild) {
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else if (const pid_t pid = fork(); pid == 0) {
            _exit(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
        } else {
            waitpid(pid, nullptr, 0);
        }
        listen(fd_, 4096);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int c;
                while ((c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                    if (keep_)
                        kept_.push_back(c);
                    else
                        close(c);
                }
            }
        });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        for (int c : kept_) close(c);
        close(fd_);
    }
    uint16_t port = 0;

  private:
    bool keep_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> kept_;
    std::thread thread_;
};

struct Latency {
    double p50 = 0, p95 = 0;
    int failed = 0;
    int marked = 0;
};

// In a forked child: `n` blocking connects, their times.
Latency MeasureInChild(uint16_t port, int n) {
    int ends[2];
    if (pipe(ends) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<double> v;
        Latency l;
        for (int i = 0; i < n; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(port);
            const auto t0 = Clock::now();
            const int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            const auto t1 = Clock::now();
            uint32_t mark = 0;
            socklen_t len = sizeof mark;
            getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
            if (mark == kTrustMark) ++l.marked;
            close(fd);
            if (r == 0)
                v.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            else
                ++l.failed;
        }
        std::sort(v.begin(), v.end());
        if (!v.empty()) {
            l.p50 = v[v.size() / 2];
            l.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
        }
        (void)!write(ends[1], &l, sizeof l);
        _exit(0);
    }
    close(ends[1]);
    Latency l;
    (void)!read(ends[0], &l, sizeof l);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return l;
}

// In a forked child: blocking connects for 2 s; connects per second.
double RateInChild(uint16_t port) {
    int ends[2];
    if (pipe(ends) != 0) return 0;
    const pid_t pid = fork();
    if (pid == 0) {
        const auto t0 = Clock::now();
        int n = 0;
        while (Clock::now() - t0 < 2s) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++n;
            close(fd);
        }
        const double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
        (void)!write(ends[1], &rate, sizeof rate);
        _exit(0);
    }
    close(ends[1]);
    double rate = 0;
    (void)!read(ends[0], &rate, sizeof rate);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return rate;
}

std::vector<int> OpenConnections(uint16_t port, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            fds.push_back(fd);
        else
            close(fd);
    }
    return fds;
}

void Print(const char* label, const Latency& ref, const Latency& with, const char* withName) {
    std::printf(
        "  %-30s no firewall: p50 %7.1f us  p95 %7.1f us  |  %s: p50 %7.1f us  p95 %7.1f "
        "us  (failed %d, marked trusted %d)\n",
        label, ref.p50, ref.p95, withName, with.p50, with.p95, with.failed, with.marked);
}

// The flood's servers: a UDP socket and a TCP listener on their own thread,
// counting what reaches them.
class Sink {
  public:
    Sink() {
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int big = 32 << 20;
        setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = Loopback(0);
        bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(tcp_, 4096);
        udpPort = PortOf(udp_);
        tcpPort = PortOf(tcp_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) close(c);
        close(udp_);
        close(tcp_);
    }
    uint16_t udpPort = 0, tcpPort = 0;
    std::atomic<uint64_t> datagrams{0}, udpBytes{0}, connections{0}, tcpBytes{0};

  private:
    static uint16_t PortOf(int fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    void Run() {
        char buf[65536];
        while (!stop_) {
            std::vector<pollfd> fds = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            for (int c : conns_) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            ssize_t n;
            while ((n = recv(udp_, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
                ++datagrams;
                udpBytes += static_cast<uint64_t>(n);
            }
            int c;
            while ((c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                ++connections;
                conns_.push_back(c);
            }
            for (int fd : conns_)
                while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    tcpBytes += static_cast<uint64_t>(n);
        }
    }
    int udp_ = -1, tcp_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;
    std::thread thread_;
};

struct FloodResult {
    uint64_t datagrams = 0, udpBytes = 0, connections = 0, tcpBytes = 0;
    Latency trusted;
};

// The blocked program (perl): 5,000 new UDP sockets kept open, one datagram
// of 100 bytes each, then 2,000 non-blocking connects, and a second later
// 1,000 bytes on each; a trusted program (a child of this one) connects
// to another server meanwhile.
FloodResult Flood(uint16_t trustedPort) {
    Sink sink;
    const std::string script =
        "use Socket;use Fcntl;my @s;my $u=pack_sockaddr_in(" + std::to_string(sink.udpPort) +
        ",inet_aton('127.0.0.1'));for(1..5000){socket(my $f,PF_INET,SOCK_DGRAM,0) or last;"
        "send($f,'x' x 100,0,$u);push @s,$f;}my $t=pack_sockaddr_in(" +
        std::to_string(sink.tcpPort) +
        ",inet_aton('127.0.0.1'));my @c;for(1..2000){socket(my $f,PF_INET,SOCK_STREAM,0) or "
        "last;fcntl($f,F_SETFL,O_NONBLOCK);connect($f,$t);push @c,$f;}sleep 1;"
        "for my $f (@c){send($f,'y' x 1000,MSG_DONTWAIT);}sleep 2;";
    const pid_t flood = fork();
    if (flood == 0) {
        execl("/usr/bin/perl", "perl", "-e", script.c_str(), nullptr);
        _exit(127);
    }
    FloodResult r;
    r.trusted = MeasureInChild(trustedPort, 300);
    waitpid(flood, nullptr, 0);
    std::this_thread::sleep_for(500ms);
    r.datagrams = sink.datagrams;
    r.udpBytes = sink.udpBytes;
    r.connections = sink.connections;
    r.tcpBytes = sink.tcpBytes;
    return r;
}

void PrintFlood(const char* label, const FloodResult& f) {
    std::printf(
        "  %-34s UDP %5llu of 5000 datagrams, %7llu bytes; TCP %4llu of 2000 connections, "
        "%8llu bytes  |  trusted connect meanwhile: p50 %8.1f us  p95 %8.1f us  (failed "
        "%d)\n",
        label, static_cast<unsigned long long>(f.datagrams),
        static_cast<unsigned long long>(f.udpBytes), static_cast<unsigned long long>(f.connections),
        static_cast<unsigned long long>(f.tcpBytes), f.trusted.p50, f.trusted.p95,
        f.trusted.failed);
}

double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(r.ru_utime) + sec(r.ru_stime);
}

}  // namespace

int main() {
    const char* cg = std::getenv("OV_FW_CGROUP");
    if (!InSandbox() || !cg || !*cg) {
        std::fprintf(stderr,
                     "bench_fastpath attaches socket hooks and installs kernel rules: run it "
                     "only inside the sandbox with a cgroup of its own (scripts/bench.sh)\n");
        return 2;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
    setrlimit(RLIMIT_NOFILE, &files);
    constexpr int kConnects = 400;
    constexpr int kOpen = 1000;  // connections: 2,000 sockets
    Server server(false), holder(true);

    // References: no firewall.
    const Latency rest0 = MeasureInChild(server.port, kConnects);
    std::vector<int> open = OpenConnections(holder.port, kOpen);
    const Latency busy0 = MeasureInChild(server.port, kConnects);
    for (int fd : open) close(fd);
    const double rate0 = RateInChild(server.port);

    auto fp = ov::MakeLinuxFastPath();
    ov::FastPathOptions fo;
    fo.cgroup = cg;
    fo.trustMark = kTrustMark;
    std::string error;
    if (!fp->Start(fo, &error)) {
        std::fprintf(stderr, "the socket hooks did not load: %s\n", error.c_str());
        return 1;
    }
    struct stat self {};
    stat("/proc/self/exe", &self);
    const ov::ExeId me{self.st_dev, self.st_ino};
    Accept accept;
    ov::GateOptions go;
    go.queueNum = 11;
    go.installRules = true;
    go.trustMark = kTrustMark;
    go.listenerMark = kListenerMark;
    go.records = fp.get();
    ov::LinuxGateParts parts;
    ov::Gate gate(accept, go, parts.parts());
    if (!gate.Start(&error)) {
        std::fprintf(stderr, "the gate did not start: %s\n", error.c_str());
        return 1;
    }
    std::printf(
        "-- fast path: connect() of a trusted program (%d loopback connects each, rules %s)\n",
        kConnects, gate.rulesMode());
    fp->SetListenerMark(kListenerMark);
    fp->SetVerdicts({{me, ov::FastVerdict::Trust}});
    // A listener bound now by the trusted program has the listener mark: the
    // receiving end passes the input rules unqueued too. The one made before
    // the hooks goes through the input queue (its rule is judged there) and
    // needs the descriptor walk (cached by inode).
    Server fresh(false, true);
    // Bound by this process: the kernel's record, no mark (its inbound flows
    // are queued and attributed by the record).
    Server plain(false);
    const Latency rest1 = MeasureInChild(fresh.port, kConnects);
    Print("at rest", rest0, rest1, "trusted in the kernel");
    const Latency restOld = MeasureInChild(server.port, kConnects);
    Print("at rest, listener from before", rest0, restOld, "trusted in the kernel");
    open = OpenConnections(holder.port, kOpen);
    const Latency busy1 = MeasureInChild(fresh.port, kConnects);
    Print("with 2,000 sockets open", busy0, busy1, "trusted in the kernel");
    const Latency busyOld = MeasureInChild(server.port, kConnects);
    Print("2,000 open, listener from before", busy0, busyOld, "trusted in the kernel");

    {
        // How long a listener bound while trusted still passes after trust is
        // taken from its program: the rules' move to the next generation.
        std::vector<double> moves, listings;
        for (int i = 0; i < 5; ++i) {
            std::string why;
            auto t0 = Clock::now();
            parts.parts().rules.SetListenerMark(kListenerMark, &why);
            moves.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            t0 = Clock::now();
            (void)parts.rules().QueueRulePackets();
            listings.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(moves.begin(), moves.end());
        std::sort(listings.begin(), listings.end());
        std::printf(
            "  the listener mark's next generation in the rules (%s): median %.1f ms, max %.1f "
            "ms  |  reading the rules' counters: median %.1f ms\n",
            gate.rulesMode(), moves[2], moves[4], listings[2]);
    }

    std::printf(
        "\n-- fast path: an unknown program's flow through the queue, 2,000 sockets open\n");
    fp->SetVerdicts({});
    ov::GateStats s0 = gate.stats();
    const Latency recorded = MeasureInChild(plain.port, kConnects);
    ov::GateStats s1 = gate.stats();
    std::printf(
        "  by the socket record:    p50 %7.1f us  p95 %7.1f us  (%llu by record, %llu walks)\n",
        recorded.p50, recorded.p95,
        static_cast<unsigned long long>(s1.fromRecords - s0.fromRecords),
        static_cast<unsigned long long>(s1.descriptorWalks - s0.descriptorWalks));
    gate.Stop();
    {
        // Reference: the same gate attributing by every process's descriptors.
        ov::GateOptions walk = go;
        walk.records = nullptr;
        walk.trustMark = 0;
        walk.listenerMark = 0;
        ov::LinuxGateParts walkerParts;
        ov::Gate walker(accept, walk, walkerParts.parts());
        if (walker.Start(&error)) {
            const ov::GateStats w0 = walker.stats();
            const Latency walked = MeasureInChild(plain.port, kConnects);
            const ov::GateStats w1 = walker.stats();
            std::printf(
                "  by the descriptor walk:  p50 %7.1f us  p95 %7.1f us  (%llu walks; the "
                "answer of the walk is cached by inode, a new socket misses)\n",
                walked.p50, walked.p95,
                static_cast<unsigned long long>(w1.descriptorWalks - w0.descriptorWalks));
            walker.Stop();
        }
    }
    for (int fd : open) close(fd);
    open.clear();

    if (!gate.Start(&error)) return 1;
    fp->SetVerdicts({{me, ov::FastVerdict::Trust}});
    std::printf("\n-- fast path: new trusted flows per second (one process, blocking connects)\n");
    const double rate1 = RateInChild(fresh.port);
    std::printf("  no firewall: %.0f/s  |  trusted in the kernel: %.0f/s (%.0f %%)\n", rate0, rate1,
                rate0 > 0 ? 100.0 * rate1 / rate0 : 0.0);

    std::printf("\n-- fast path: the gate's threads at rest for 3 s, %d connections open\n", kOpen);
    open = OpenConnections(holder.port, kOpen);
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(3s);
    std::printf("  %.1f ms of CPU (%.3f %% of a core)\n", (CpuSeconds() - c0) * 1e3,
                (CpuSeconds() - c0) / 3.0 * 100.0);
    for (int fd : open) close(fd);
    gate.Stop();

    // The flood, with 2,000 other sockets open: blocked in the kernel by
    // its program file, then with the kernel's hooks not judging it (every
    // flood packet through the queues, where the gate refuses it), then the
    // reference without any firewall.
    struct stat perlFile {};
    if (stat("/usr/bin/perl", &perlFile) != 0) {
        std::printf("\n(no /usr/bin/perl: no flood)\n");
        fp->Stop();
        return 0;
    }
    char perlPath[PATH_MAX] = {};
    if (!realpath("/usr/bin/perl", perlPath)) std::strcpy(perlPath, "/usr/bin/perl");
    const ov::ExeId perl{perlFile.st_dev, perlFile.st_ino};
    RefuseOne refusePerl(perlPath);
    std::printf(
        "\n-- a blocked program's flood: 5,000 new UDP sockets kept open, one datagram each, then "
        "2,000 non-blocking connects, with 2,000 other sockets open (%zu queues)\n",
        ov::QueuesForCores());
    open = OpenConnections(holder.port, kOpen);
    {
        ov::LinuxGateParts floodParts;
        ov::Gate floodGate(refusePerl, go, floodParts.parts());
        if (floodGate.Start(&error)) {
            fp->SetVerdicts({{me, ov::FastVerdict::Trust}, {perl, ov::FastVerdict::Block}});
            const FloodResult kernel = Flood(fresh.port);
            PrintFlood("blocked in the kernel:", kernel);
            fp->SetVerdicts({{me, ov::FastVerdict::Trust}});
            const ov::GateStats q0 = floodGate.stats();
            const FloodResult queued = Flood(fresh.port);
            const ov::GateStats q1 = floodGate.stats();
            PrintFlood("blocked by the gate (queue path):", queued);
            std::printf(
                "    (the gate: %llu packets read, %llu refused, %llu dropped by a full queue, "
                "%llu waited for the descriptor walk)\n",
                static_cast<unsigned long long>(q1.packets - q0.packets),
                static_cast<unsigned long long>(q1.refused - q0.refused),
                static_cast<unsigned long long>(q1.queueDrops - q0.queueDrops),
                static_cast<unsigned long long>(q1.descriptorWalks - q0.descriptorWalks));
            floodGate.Stop();
        } else {
            std::printf("  the gate did not start: %s\n", error.c_str());
        }
    }
    fp->Stop();
    const FloodResult none = Flood(fresh.port);
    PrintFlood("reference, no firewall:", none);
    for (int fd : open) close(fd);
    return 0;
}