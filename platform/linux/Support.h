// Pieces shared by the parts of the Linux platform: descriptors and folders
// closed on every path, small /proc files, the stat line, time left.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ov::sys {

// Closes the descriptor it holds when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

class DirHandle {
  public:
    explicit DirHandle(const char* path) : dir_(::opendir(path)) {}
    ~DirHandle() {
        if (dir_) ::closedir(dir_);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    DIR* get() const { return dir_; }

  private:
    DIR* dir_;
};

// Reads a small file whole into `buf` (terminated); its length, or -1.
inline ssize_t ReadSmallFile(const char* path, char* buf, std::size_t size) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return -1;
    std::size_t got = 0;
    while (got + 1 < size) {
        ssize_t n = ::read(fd.get(), buf + got, size - 1 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf[got] = 0;
    return static_cast<ssize_t>(got);
}

// The state letter and the start time from a /proc/PID/stat line. The command
// name in parentheses may hold blanks and parentheses of its own, so the
// fields are counted after the last ')'. The start time is plain digits.
inline bool ParseStatLine(const char* line, char& state, uint64_t& startTime) {
    const char* p = std::strrchr(line, ')');
    if (!p) return false;
    ++p;
    // Field 3 is the state; field 22 is the start time.
    int field = 2;
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p || *p == '\n') break;
        ++field;
        if (field == 3) state = *p;
        if (field == 22) {
            if (*p < '0' || *p > '9') return false;
            char* end = nullptr;
            errno = 0;
            unsigned long long v = std::strtoull(p, &end, 10);
            if (errno != 0 || (*end != ' ' && *end != '\n' && *end != 0)) return false;
            startTime = v;
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
    return false;
}

// The target of the link at `path`, however long; nullopt when it cannot be read.
inline std::optional<std::string> ReadLink(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The same, read from the file at `path`.
inline bool ParseStat(const char* path, char& state, uint64_t& startTime) {
    char buf[2048];
    if (ReadSmallFile(path, buf, sizeof buf) <= 0) return false;
    return ParseStatLine(buf, state, startTime);
}

inline int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(left.count());
}

inline int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Starts `program` with the given standard streams and environment (this
// process's when null), an empty signal mask and default signal dispositions.
// 0 or an error number.
int Spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args, int in,
          int out, int err, char* const* env = nullptr);

}  // namespace ov::sys
