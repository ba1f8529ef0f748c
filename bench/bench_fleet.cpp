// A fleet of desktops sharing the site's rules: 20 services (ovfwd as root),
// each in a network namespace and program folder of its own, all reading one
// site folder. Nothing is asserted; run inside the sandbox (scripts/bench.sh).
//
//   bench_fleet [ROUNDS]
//
// Each round, every service's probe (python3, trusted in every Firewall.dat,
// connecting to its own listener every 10 ms in its service's namespace)
// runs; then one site file that blocks python3 is put in place (written
// aside and renamed, as configuration management does) and the time until
// the last of the 20 probes is refused is taken (fleet_all_ms, and the
// median probe, fleet_median_ms). Reference, in the same run: the same
// change made on one service through the windows' SetRule over its control
// socket, until that service's probe is refused (ref_setrule_one_ms).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Messages.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proto = ov::proto;

constexpr int kServices = 20;

double WallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    const std::string tmp =
        fs::path(path).parent_path().string() + "/." + fs::path(path).filename().string();
    std::ofstream(tmp, std::ios::binary) << text;
    ::chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
}

int Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    return -1;
}

struct Service {
    std::string folder, socket;
    pid_t pid = -1;
};

// ovfwd in a new network namespace (loopback up) of its own.
pid_t StartService(const Service& s, const std::string& site) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::unshare(CLONE_NEWNET) != 0) _exit(90);
        if (std::system("ip link set lo up") != 0) _exit(91);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::setenv("OV_FW_SOCKET", s.socket.c_str(), 1);
        ::setenv("OV_FW_SITE_DIR", site.c_str(), 1);
        ::setenv("OV_FW_ADMIN_GID", "0", 1);
        const std::string exe = s.folder + "/ovfwd";
        ::execl(exe.c_str(), exe.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// A probe in the namespace of `service`: python3 connecting to its own
// listener every 10 ms; prints "ready" once through, then the wall time in
// ms of its first refused connect.
pid_t StartProbe(pid_t service, int& out) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string ns = "/proc/" + std::to_string(service) + "/ns/net";
        const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(92);
        ::dup2(ends[1], 1);
        const char* code =
            "import socket,time,sys\n"
            "l=socket.socket();l.bind(('127.0.0.1',0));l.listen(64)\n"
            "port=l.getsockname()[1];ready=False\n"
            "while True:\n"
            "    s=socket.socket()\n"
            "    try:\n"
            "        s.connect(('127.0.0.1',port));ok=True\n"
            "    except OSError:\n"
            "        ok=False\n"
            "    s.close()\n"
            "    if ok:\n"
            "        l.accept()[0].close()\n"
            "        if not ready:\n"
            "            print('ready',flush=True);ready=True\n"
            "    elif ready:\n"
            "        print('%.3f'%(time.time()*1000),flush=True);sys.exit(0)\n"
            "    time.sleep(0.01)\n";
        ::execl("/usr/bin/python3", "python3", "-c", code, nullptr);
        _exit(127);
    }
    ::close(ends[1]);
    out = ends[0];
    return pid;
}

// The next line of a probe; empty after `limit`.
std::string Line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

bool SetRule(const std::string& socket, const std::string& path, const std::string& code) {
    const int fd = Connect(socket);
    if (fd < 0) return false;
    const std::string frame = proto::EncodeRequest(proto::SetRule{path, code});
    const bool ok =
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    // The service serves the request before it sees the end of the connection.
    std::this_thread::sleep_for(50ms);
    ::close(fd);
    return ok;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_fleet runs as root inside the sandbox\n");
        return 1;
    }
    const ov::test::TempFolder folder("ov-fleet");
    const std::string root = folder.path();
    ::chmod(root.c_str(), 0755);
    const std::string site = root + "/rules.d";
    fs::create_directory(site);
    ::chmod(site.c_str(), 0755);
    const std::string python = fs::canonical("/usr/bin/python3");

    std::vector<Service> fleet(kServices);
    for (int i = 0; i < kServices; ++i) {
        Service& s = fleet[i];
        s.folder = root + "/desk" + std::to_string(i);
        fs::create_directory(s.folder);
        ::chmod(s.folder.c_str(), 0755);
        fs::copy_file(OV_SERVICE, s.folder + "/ovfwd");
        fs::copy_file(OV_LISTING_TOOL, s.folder + "/ovnetstat");
        fs::copy_file(OV_GUARD_DAT, s.folder + "/Guard.dat");
        ::chmod((s.folder + "/Guard.dat").c_str(), 0644);
        std::ofstream(s.folder + "/Firewall.dat") << "[RULES]\r\n" << python << "=2\r\n";
        ::chmod((s.folder + "/Firewall.dat").c_str(), 0644);
        s.socket = s.folder + "/control";
        s.pid = StartService(s, site);
    }
    for (Service& s : fleet) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        int fd = -1;
        while (std::chrono::steady_clock::now() < end && (fd = Connect(s.socket)) < 0)
            std::this_thread::sleep_for(20ms);
        if (fd < 0) {
            std::fprintf(stderr, "a service of the fleet did not start\n");
            return 1;
        }
        ::close(fd);
    }
    std::printf("%d services, each in its own network namespace, one site folder\n", kServices);

    for (int round = 0; round < rounds; ++round) {
        // Reference: one service, through the windows' SetRule.
        int out = -1;
        pid_t probe = StartProbe(fleet[0].pid, out);
        double ref = -1;
        if (Line(out, 10s) == "ready") {
            const double t0 = WallMs();
            SetRule(fleet[0].socket, python, "1");
            const std::string t = Line(out, 10s);
            if (!t.empty()) ref = std::atof(t.c_str()) - t0;
        }
        ::kill(probe, SIGKILL);
        ::waitpid(probe, nullptr, 0);
        ::close(out);
        SetRule(fleet[0].socket, python, "2");

        // The fleet: one edit of the shared site folder.
        std::vector<int> outs(kServices, -1);
        std::vector<pid_t> probes(kServices, -1);
        for (int i = 0; i < kServices; ++i) probes[i] = StartProbe(fleet[i].pid, outs[i]);
        bool ready = true;
        for (int i = 0; i < kServices; ++i) ready = Line(outs[i], 20s) == "ready" && ready;
        const double t0 = WallMs();
        Write(site + "/50-fleet.conf", "[RULES]\n" + python + "=1\n");
        std::vector<double> took;
        for (int i = 0; i < kServices; ++i) {
            const std::string t = Line(outs[i], 20s);
            if (!t.empty()) took.push_back(std::atof(t.c_str()) - t0);
        }
        const double all = took.size() == static_cast<std::size_t>(kServices)
                               ? *std::max_element(took.begin(), took.end())
                               : -1;
        std::printf(
            "round %d: fleet_all_ms=%.0f fleet_median_ms=%.0f refused=%zu/%d%s   "
            "ref_setrule_one_ms=%.0f\n",
            round + 1, all, Median(took), took.size(), kServices, ready ? "" : " (not all ready)",
            ref);
        std::fflush(stdout);
        for (int i = 0; i < kServices; ++i) {
            ::kill(probes[i], SIGKILL);
            ::waitpid(probes[i], nullptr, 0);
            ::close(outs[i]);
        }
        fs::remove(site + "/50-fleet.conf");
        std::this_thread::sleep_for(1500ms);  // every service back to its own Trust
    }
    for (Service& s : fleet) {
        ::kill(s.pid, SIGTERM);
        ::waitpid(s.pid, nullptr, 0);
    }
    return 0;
}
