// Helpers shared by the system tests: the sandbox guard, waiting for a
// condition, loopback addresses, and forked helper processes that are always
// ended with the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace ov::test {

// Empty inside the sandbox (scripts/sandbox.sh); elsewhere the reason to
// refuse a test that cuts connections and stops and kills processes.
inline std::string SandboxRefusal() {
    std::string why;
    const char* flag = std::getenv("OV_SANDBOX");
    if (!flag || std::strcmp(flag, "1") != 0)
        why = "OV_SANDBOX is not 1";
    else if (ReadFile("/proc/1/cmdline").find("sandbox.sh") == std::string::npos)
        why = "process 1 is not the sandbox script";
    if (why.empty()) return why;
    return "Refusing to run: these tests cut connections and stop and kill processes, so they "
           "run only inside the sandbox (" +
           why + "). Run them as: scripts/sandbox.sh <build>/tests/system_tests";
}

// Empty where the kernel's fast path can be tried (a cgroup of the
// sandbox's own, from sandbox.sh --cgroup, and a kernel with BTF); else why
// not, for a skip. Anything else that keeps it from loading is a failure.
inline std::string FastPathUnavailable() {
    const char* cg = std::getenv("OV_FW_CGROUP");
    if (!cg || !*cg) return "no cgroup of the sandbox's own (scripts/sandbox.sh --cgroup)";
    if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) return "the kernel has no BTF";
    return {};
}

// Polls `condition` every 5 ms until it holds (true) or `limit` passed (false).
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The target of a symbolic link, or "" when there is none.
inline std::string ReadLink(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// A socket address of `family` from its text and a port; `len` gets its size.
inline sockaddr_storage Address(int family, const char* text, uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        len = sizeof(sockaddr_in6);
    }
    return ss;
}

// The loopback address of `family` (127.0.0.1 or ::1) with a port.
inline sockaddr_storage Loopback(int family, uint16_t port, socklen_t& len) {
    return Address(family, family == AF_INET ? "127.0.0.1" : "::1", port, len);
}

// The local port a socket is bound to, or 0.
inline uint16_t LocalPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// A child process of a test with the test's ends of its two pipes.
struct Helper {
    pid_t pid = -1;
    int report = -1;   // what the helper reports
    int command = -1;  // commands to the helper
};

// Forks helper processes and ends them: when this goes, every helper still
// known is killed (and continued, so that a stopped one dies too) and
// reaped, and all their pipes are closed.
class Helpers {
  public:
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        for (const Helper& h : helpers_) {
            if (h.pid > 0) {
                kill(h.pid, SIGKILL);
                kill(h.pid, SIGCONT);
                waitpid(h.pid, nullptr, 0);
            }
            if (h.report >= 0) close(h.report);
            if (h.command >= 0) close(h.command);
        }
    }

    // Runs body(out, in) in a child that then waits to be killed, and dies
    // with this process. Returns a pid of -1 when no child could be made.
    Helper Fork(const std::function<void(int out, int in)>& body) {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0) return {};
        if (pipe2(down, O_CLOEXEC) != 0) {
            close(up[0]);
            close(up[1]);
            return {};
        }
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            close(up[0]);
            close(down[1]);
            body(up[1], down[0]);
            for (;;) pause();
        }
        close(up[1]);
        close(down[0]);
        if (pid < 0) {
            close(up[0]);
            close(down[1]);
            return {};
        }
        const Helper h{pid, up[0], down[1]};
        helpers_.push_back(h);
        return h;
    }

    // A child the test forked itself, to be ended the same way.
    void Adopt(pid_t pid) { helpers_.push_back({pid, -1, -1}); }

    // A child the test has reaped itself: its pid may already be another's.
    void Reaped(pid_t pid) {
        for (Helper& h : helpers_)
            if (h.pid == pid) h.pid = -1;
    }

  private:
    std::vector<Helper> helpers_;
};

}  // namespace ov::test
