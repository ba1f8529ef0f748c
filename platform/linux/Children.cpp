// Child processes through posix_spawn: the listing capture and programs started hidden.
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Support.h"

// Runs programs for LinuxPlatform in two ways. Capture starts a child with its output on a pipe,
// reads until the end of the data, an error or the deadline, then makes sure the child is reaped
// before it returns. SpawnDetached starts a program on /dev/null and only remembers its pid in
// detached_, and later calls of either method collect those that have ended. Both go through
// Spawn, which sets up the descriptors and signals.
extern char** environ;

namespace ov {

using namespace sys;

namespace {

// How often a caller waiting for a child gets on with its other work.
constexpr int kWaitSliceMs = 20;

// posix_spawn attributes: an empty signal mask and default dispositions, so
// the child never inherits a blocked or ignored signal from this program.
class SpawnAttr {
  public:
    // A signal ignored in the parent would stay ignored across exec, so the dispositions are reset
    // explicitly. SIGKILL and SIGSTOP are left out because theirs cannot be changed.
    SpawnAttr() {
        ::posix_spawnattr_init(&attr_);
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        ::posix_spawnattr_setsigmask(&attr_, &empty);
        ::posix_spawnattr_setsigdefault(&attr_, &all);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Frees the action list on every way out of Spawn; copying is disabled because two copies would
// destroy the same list twice.
class FileActions {
  public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_;
};

// Waits without a time limit, so it is called only after SIGKILL has been sent.
void ReapBlocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Returns 0 or an error number, as posix_spawn does, and does not report through errno. The
// program is given by path, with no PATH search, and is also argv[0]. The dup2 copies on 0, 1 and
// 2 lose the close-on-exec flag, so the child keeps them while the originals close. A null env
// passes on this process's environment.
int sys::Spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args, int in,
               int out, int err, char* const* env) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    FileActions fa;
    ::posix_spawn_file_actions_adddup2(fa.get(), in, 0);
    ::posix_spawn_file_actions_adddup2(fa.get(), out, 1);
    ::posix_spawn_file_actions_adddup2(fa.get(), err, 2);
    SpawnAttr attr;
    return ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(),
                         env ? env : environ);
}

// --- child processes -----------------------------------------------------------

CaptureResult LinuxPlatform::Capture(const std::string& program,
                                     const std::vector<std::string>& args, std::size_t limit,
                                     std::chrono::milliseconds timeout,
                                     const std::function<void()>& whileWaiting) {
    if (!detached_.empty()) ReapDetached();
    CaptureResult result;

    int ends[2];
    // Close-on-exec keeps the write end out of other children, which would otherwise hold the pipe
    // open and delay the end of the data.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = SpawnError::Pipe;
        result.errorNumber = errno;
        return result;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.ok()) {
        result.error = SpawnError::Pipe;
        result.errorNumber = errno;
        return result;
    }

    pid_t pid = -1;
    int rc = Spawn(pid, program, args, devNull.get(), writeEnd.get(), devNull.get());
    // The parent's copy of the write end must go, or the end of the data is never seen.
    writeEnd.Close();
    devNull.Close();
    if (rc != 0) {
        result.error = SpawnError::Spawn;
        result.errorNumber = rc;
        return result;
    }
    Fd pidfd(PidfdOpen(pid));  // may fail on old kernels; then the wait below polls

    // The upper bound keeps the sum below from overflowing the clock's nanoseconds: a year is
    // about 3.2e16 of them, while 64 bits hold about 9.2e18. A negative timeout becomes zero.
    timeout = std::clamp(timeout, std::chrono::milliseconds(0),
                         std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    result.output.reserve(std::min<std::size_t>(limit, 64 * 1024));

    // Data past the limit is dropped but still read, so the child does not block on a full pipe.
    // With a limit of 100 and 90 bytes kept, a chunk of 30 adds 10. The output never exceeds the
    // limit, so the subtraction cannot wrap.
    auto keep = [&](const char* data, std::size_t n) {
        std::size_t room = limit - result.output.size();
        result.output.append(data, std::min(n, room));
    };

    char chunk[65536];
    bool eof = false;
    int readError = 0;
    while (!eof && readError == 0) {
        int ms = RemainingMs(deadline);
        if (ms == 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        // With a callback the wait is cut into slices: 500 ms left means a poll of 20 ms, 5 ms
        // left one of 5 ms.
        int pr = ::poll(&p, 1, whileWaiting ? std::min(ms, kWaitSliceMs) : ms);
        if (pr < 0) {
            if (errno != EINTR) readError = errno;
            continue;
        }
        if (pr == 0) {
            if (whileWaiting) whileWaiting();
            continue;
        }
        // A closed write end also wakes poll, without any data; read then returns 0, which marks
        // the end.
        ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) readError = errno;
            continue;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        keep(chunk, static_cast<std::size_t>(n));
    }

    // The child closed its output (or failed): wait for it, still within the limit.
    bool exited = false;
    if (eof) {
        for (;;) {
            int status = 0;
            pid_t w = ::waitpid(pid, &status, WNOHANG);
            // An error such as ECHILD means there is no child left to wait for, so it counts as
            // exited and no signal is sent.
            if (w == pid || (w < 0 && errno != EINTR)) {
                exited = true;
                break;
            }
            int ms = RemainingMs(deadline);
            if (ms == 0) {
                result.timedOut = true;
                break;
            }
            // The process descriptor becomes readable when the child ends, which wakes the poll at
            // once; without it the loop checks again every 10 ms or less.
            if (pidfd.ok()) {
                pollfd p{pidfd.get(), POLLIN, 0};
                if (::poll(&p, 1, whileWaiting ? std::min(ms, kWaitSliceMs) : ms) == 0 &&
                    whileWaiting)
                    whileWaiting();
            } else {
                ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
                if (whileWaiting) whileWaiting();
            }
        }
    }
    // Reached after a timeout or a read error. The child has not been reaped, so its pid cannot
    // have been reused and the signal reaches the right process.
    if (!exited) {
        if (pidfd.ok()) {
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
        } else {
            ::kill(pid, SIGKILL);
        }
        ReapBlocking(pid);
    }
    if (result.timedOut && readError == 0 && !eof) {
        // Whatever the killed child had already written is still in the pipe.
        ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
        // A grandchild may still hold the write end, so the end of the data might never come; the
        // non-blocking read stops the loop once the pipe is empty.
        for (;;) {
            ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            keep(chunk, static_cast<std::size_t>(n));
        }
    }
    if (readError != 0) {
        result.error = SpawnError::Read;
        result.errorNumber = readError;
    }
    return result;
}

bool LinuxPlatform::SpawnDetached(const std::string& program) {
    ReapDetached();
    Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull.ok()) return false;
    pid_t pid = -1;
    if (Spawn(pid, program, {}, devNull.get(), devNull.get(), devNull.get()) != 0) return false;
    detached_.push_back(pid);
    return true;
}

// Asks for each remembered pid by itself, since waiting for any child could take the status of one
// that Capture is waiting for. A result of 0 means still running and keeps the pid; an error drops
// it.
void LinuxPlatform::ReapDetached() {
    auto ended = [](pid_t pid) {
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(pid, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        return w == pid || w < 0;
    };
    detached_.erase(std::remove_if(detached_.begin(), detached_.end(), ended), detached_.end());
}

}  // namespace ov
