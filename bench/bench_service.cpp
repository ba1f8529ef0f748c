// The service as it runs: ovfwd started as root from a program folder of its
// own, in the sandbox, while the connections of scripts/bench.sh are open
// (their holder is trusted). Prints:
//   - the service's resident memory and CPU share at rest, next to the same
//     figures of a plain poll of the TCP table every 100 ms by `ss -tan`
//     (what a poll-only monitor would cost), measured over the same time;
//   - the time from an unknown program's connect() to the question reaching
//     a window of its user (the window then draws it), next to the time of a
//     round trip over the control socket with nothing to decide.
// Nothing is asserted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/Messages.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// CPU seconds (user + system) of a process, its reaped children included.
double ProcessCpu(pid_t pid) {
    const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 17 && fields >> f; ++i) {
        if (i >= 14) ticks += std::stod(f);  // utime stime cutime cstime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
    const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A window's end of the control socket.
struct Window {
    int fd = -1;
    ov::proto::FrameReader reader{ov::proto::kMaxEvent};
    void Send(const ov::proto::Request& r) {
        const std::string frame = ov::proto::EncodeRequest(r);
        (void)!write(fd, frame.data(), frame.size());
    }
    std::optional<ov::proto::Event> Next(double limitSeconds) {
        const double end = Now() + limitSeconds;
        for (;;) {
            if (auto body = reader.Next())
                return ov::proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()),
                                              body->size());
            if (Now() > end) return std::nullopt;
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                reader.Feed(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    }
    template <class T>
    std::optional<T> WaitFor(double limitSeconds) {
        const double end = Now() + limitSeconds;
        while (Now() < end) {
            auto e = Next(end - Now());
            if (!e) return std::nullopt;
            if (auto* t = std::get_if<T>(&*e)) return *t;
        }
        return std::nullopt;
    }
};

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(v.size()))));
    return v[rank - 1];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || getenv("OV_SANDBOX") == nullptr || std::string(getenv("OV_SANDBOX")) != "1") {
        std::fprintf(stderr, "usage: scripts/sandbox.sh %s SECONDS_AT_REST\n", argv[0]);
        return 2;
    }
    const double rest = std::atof(argv[1]);
    char tmpl[] = "/tmp/ov-bench-service-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string prog = tmpl;
    chmod(prog.c_str(), 0755);
    fs::copy_file(OV_SERVICE, prog + "/ovfwd");
    fs::copy_file(OV_LISTING_TOOL, prog + "/ovnetstat");
    fs::copy_file(fs::path(__FILE__).parent_path().parent_path() / "data" / "Guard.dat",
                  prog + "/Guard.dat");
    chmod((prog + "/Guard.dat").c_str(), 0644);
    mkdir((prog + "/run").c_str(), 0755);
    const std::string socketPath = prog + "/run/control";
    {
        // The held connections and the echo server are trusted.
        std::ofstream rules(prog + "/Firewall.dat");
        rules << "[RULES]\r\n" << OV_BENCH_TCP << "=2\r\n" << OV_ECHO << "=2\r\n";
    }
    chmod((prog + "/Firewall.dat").c_str(), 0644);

    const pid_t service = Spawn({prog + "/ovfwd"}, {"OV_FW_SOCKET=" + socketPath});
    for (int i = 0; i < 500 && !fs::exists(socketPath); ++i) std::this_thread::sleep_for(10ms);
    if (!fs::exists(socketPath)) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);  // its first full cycle over everything open

    // --- at rest -------------------------------------------------------------------
    const double c0 = ProcessCpu(service), t0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(rest));
    const double serviceShare = (ProcessCpu(service) - c0) / (Now() - t0) * 100;
    const long serviceRss = RssKiB(service);

    // Reference: `ss -tan` every 100 ms over the same time.
    double ssCpu = 0;
    const double r0 = Now();
    while (Now() - r0 < rest) {
        const double before = Now();
        const pid_t ss = Spawn({"/usr/bin/ss", "-tan"});
        int status = 0;
        rusage usage{};
        wait4(ss, &status, 0, &usage);
        ssCpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        const double left = 0.1 - (Now() - before);
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    const double ssShare = ssCpu / (Now() - r0) * 100;
    std::printf("service at rest over %.0f s:   cpu %.2f %% of a core, resident %ld KiB\n", rest,
                serviceShare, serviceRss);
    std::printf("reference `ss -tan` / 100 ms:  cpu %.2f %% of a core\n", ssShare);

    // --- connection of an unknown program -> question at a window ------------------
    const pid_t echo = Spawn({OV_ECHO, "18080", "127.0.0.1"});
    std::this_thread::sleep_for(300ms);
    Window w;
    w.fd = Connect(socketPath);
    if (w.fd < 0 || !w.WaitFor<ov::proto::Status>(5)) {
        std::fprintf(stderr, "no window connection\n");
        return 1;
    }
    std::vector<double> ask, roundTrip;
    for (int i = 0; i < 20; ++i) {
        int times[2];
        if (pipe(times) != 0) return 1;
        const pid_t client = fork();
        if (client == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(18080);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The start goes out first: the gate holds the connect until the answer.
            const double start = Now();
            (void)!write(times[1], &start, sizeof start);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
            for (;;) pause();
        }
        close(times[1]);
        double start = 0;
        (void)!read(times[0], &start, sizeof start);
        close(times[0]);
        const auto q = w.WaitFor<ov::proto::Question>(10);
        if (q) {
            ask.push_back((Now() - start) * 1000);
            w.Send(ov::proto::Answer{q->request.Id, ov::ConsentAnswer::Yes, false});
        }
        kill(client, SIGKILL);
        kill(client, SIGCONT);
        waitpid(client, nullptr, 0);
        const double rt0 = Now();
        w.Send(ov::proto::GetRules{});
        if (w.WaitFor<ov::proto::Rules>(5)) roundTrip.push_back((Now() - rt0) * 1000);
        std::this_thread::sleep_for(200ms);
    }
    std::printf(
        "unknown program connect -> question at its user's window (%zu of 20): "
        "median %.1f ms, p95 %.1f ms, max %.1f ms\n",
        ask.size(), Percentile(ask, 0.5), Percentile(ask, 0.95), Percentile(ask, 1.0));
    std::printf(
        "reference: control-socket round trip with nothing to decide: median %.2f ms, "
        "p95 %.2f ms; the service's tick is 100 ms\n",
        Percentile(roundTrip, 0.5), Percentile(roundTrip, 0.95));
    close(w.fd);
    Stop(echo);
    Stop(service);
    std::error_code ec;
    fs::remove_all(prog, ec);
    return 0;
}
