// Processes through /proc and pidfds.
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Listing.h"
#include "platform/linux/Support.h"
#include "platform/linux/UnixSockets.h"

namespace ov {

using namespace sys;

// --- processes -----------------------------------------------------------------

std::vector<int> LinuxPlatform::ListProcesses() { return NumericEntries("/proc"); }

std::optional<std::string> LinuxPlatform::ExePath(int pid) {
    if (pid <= 0) return std::nullopt;
    return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

// The start time is in clock ticks since boot. A pid can be reused, so only the pid and its start
// time together name a process; KillProcess relies on that pair.
std::optional<uint64_t> LinuxPlatform::StartTime(int pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char state = 0;
    uint64_t start = 0;
    if (!ParseStat(path, state, start)) return std::nullopt;
    return start;
}

// Empty when the process is gone or has no command line, as with a kernel thread. A read error
// keeps what was read before it.
std::vector<std::string> LinuxPlatform::ProcessArgs(int pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return args;
    // At most 64 KiB is kept: a longer command line loses its tail, and its last argument may be
    // cut short.
    std::string text(64 * 1024, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::size_t start = 0;
    // A zero byte ends each argument: "ls\0-l\0" gives "ls" (0 to 2), then "-l" (3 to 5), and
    // start 6 ends the loop. Empty arguments are kept, and a tail without its zero byte still
    // counts as one.
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string LinuxPlatform::ProcessCwd(int pid) {
    if (pid <= 0) return {};
    const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink cuts a long target without saying so, so a full buffer counts as a failure rather
    // than as a wrong folder.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The real uid, which is the first number of the Uid line: "Uid:\t1000\t0" gives 1000, not the
// effective 0 after it.
std::optional<uint32_t> LinuxPlatform::ProcessUid(int pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    char buf[4096];
    const ssize_t n = ReadSmallFile(path, buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The newline ties the match to the start of a line, so the same letters inside another line
    // are not taken.
    const char* line = std::strstr(buf, "\nUid:");
    if (line == nullptr) return std::nullopt;
    line += 5;
    while (*line == '\t' || *line == ' ') ++line;
    char* end = nullptr;
    // strtoul reports overflow through errno and leaves it alone on success, so an older value
    // must be cleared first.
    errno = 0;
    const unsigned long uid = std::strtoul(line, &end, 10);
    if (end == line || errno != 0 || uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(uid);
}

std::vector<int> LinuxPlatform::ListThreads(int pid) {
    if (pid <= 0) return {};
    return NumericEntries("/proc/" + std::to_string(pid) + "/task");
}

// Returns 0, which is no state letter, when the process or thread cannot be read.
char ProcStatState(const std::string& statPath) {
    char state = 0;
    uint64_t start = 0;
    if (!ParseStat(statPath.c_str(), state, start)) return 0;
    return state;
}

bool LinuxPlatform::IsStopped(int pid) {
    if (pid <= 0) return false;
    const std::string base = "/proc/" + std::to_string(pid);
    // Only 'T' counts as stopped: a thread held by a tracer shows 't' and is taken as running.
    char leader = ProcStatState(base + "/stat");
    if (leader == 'T') return true;
    if (leader != 'Z') return false;
    // The leading thread has ended while others run on: the process is
    // stopped when every live thread is.
    bool anyLive = false;
    // A thread that ended since the listing reads as 0 and is passed over like a dead one. States
    // Z, T, T give true and Z, T, S give false; with no live thread left the answer is false.
    for (int tid : NumericEntries(base + "/task")) {
        char s = ProcStatState(base + "/task/" + std::to_string(tid) + "/stat");
        if (s == 0 || s == 'Z' || s == 'X') continue;
        if (s != 'T') return false;
        anyLive = true;
    }
    return anyLive;
}

bool LinuxPlatform::StopProcess(int pid) {
    // Never this program itself, nor init: nothing could thaw them again.
    if (pid <= 1 || pid == ::getpid()) return false;
    return ::kill(pid, SIGSTOP) == 0;
}

// kill takes 0 and negative numbers as process groups, or as every process for -1, hence the
// check.
bool LinuxPlatform::ContinueProcess(int pid) {
    if (pid <= 0) return false;
    return ::kill(pid, SIGCONT) == 0;
}

KillResult LinuxPlatform::KillProcess(int pid, uint64_t startTime) {
    if (pid <= 0) return KillResult::NoProcess;
    Fd pidfd(PidfdOpen(pid));
    if (!pidfd.ok()) {
        return errno == ESRCH || errno == EINVAL ? KillResult::NoProcess : KillResult::Refused;
    }
    // The check comes after the pidfd is open: from here on the pidfd names
    // this very process, even if the pid is reused later.
    auto now = StartTime(pid);
    if (!now) return KillResult::NoProcess;
    if (*now != startTime) return KillResult::WrongProcess;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) {
        return KillResult::Killed;
    }
    // ESRCH here means that the process ended after its start time was read.
    return errno == ESRCH ? KillResult::NoProcess : KillResult::Refused;
}

int LinuxPlatform::SelfPid() { return static_cast<int>(::getpid()); }

// The kernel recorded these credentials when the connection was made, so a socket handed on since
// still names the earlier process. 0 means no pid is known.
int LinuxPlatform::PeerPid(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return cred.pid > 0 ? static_cast<int>(cred.pid) : 0;
}

std::vector<int> LinuxPlatform::UnixSocketListeners(const std::string& path) {
    return UnixSocketListenersIn(path, "/proc");
}

}  // namespace ov
