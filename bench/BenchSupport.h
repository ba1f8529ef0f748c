// Pieces shared by the benchmarks, beside the clocks and the temporary folder
// of the tests: CPU time of this process and its children, a throw-away
// program folder laid out like the installed one, and the processes the
// enforcement benchmarks run (the firewall on its timer, a client whose
// connections it cuts, the server they connect to).
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/LinuxPlatform.h"
#include "service/Firewall.h"
#include "store/Clock.h"
#include "store/Ini.h"
#include "store/LogLine.h"
#include "support/Clocks.h"
#include "support/TempFolder.h"

extern char** environ;

namespace ovbench {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Benchmarks that run a firewall act on the connections and processes they
// see: only inside the sandbox (scripts/bench.sh). False, with the reason on
// standard error, elsewhere.
inline bool InSandbox(const char* what) {
    const char* flag = std::getenv("OV_SANDBOX");
    if (flag && std::string(flag) == "1") return true;
    std::fprintf(stderr, "%s: run it through scripts/bench.sh\n", what);
    return false;
}

// User and system time of this process and its reaped children, in seconds.
inline double CpuSeconds() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) +
           sec(children.ru_stime);
}

// Reports the CPU time per iteration in microseconds as the "cpu_us" counter.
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

// A program folder like the installed one: the listing tool and the port
// database (which trusts loopback peers); the rule store is the caller's.
class Folder {
  public:
    explicit Folder(const char* prefix = "ov-bench") : temp(prefix), path(temp.path()) {
        std::filesystem::create_symlink(OV_LISTING_TOOL, path + "/ovnetstat");
        // The source tree's port database, wherever the benchmark runs from.
        std::error_code ec;
        std::filesystem::copy_file(OV_GUARD_DAT, path + "/Guard.dat", ec);
        hasGuard = !ec;
    }

    ov::test::TempFolder temp;  // removed with everything in it at the end
    const std::string path;
    bool hasGuard = false;
};

// --- figures --------------------------------------------------------------------

inline double Micros(Steady::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

inline double Millis(Steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A point of the steady clock as nanoseconds, comparable between processes
// (CLOCK_MONOTONIC is one clock for the whole machine).
inline int64_t SteadyNanos(Steady::time_point t = Steady::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value below which `q` of the samples lie (nearest rank).
inline double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// --- talking to the helper processes ----------------------------------------------

inline std::string SelfExe() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// A copy of this program at `to`, so that its processes have a path of their
// own in /proc/PID/exe. False when it cannot be made.
inline bool CopySelf(const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(SelfExe(), to, ec);
    return !ec && chmod(to.c_str(), 0755) == 0;
}

// One line from `in` without its line end; "" at the end of the data.
inline std::string ReadLine(FILE* in) {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, in)) return {};
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

inline void WriteLine(FILE* out, const std::string& line) {
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
}

// A helper process talked to over its standard input and output.
struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;   // what we write to its standard input
    FILE* out = nullptr;  // what it prints

    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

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

    // Closes its input, which ends it; the destructor then waits less.
    void EndInput() {
        if (in) std::fclose(in);
        in = nullptr;
    }

    ~Child() {
        EndInput();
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

// --- the machine around the firewall ----------------------------------------------

// Trusts ("2") every program running now, and blocks ("1") `blocked`.
inline void WriteRules(const std::string& folder, const std::string& blocked) {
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
    rule(blocked, "1");
}

// Trusts ("2") every program running now, through the firewall's own store.
inline void TrustEveryProgram(ov::Firewall& fw, ov::Platform& os) {
    for (int pid : os.ListProcesses()) {
        if (auto exe = os.ExePath(pid)) {
            fw.RulesIni().setSection("RULES");
            fw.RulesIni().setKey(*exe);
            fw.RulesIni().setValue("2");
        }
    }
}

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

// The server the clients connect to, on loopback: accepts every connection at
// once and holds it until its client ends it or it is cut.
class Server {
  public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            listen(fd_, SOMAXCONN) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~Server() {
        if (thread_.joinable()) {
            const char byte = 0;
            while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
        for (int fd : {fd_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    uint16_t port = 0;

  private:
    void Serve() {
        // [0] the stop pipe, [1] the listening socket, then every connection.
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        char buf[4096];
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents != 0) break;
            for (std::size_t i = 2; i < fds.size();) {
                if (fds[i].revents != 0) {
                    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        close(fds[i].fd);
                        fds[i] = fds.back();  // its events are still to be looked at
                        fds.pop_back();
                        continue;
                    }
                }
                ++i;
            }
            if (fds[1].revents & POLLIN) {
                for (;;) {
                    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c >= 0) {
                        fds.push_back({c, POLLIN, 0});
                    } else if (errno != EINTR && errno != ECONNABORTED) {
                        break;  // none left (or no descriptor free: taken next time)
                    }
                }
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
    }

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Log lines of every file in `folder` whose type and text start with `prefix`.
inline long CountLines(const std::string& folder, const std::string& prefix) {
    long count = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::optional<ov::ParsedLogLine> parsed = ov::ParseLogLine(line);
            if (parsed &&
                (parsed->type + " - " + parsed->text).compare(0, prefix.size(), prefix) == 0)
                ++count;
        }
    }
    return count;
}

// Established connections open now (each counted once, not once per end).
inline long OtherConnections() {
    ov::LinuxPlatform os;
    std::vector<ov::TcpRow> rows;
    if (!os.ReadTcpTable(rows)) return -1;
    return std::count_if(rows.begin(), rows.end(),
                         [](const ov::TcpRow& r) { return r.state == 1; }) /
           2;
}

// --- the firewall on its timer, and a client timing the cuts ----------------------

// What a cut benchmark stands on: a program folder with its port database,
// a copy of this program named `clientName` there under rule "1", the count
// of the machine's other connections, and a server for the client. `error`
// says what is missing; empty when all is ready.
struct CutStage {
    Folder folder;
    Server server;
    std::string client;
    long others = 0;
    std::string error;

    explicit CutStage(const std::string& clientName) {
        if (!folder.hasGuard) {
            error = "data/Guard.dat not found beside the sources";
            return;
        }
        client = folder.path + "/" + clientName;
        if (!CopySelf(client)) {
            error = "the client program cannot be copied";
            return;
        }
        others = OtherConnections();
        if (server.port == 0) {
            error = "the server cannot listen";
            return;
        }
        WriteRules(folder.path, client);
    }
};

inline constexpr auto kTick = 100ms;     // the monitor timer's interval in the program
inline constexpr int kCutWaitMs = 5000;  // a connection not cut by then counts as missed

// Runs the monitor like the program's main window does, on a repeating 100 ms
// timer, with no window attached (nobody is asked, nobody frozen). Prints
// "ready cut" (or "ready nocut" when the kernel will not destroy sockets)
// once started. Commands on standard input: "cycles K" runs K forced cycles
// and answers "cycles MEDIAN_WALL_US CPU_US" (CPU of this process and its
// listing children, per cycle). The end of the input ends the process.
inline int FirewallRole(const std::string& folder) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder, os, clock);
    fw.StartUp();
    fw.AttachView(nullptr, nullptr);
    fw.RunMonitorCycle(false);
    WriteLine(stdout, std::string("ready ") + (fw.Caps().canCut ? "cut" : "nocut"));

    auto next = Steady::now() + kTick;
    for (;;) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now());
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
                    const auto start = Steady::now();
                    fw.RunMonitorCycle(true);
                    wall.push_back(Micros(Steady::now() - start));
                }
                const double cpu = (CpuSeconds() - cpuStart) / cycles * 1e6;
                WriteLine(stdout,
                          "cycles " + std::to_string(Median(wall)) + " " + std::to_string(cpu));
                next = Steady::now() + kTick;
            }
            continue;
        }
        if (ready < 0 && errno != EINTR) return 1;
        const auto fired = Steady::now();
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

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

// Closes a socket with a reset: gone at once, no TIME_WAIT row left behind.
inline void CloseHard(int fd) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
}

// For every "go" line: connects to the port, waits for the reset and answers
// "cut MICROSECONDS ERRNO", or "missed" when nothing came within the limit.
inline int ClientRole(uint16_t port) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sockaddr_in to = Loopback(port);
    for (;;) {
        const std::string command = ReadLine(stdin);
        if (command.empty()) return 0;
        if (command != "go") continue;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            WriteLine(stdout, "error " + std::to_string(errno));
            if (fd >= 0) close(fd);
            continue;
        }
        const auto connected = Steady::now();
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int ready;
        do {
            ready = poll(&p, 1, kCutWaitMs);
        } while (ready < 0 && errno == EINTR);
        const auto seen = Steady::now();
        if (ready <= 0) {
            CloseHard(fd);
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

// The cut latencies a client role reports, one connection at a time.
struct CutSamples {
    std::vector<double> ms;
    long missed = 0;
    long notReset = 0;  // ended, but not by a reset or an abort

    // One connection of the client, timed into the benchmark's iteration.
    // False (the benchmark skipped) when the client failed.
    bool Take(Child& client, benchmark::State& state) {
        WriteLine(client.in, "go");
        const std::string answer = ReadLine(client.out);
        double us = 0;
        int error = 0;
        if (std::sscanf(answer.c_str(), "cut %lf %d", &us, &error) == 2) {
            if (error != ECONNRESET && error != ECONNABORTED) ++notReset;
            ms.push_back(us / 1000);
            state.SetIterationTime(us / 1e6);
            return true;
        }
        if (answer == "missed") {
            ++missed;
            state.SetIterationTime(kCutWaitMs / 1e3);
            return true;
        }
        state.SkipWithError(("the client failed: " + answer).c_str());
        return false;
    }

    void Report(benchmark::State& state) const {
        state.counters["median_ms"] = Median(ms);
        state.counters["p95_ms"] = Quantile(ms, 0.95);
        state.counters["max_ms"] = Max(ms);
        state.counters["missed"] = static_cast<double>(missed);
        state.counters["not_reset"] = static_cast<double>(notReset);
    }
};

// Starts the firewall role (a copy of this program over the stage's folder,
// on its 100 ms timer) and the blocked client role, and lets the firewall
// settle on the table; the reason when either cannot run, empty otherwise.
inline std::string StartFirewallAndClient(const CutStage& stage, Child& firewall, Child& client) {
    if (!firewall.Start(SelfExe(), {"--firewall", stage.folder.path}))
        return "the firewall cannot be started";
    const std::string ready = ReadLine(firewall.out);
    if (ready != "ready cut")
        return ready == "ready nocut" ? "this sandbox cannot destroy sockets"
                                      : "the firewall did not start";
    if (!client.Start(stage.client, {"--client", std::to_string(stage.server.port)}))
        return "the client cannot be started";
    std::this_thread::sleep_for(3 * kTick);  // the firewall settles on the table
    return {};
}

}  // namespace ovbench
