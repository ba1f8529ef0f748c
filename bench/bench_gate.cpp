// The gate's cost, inside the sandbox (scripts/bench.sh): every figure is
// printed next to its reference from the same run; nothing is asserted.
//
//   connect latency of a trusted program, without and with the gate (p50/p95),
//     at rest and with 1,000 connections open
//   new flows decided per second (TCP connects and UDP first datagrams)
//   CPU of the gate at rest with 1,000 connections open, next to the same
//     idle time without the gate
//   bytes through under Block, next to the bytes the blocked program tried
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enforce/Gate.h"
#include "platform/linux/LinuxGateParts.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both signs must agree: OV_SANDBOX set to exactly "1", and sandbox.sh in the command line of
// process 1. The variable alone could be set in any shell. An unreadable /proc/1/cmdline leaves
// the text empty, and so gives false.
bool InSandbox() {
    const char* flag = std::getenv("OV_SANDBOX");
    if (!flag || std::strcmp(flag, "1") != 0) return false;
    std::ifstream in("/proc/1/cmdline");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find("sandbox.sh") != std::string::npos;
}

// Answers every flow alike, whatever its owner, so the figures hold no cost of looking up rules.
// d_ doesn't change after construction, so Decide needs no lock.
class Fixed : public ov::GatePolicy {
  public:
    explicit Fixed(ov::GateDecision d) : d_(d) {}
    ov::GateDecision Decide(const ov::Flow&, const ov::GateOwner&, uint64_t) override { return d_; }

  private:
    ov::GateDecision d_;
};

// Takes the port in host order. Port 0, bound, lets the kernel pick a free one, which PortOf then
// reads back.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listener whose thread accepts and keeps (or closes) every connection and
// counts the bytes that reach it.
class Server {
  public:
    explicit Server(int type, bool keep = false) : type_(type), keep_(keep) {
        fd_ = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = Loopback(0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The long backlog lets clients finish their handshake without waiting for Run to accept
        // them.
        if (type == SOCK_STREAM) listen(fd_, 4096);
        // Set before the thread starts and not written again, so other threads may read port
        // without a lock.
        port = PortOf(fd_);
        thread_ = std::thread([this] { Run(); });
    }
    // Run sees stop_ within one poll timeout, about 50 ms. The join must come first: conns_ has no
    // lock and belongs to that thread until it ends.
    ~Server() {
        stop_ = true;
        thread_.join();
        for (int c : conns_) close(c);
        close(fd_);
    }
    uint16_t port = 0;
    // Atomic because main reads it while Run is still adding.
    std::atomic<uint64_t> bytes{0};

  private:
    void Run() {
        char buf[65536];
        while (!stop_) {
            // Rebuilt each turn: the listener at index 0, then conns_ as it stood before this
            // turn's accepts. The merge below relies on that snapshot.
            std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
            for (int c : conns_) fds.push_back({c, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (type_ == SOCK_DGRAM) {
                ssize_t n;
                while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes += n;
                continue;
            }
            int c;
            // Drains the whole queue; the listener is non-blocking, so accept4 fails once it is
            // empty and the loop ends.
            while ((c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                if (keep_)
                    conns_.push_back(c);
                else
                    close(c);
            }
            std::vector<int> open;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                // Starting at 1 keeps a connection without events. After a drain, n is -1 when
                // there is nothing more to read for now, and 0 only at the end of the stream, so
                // just the latter closes it.
                ssize_t n = 1;
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    while ((n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) bytes += n;
                }
                if (n == 0) {
                    close(fds[i].fd);  // the client closed its end
                } else {
                    open.push_back(fds[i].fd);
                }
            }
            // Connections accepted in this round stay as well.
            for (int fd : conns_)
                if (std::find(open.begin(), open.end(), fd) == open.end() &&
                    std::none_of(fds.begin(), fds.end(),
                                 [fd](const pollfd& p) { return p.fd == fd; }))
                    open.push_back(fd);
            // With conns_ {7, 8}, 9 newly accepted and 7 ended, open becomes {8, 9}: 7 is in fds
            // and so is not put back. Accepting before closing matters, as otherwise a new
            // connection could reuse the number 7 and be lost.
            conns_.swap(open);
        }
    }
    int type_;
    bool keep_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> conns_;
    std::thread thread_;
};

// One blocking connect; its time in microseconds, or -1 when it failed.
double ConnectMicros(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    // The clock runs around connect alone, leaving out socket creation and close. The handshake
    // needs no accept by the server, so its thread's delay is not measured either.
    const auto t0 = Clock::now();
    const int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const auto t1 = Clock::now();
    close(fd);
    return r == 0 ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1;
}

struct Latency {
    double p50 = 0, p95 = 0;
    int failed = 0;
};

// Connects run one after another. Failed ones are counted but kept out of the percentiles; if all
// fail, p50 and p95 stay 0, so read them together with failed.
Latency Measure(uint16_t port, int n) {
    std::vector<double> v;
    Latency l;
    for (int i = 0; i < n; ++i) {
        const double us = ConnectMicros(port);
        if (us < 0)
            ++l.failed;
        else
            v.push_back(us);
    }
    if (v.empty()) return l;
    std::sort(v.begin(), v.end());
    // With 400 successes these are v[200] and v[380] of the sorted times.
    l.p50 = v[v.size() / 2];
    l.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    return l;
}

// User plus system time so far, so callers subtract two readings. RUSAGE_SELF covers all threads
// of the process, the servers' included; RUSAGE_CHILDREN covers only children that have ended and
// been waited for.
double CpuSeconds(int who) {
    rusage r{};
    getrusage(who, &r);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(r.ru_utime) + sec(r.ru_stime);
}

// Both gates in main get the same queue number, so the first is stopped before the second starts.
ov::GateOptions Options() {
    ov::GateOptions o;
    o.queueNum = 9;
    o.installRules = true;
    return o;
}

// Opens `n` loopback connections to `server` (kept open by both ends).
std::vector<int> OpenConnections(const Server& server, int n) {
    // May return fewer than n, since failed connects are dropped. The caller owns the descriptors
    // and must close them.
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(server.port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            fds.push_back(fd);
        else
            close(fd);
    }
    return fds;
}

// The last pair is failures without and with the gate, not failures out of a total.
void PrintLatency(const char* label, const Latency& without, const Latency& with) {
    std::printf(
        "  %-34s p50 %8.1f us  p95 %8.1f us   |  with the gate: p50 %8.1f us  p95 %8.1f us"
        "  (failed %d/%d)\n",
        label, without.p50, without.p95, with.p50, with.p95, without.failed, with.failed);
}

}  // namespace

int main() {
    if (!InSandbox()) {
        std::fprintf(stderr,
                     "bench_gate installs kernel rules: run it only inside the sandbox "
                     "(scripts/sandbox.sh or scripts/bench.sh)\n");
        return 2;
    }
    constexpr int kConnects = 400;
    constexpr int kOpen = 1000;
    Fixed trust(ov::GateDecision::Accept);
    Server server(SOCK_STREAM);
    Server holder(SOCK_STREAM, true);

    std::printf("-- gate: connect latency of a trusted program (%d loopback connects each)\n",
                kConnects);
    // The references have to be taken before gate.Start, while no rules of the gate are in place.
    const Latency rest0 = Measure(server.port, kConnects);
    std::vector<int> open = OpenConnections(holder, kOpen);
    const Latency busy0 = Measure(server.port, kConnects);
    // Taken with the held connections open, because holder's thread polls them all about every 50
    // ms. That cost is in this figure and in the later one, so the gate's share is the difference.
    double idleWithout = 0;
    {
        const double c0 = CpuSeconds(RUSAGE_SELF);
        std::this_thread::sleep_for(3s);
        idleWithout = CpuSeconds(RUSAGE_SELF) - c0;
    }
    // Closed so that the next set is opened, and decided, under the gate.
    for (int fd : open) close(fd);
    open.clear();

    ov::LinuxGateParts parts;
    ov::Gate gate(trust, Options(), parts.parts());
    std::string error;
    if (!gate.Start(&error)) {
        std::fprintf(stderr, "the gate did not start: %s\n", error.c_str());
        return 1;
    }
    std::printf("   (kernel rules: %s)\n", gate.rulesMode());
    const Latency rest1 = Measure(server.port, kConnects);
    PrintLatency("at rest: without the gate", rest0, rest1);

    open = OpenConnections(holder, kOpen);
    const Latency busy1 = Measure(server.port, kConnects);
    PrintLatency("with 1,000 connections open", busy0, busy1);
    {
        const ov::GateStats st = gate.stats();
        std::printf(
            "   (so far: %llu packets, %llu accepted, %llu refused, %llu of them unowned)\n",
            static_cast<unsigned long long>(st.packets),
            static_cast<unsigned long long>(st.accepted),
            static_cast<unsigned long long>(st.refused),
            static_cast<unsigned long long>(st.unowned));
    }

    std::printf("\n-- gate: CPU at rest for 3 s with %zu connections open\n", open.size());
    {
        // The self figure again includes the server threads, so compare it with idleWithout rather
        // than with zero.
        const double self0 = CpuSeconds(RUSAGE_SELF), kids0 = CpuSeconds(RUSAGE_CHILDREN);
        std::this_thread::sleep_for(3s);
        const double self = CpuSeconds(RUSAGE_SELF) - self0;
        const double kids = CpuSeconds(RUSAGE_CHILDREN) - kids0;
        std::printf(
            "  gate threads %.1f ms, rule tools for the pass count %.1f ms   |  "
            "reference, the same 3 s without the gate: %.1f ms\n",
            self * 1e3, kids * 1e3, idleWithout * 1e3);
    }
    for (int fd : open) close(fd);

    std::printf("\n-- gate: new flows decided per second\n");
    {
        // The counter runs on from the gate's start, hence the difference. If 1,000 connects in 2
        // s raise it by 2,000, the line shows 500 connects/s and 1,000 flows/s.
        const uint64_t before = gate.stats().packets;
        const auto t0 = Clock::now();
        int n = 0;
        while (Clock::now() - t0 < 2s) {
            ConnectMicros(server.port);
            ++n;
        }
        // Measured anew, as the last connect can end after the 2 s mark.
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        const uint64_t decided = gate.stats().packets - before;
        std::printf("  TCP: %.0f connects/s, %.0f flows decided/s (output and input hook each)\n",
                    n / s, static_cast<double>(decided) / s);
        Server udp(SOCK_DGRAM);
        const uint64_t before2 = gate.stats().packets;
        const auto t1 = Clock::now();
        int m = 0;
        while (Clock::now() - t1 < 2s) {
            // A fresh socket each turn normally gets a new source port, which makes its datagram
            // the first of a new flow. m counts attempts, as the result of sendto is not checked.
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(udp.port);
            sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            close(fd);
            ++m;
        }
        const double s2 = std::chrono::duration<double>(Clock::now() - t1).count();
        std::printf("  UDP: %.0f first datagrams/s sent, %.0f flows decided/s\n", m / s2,
                    static_cast<double>(gate.stats().packets - before2) / s2);
        const ov::GateStats st = gate.stats();
        std::printf("  (unowned %llu: sockets closed before their datagram was decided)\n",
                    static_cast<unsigned long long>(st.unowned));
    }
    // Frees the queue number before the blocking gate below asks for it.
    gate.Stop();

    std::printf("\n-- gate: bytes through under Block\n");
    {
        Fixed block(ov::GateDecision::Refuse);
        ov::LinuxGateParts blockedParts;
        ov::Gate blocked(block, Options(), blockedParts.parts());
        if (!blocked.Start(&error)) {
            std::fprintf(stderr, "the gate did not start: %s\n", error.c_str());
            return 1;
        }
        Server tcp(SOCK_STREAM), udp(SOCK_DGRAM);
        std::vector<char> chunk(64 * 1024, 'x');
        uint64_t tried = 0;
        int refused = 0;
        for (int i = 0; i < 20; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(tcp.port);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ++refused;
            for (int k = 0; k < 16; ++k) {
                // Counted before the send and whatever its result: 20 connects of 16 chunks of
                // 65,536 bytes make 20,971,520 tried. After a refused connect the send fails, and
                // MSG_NOSIGNAL keeps that from ending the process with SIGPIPE.
                tried += chunk.size();
                send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            close(fd);
        }
        uint64_t triedUdp = 0;
        for (int i = 0; i < 100; ++i) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a = Loopback(udp.port);
            // On a datagram socket this sends nothing; it only sets the peer for the sends below.
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            for (int k = 0; k < 10; ++k) {
                // Unlike the TCP total, this counts only what the kernel took from the program, at
                // most 100 * 10 * 1,000 = 1,000,000 bytes.
                if (send(fd, chunk.data(), 1000, MSG_NOSIGNAL) > 0) triedUdp += 1000;
            }
            close(fd);
        }
        // Gives the server threads several poll turns to count late arrivals before bytes is read.
        std::this_thread::sleep_for(300ms);
        std::printf("  TCP: %llu bytes through of %llu tried (%d of 20 connects refused)\n",
                    static_cast<unsigned long long>(tcp.bytes.load()),
                    static_cast<unsigned long long>(tried), refused);
        std::printf("  UDP: %llu bytes through of %llu sent\n",
                    static_cast<unsigned long long>(udp.bytes.load()),
                    static_cast<unsigned long long>(triedUdp));
        blocked.Stop();
    }
    return 0;
}
