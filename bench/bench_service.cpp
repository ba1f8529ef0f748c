// The service as it runs: ovfwd started as root from a program folder of its
// own, in the sandbox. Nothing is asserted.
//
//   bench_service SECONDS         while the connections of scripts/bench.sh
//                                 are open (their holder is trusted):
//   - the service's resident memory and CPU share at rest, with its list kept
//     by the kernel's events (the gate running), next to the same service
//     polling the table every 100 ms (its gate kept from starting: the bench
//     holds the gate's queue) and to a plain poll of the TCP table every
//     100 ms by `ss -tan`, each measured over the same length of time;
//   - the time from an unknown program's connect() to the question reaching
//     a window of its user (the window then draws it), next to the time of a
//     round trip over the control socket with nothing to decide.
//
//   bench_service --load SECONDS  with 200 connections of its own open (a
//                                 trusted holder) and 5 new ones a second to
//                                 a trusted echo server, each kept a second:
//   - the service's CPU share under that load, event-driven, next to the
//     same service polling every 100 ms and to `ss -tan` every 100 ms under
//     the same load. The echo server is started before the service (its
//     listener has no record of the kernel's hooks: every SYN to it takes
//     the queue), and once more after it (a trusted listener: no queue).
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
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/linux/NfQueue.h"
#include "protocol/Messages.h"
#include "service/ServiceConfig.h"
#include "store/LogLine.h"
#include "support/TempFolder.h"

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

// What a process has spent so far: CPU seconds, its reaped children
// included, and how often its threads were switched off a core (each sleep
// and wake counts once).
struct Usage {
    double cpu = 0;       // seconds, children included
    double children = 0;  // seconds, the reaped children alone
    double switches = 0;  // context switches of its threads
};

// The process's own threads from their scheduler times (nanoseconds: the
// clock ticks of /proc/PID/stat are 10 ms, as much as a whole second of a
// service at rest may take); its children from their ticks, as they are
// only counted once reaped. Without scheduler times, the ticks of all.
Usage ProcessUsage(pid_t pid) {
    Usage u;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string stat = Slurp(dir + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return u;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double ownTicks = 0, childTicks = 0;
    for (int i = 3; i <= 17 && fields >> f; ++i) {
        if (i == 14 || i == 15) ownTicks += std::stod(f);  // utime stime
        if (i >= 16) childTicks += std::stod(f);           // cutime cstime
    }
    const auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    double ownNs = 0;
    bool precise = true;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
        const std::string sched = Slurp(task.path() / "schedstat");
        if (sched.empty()) precise = false;
        ownNs += std::atof(sched.c_str());
        const std::string status = Slurp(task.path() / "status");
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            const auto at = status.find(key);
            if (at != std::string::npos)
                u.switches += std::atof(status.c_str() + at + std::strlen(key));
        }
    }
    u.children = childTicks / hz;
    u.cpu = (precise && !ec ? ownNs / 1e9 : ownTicks / hz) + u.children;
    return u;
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
    // Events of type T already sent, read without waiting; the rest dropped.
    template <class T>
    std::size_t Count() {
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            reader.Feed(buf, static_cast<std::size_t>(n));
        std::size_t count = 0;
        while (auto body = reader.Next()) {
            const auto e = ov::proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()),
                                                  body->size());
            if (e && std::holds_alternative<T>(*e)) ++count;
        }
        return count;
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

// A program folder laid out like the installed one, with the service, the
// listing tool, the guard's list and rules trusting `trusted`, in `folder`.
std::string ProgramFolder(const ov::test::TempFolder& folder,
                          const std::vector<std::string>& trusted) {
    const std::string prog = folder.path();
    chmod(prog.c_str(), 0755);
    fs::copy_file(OV_SERVICE, prog + "/ovfwd");
    fs::copy_file(OV_LISTING_TOOL, prog + "/ovnetstat");
    fs::copy_file(OV_GUARD_DAT, prog + "/Guard.dat");
    chmod((prog + "/Guard.dat").c_str(), 0644);
    mkdir((prog + "/run").c_str(), 0755);
    {
        std::ofstream rules(prog + "/Firewall.dat");
        rules << "[RULES]\r\n";
        for (const std::string& t : trusted) rules << t << "=2\r\n";
    }
    chmod((prog + "/Firewall.dat").c_str(), 0644);
    return prog;
}

// A running service. With `polling` the bench holds the gate's queue, so
// that the service cannot start its gate and polls the table every 100 ms,
// as it does wherever the gate cannot run.
struct Service {
    pid_t pid = -1;
    std::string socketPath;
    ov::NfQueue heldQueue;

    bool Start(const std::string& prog, bool polling) {
        if (polling) {
            ov::NfQueue::Options q;
            q.queueNum = ov::kGateQueue;
            std::string error;
            if (!heldQueue.Open(q, &error)) {
                std::fprintf(stderr, "the gate's queue cannot be held: %s\n", error.c_str());
                return false;
            }
        }
        socketPath = prog + "/run/control";
        std::error_code ec;
        fs::remove(socketPath, ec);
        pid = Spawn({prog + "/ovfwd"}, {"OV_FW_SOCKET=" + socketPath});
        for (int i = 0; i < 500 && !fs::exists(socketPath); ++i) std::this_thread::sleep_for(10ms);
        if (!fs::exists(socketPath)) {
            std::fprintf(stderr, "the service did not start\n");
            return false;
        }
        std::this_thread::sleep_for(2s);  // its first full cycle over everything open
        return true;
    }
    void End() {
        if (pid > 0) Stop(pid);
        pid = -1;
        heldQueue.Close();
    }
    ~Service() { End(); }
};

// How the service said at its last start that it keeps its list.
std::string ChangeTest(const std::string& prog) {
    std::string log;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(ov::SecurityLogFolder(prog), ec))
        log += Slurp(f.path());
    const auto events = log.rfind("podle událostí jádra");
    const auto polled = log.rfind("každých 100 ms");
    if (events != std::string::npos && (polled == std::string::npos || events > polled))
        return "kernel events";
    if (polled != std::string::npos) return "100 ms poll";
    return "unknown";
}

// What the service spent over a stretch of time.
struct Spent {
    double share = 0;              // of a core, its children included (%)
    double childShare = 0;         // its children alone: the listing tool, the rule tools (%)
    std::size_t cycles = 0;        // idle-timer restarts: a full cycle ends with one, and so does
                                   // each connection reported made or closed
    double switchesPerSecond = 0;  // its threads' context switches: about its wake-ups
};

// Measures the service `pid` over `seconds`, counting the idle-timer restarts in the
// events a window connected to it receives.
Spent Measure(pid_t pid, const std::string& socketPath, double seconds) {
    Window w;
    w.fd = Connect(socketPath);
    if (w.fd < 0 || !w.WaitFor<ov::proto::Status>(5)) {
        std::fprintf(stderr, "no window connection\n");
        return {};
    }
    std::this_thread::sleep_for(200ms);
    w.Count<ov::proto::IdleTimer>();
    const Usage u0 = ProcessUsage(pid);
    const double t0 = Now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage u1 = ProcessUsage(pid);
    const double t1 = Now();
    Spent s;
    s.share = (u1.cpu - u0.cpu) / (t1 - t0) * 100;
    s.childShare = (u1.children - u0.children) / (t1 - t0) * 100;
    s.switchesPerSecond = (u1.switches - u0.switches) / (t1 - t0);
    s.cycles = w.Count<ov::proto::IdleTimer>();
    close(w.fd);
    return s;
}

// The share of a core `ss -tan` takes when run every 100 ms over `seconds`.
double SsShare(double seconds) {
    double cpu = 0;
    const double r0 = Now();
    while (Now() - r0 < seconds) {
        const double before = Now();
        const pid_t ss = Spawn({"/usr/bin/ss", "-tan"});
        int status = 0;
        rusage usage{};
        wait4(ss, &status, 0, &usage);
        cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        const double left = 0.1 - (Now() - before);
        if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
    return cpu / (Now() - r0) * 100;
}

// A child of this program (trusted by the rules) that opens a connection to
// the echo server at `port` every 200 ms, sends a line, reads it back and
// closes it a second later; it writes a byte to `done` for each round trip.
pid_t Load(uint16_t port, int done) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::pair<int, double>> open;
    for (double next = Now();; next += 0.2) {
        const double wait = next - Now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        char line[2] = {'x', '\n'};
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            write(fd, line, sizeof line) == sizeof line && read(fd, line, sizeof line) > 0) {
            (void)!write(done, "c", 1);
        }
        open.emplace_back(fd, Now());
        while (!open.empty() && Now() - open.front().second >= 1.0) {
            close(open.front().first);
            open.erase(open.begin());
        }
    }
}

// Round trips the load reported so far.
std::size_t Count(int done) {
    std::size_t n = 0;
    char buf[256];
    ssize_t got;
    while ((got = read(done, buf, sizeof buf)) > 0) n += static_cast<std::size_t>(got);
    return n;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::max(1.0, std::ceil(p * static_cast<double>(v.size()))));
    return v[rank - 1];
}

int RestCase(double rest) {
    const ov::test::TempFolder folder("ov-bench-service");
    const std::string prog = ProgramFolder(folder, {OV_BENCH_TCP, OV_ECHO});

    // --- at rest -------------------------------------------------------------------
    Service service;
    if (!service.Start(prog, false)) return 1;
    const std::string mode = ChangeTest(prog);
    const Spent atRest = Measure(service.pid, service.socketPath, rest);
    const long serviceRss = RssKiB(service.pid);
    // Reference: `ss -tan` every 100 ms over the same time.
    const double ssShare = SsShare(rest);

    // --- connection of an unknown program -> question at a window ------------------
    const pid_t echo = Spawn({OV_ECHO, "18080", "127.0.0.1"});
    std::this_thread::sleep_for(300ms);
    Window w;
    w.fd = Connect(service.socketPath);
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
    close(w.fd);
    Stop(echo);
    service.End();

    // Reference: the same service polling the table every 100 ms, at rest.
    Service polling;
    if (!polling.Start(prog, true)) return 1;
    const std::string pollMode = ChangeTest(prog);
    const Spent polled = Measure(polling.pid, polling.socketPath, rest);
    polling.End();

    std::printf(
        "service at rest over %.0f s (%s):   cpu %.3f %% of a core (children %.3f %%), "
        "%zu idle-timer restarts, %.1f wake-ups/s, resident %ld KiB\n",
        rest, mode.c_str(), atRest.share, atRest.childShare, atRest.cycles,
        atRest.switchesPerSecond, serviceRss);
    std::printf(
        "reference, the same service (%s):  cpu %.3f %% of a core (children %.3f %%), "
        "%zu idle-timer restarts, %.1f wake-ups/s\n",
        pollMode.c_str(), polled.share, polled.childShare, polled.cycles, polled.switchesPerSecond);
    std::printf("reference `ss -tan` / 100 ms:  cpu %.3f %% of a core\n", ssShare);
    std::printf(
        "unknown program connect -> question at its user's window (%zu of 20): "
        "median %.1f ms, p95 %.1f ms, max %.1f ms\n",
        ask.size(), Percentile(ask, 0.5), Percentile(ask, 0.95), Percentile(ask, 1.0));
    std::printf(
        "reference: control-socket round trip with nothing to decide: median %.2f ms, "
        "p95 %.2f ms; the poll without the gate is every 100 ms\n",
        Percentile(roundTrip, 0.5), Percentile(roundTrip, 0.95));
    return 0;
}

int LoadCase(double seconds) {
    constexpr uint16_t kEchoPort = 18081;
    const std::string self = fs::read_symlink("/proc/self/exe");
    const ov::test::TempFolder folder("ov-bench-service");
    const std::string prog = ProgramFolder(folder, {OV_BENCH_TCP, OV_ECHO, self});
    // 200 established connections, open before the service starts.
    int ready[2];
    if (pipe(ready) != 0) return 1;
    const pid_t holder = fork();
    if (holder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ready[1], 1);
        execl(OV_BENCH_TCP, OV_BENCH_TCP, "--hold", "200", nullptr);
        _exit(127);
    }
    close(ready[1]);
    char said[128] = {};
    if (read(ready[0], said, sizeof said - 1) <= 0) {
        std::fprintf(stderr, "the connection holder failed\n");
        return 1;
    }
    const pid_t echo = Spawn({OV_ECHO, std::to_string(kEchoPort), "127.0.0.1"});
    std::this_thread::sleep_for(300ms);
    int done[2];
    if (pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) return 1;

    // The same load for each figure: started, a second to settle, measured.
    struct Figure {
        Spent spent;
        std::size_t connections = 0;
        std::string mode;
    };
    auto underLoad = [&](const std::function<Spent()>& measure, uint16_t port) {
        Figure f;
        const pid_t load = Load(port, done[1]);
        std::this_thread::sleep_for(1s);
        Count(done[0]);
        f.spent = measure();
        f.connections = Count(done[0]);
        kill(load, SIGKILL);
        waitpid(load, nullptr, 0);
        std::this_thread::sleep_for(1500ms);  // its last connections closed
        return f;
    };
    Figure events, eventsAfter, polled, ss;
    {
        Service service;
        if (!service.Start(prog, false)) return 1;
        events =
            underLoad([&] { return Measure(service.pid, service.socketPath, seconds); }, kEchoPort);
        events.mode = ChangeTest(prog);
    }
    {
        Service service;
        if (!service.Start(prog, false)) return 1;
        constexpr uint16_t kLaterPort = kEchoPort + 1;
        const pid_t later = Spawn({OV_ECHO, std::to_string(kLaterPort), "127.0.0.1"});
        std::this_thread::sleep_for(300ms);
        eventsAfter = underLoad([&] { return Measure(service.pid, service.socketPath, seconds); },
                                kLaterPort);
        eventsAfter.mode = ChangeTest(prog);
        Stop(later);
    }
    {
        Service service;
        if (!service.Start(prog, true)) return 1;
        polled =
            underLoad([&] { return Measure(service.pid, service.socketPath, seconds); }, kEchoPort);
        polled.mode = ChangeTest(prog);
    }
    ss = underLoad(
        [&] {
            Spent spent;
            spent.share = SsShare(seconds);
            return spent;
        },
        kEchoPort);

    std::printf("service under 5 new connections a second with 200 open, over %.0f s:\n", seconds);
    std::printf(
        "  the service (%s):  cpu %.3f %% of a core (children %.3f %%), %zu idle-timer restarts, "
        "%.1f wake-ups/s, %zu connections made\n",
        events.mode.c_str(), events.spent.share, events.spent.childShare, events.spent.cycles,
        events.spent.switchesPerSecond, events.connections);
    std::printf(
        "  the same, echo server started after the service (%s):  cpu %.3f %% of a core "
        "(children %.3f %%), %zu idle-timer restarts, %.1f wake-ups/s, %zu connections made\n",
        eventsAfter.mode.c_str(), eventsAfter.spent.share, eventsAfter.spent.childShare,
        eventsAfter.spent.cycles, eventsAfter.spent.switchesPerSecond, eventsAfter.connections);
    std::printf(
        "  reference, the same service (%s):  cpu %.3f %% of a core (children %.3f %%), %zu "
        "idle-timer restarts, %.1f wake-ups/s, %zu made\n",
        polled.mode.c_str(), polled.spent.share, polled.spent.childShare, polled.spent.cycles,
        polled.spent.switchesPerSecond, polled.connections);
    std::printf(
        "  reference `ss -tan` / 100 ms under the same load:  cpu %.3f %% of a core, %zu "
        "made\n",
        ss.spent.share, ss.connections);
    Stop(echo);
    Stop(holder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool load = argc == 3 && std::string(argv[1]) == "--load";
    if ((argc != 2 && !load) || getenv("OV_SANDBOX") == nullptr ||
        std::string(getenv("OV_SANDBOX")) != "1") {
        std::fprintf(stderr, "usage: scripts/sandbox.sh %s [--load] SECONDS\n", argv[0]);
        return 2;
    }
    const double seconds = std::atof(argv[load ? 2 : 1]);
    return load ? LoadCase(seconds) : RestCase(seconds);
}
