/*
 * Queries and changes the running system in two largely separate halves. The TCP half keeps one
 * netlink socket, one receive buffer and one sequence counter that dumps and destroy requests
 * share: each request takes a fresh number, replies are matched on it, and a failed send or
 * receive closes the socket so that the next use opens a new one. The process half starts children
 * and reads or signals processes. Capture reaps its own child before it returns, while detached
 * children are remembered and collected by later calls. No lock guards this shared state, so
 * callers must not enter these methods from several threads at once.
 */
#include "platform/linux/LinuxPlatform.h"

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
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "platform/linux/Listing.h"
#include "platform/linux/UnixSockets.h"

// Passed to posix_spawn so that children get this program's environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace ov {

namespace {

// Every state of the kernel's TCP table: bits 1 (ESTABLISHED) to 12
// (NEW_SYN_RECV). Bound but inactive sockets (bit 13) are not in the table.
constexpr uint32_t kAllTcpStates = ((1u << 13) - 1) & ~1u;
// Starting size only: Dump doubles the buffer when a datagram does not fit, and the larger size is
// kept afterwards.
constexpr std::size_t kRecvBufferBytes = 64 * 1024;

// Closes the descriptor it holds when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    // Takes ownership. A negative value is accepted and means "nothing held", so the result of
    // open or socket can be passed in directly and tested with ok().
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        // Forgetting the number makes a second Close, or the destructor after an early Close as in
        // Capture, do nothing.
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Owns a directory stream. When opendir fails it holds null, so users must test get() before
// reading.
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
ssize_t ReadSmallFile(const char* path, char* buf, std::size_t size) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return -1;
    std::size_t got = 0;
    // One byte is kept back for the terminator, so a 64-byte buffer takes at most 63 bytes and a
    // longer file is cut without notice. The size must be at least 1. The loop is needed because
    // one read may return only part of the file.
    while (got + 1 < size) {
        ssize_t n = ::read(fd.get(), buf + got, size - 1 - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The buffer is not terminated on this path, so callers must not look at it after -1.
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    buf[got] = 0;
    return static_cast<ssize_t>(got);
}

// The state letter and the start time from a stat line. The command name in
// parentheses may hold blanks and parentheses of its own, so the fields are
// counted after the last ')'.
bool ParseStat(const char* path, char& state, uint64_t& startTime) {
    char buf[2048];
    if (ReadSmallFile(path, buf, sizeof buf) <= 0) return false;
    // For "7 (a) b) S 1 ..." the last ')' is the one before " S", so counting resumes correctly at
    // field 3. The first ')' would have made "b)" the state.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    ++p;
    // Field 3 is the state; field 22 is the start time.
    int field = 2;
    while (*p) {
        while (*p == ' ') ++p;
        if (!*p || *p == '\n') break;
        // The counter starts at 2 because the number and the name are already behind the pointer.
        // The first word found here is therefore field 3.
        ++field;
        if (field == 3) state = *p;
        if (field == 22) {
            char* end = nullptr;
            // strtoull reports overflow through errno but does not reset it on success, so an old
            // value would look like a failure.
            errno = 0;
            unsigned long long v = std::strtoull(p, &end, 10);
            if (end == p || errno != 0) return false;
            startTime = v;
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
    // The line ended before field 22. The state may already have been stored, but it does not
    // count when the result is false.
    return false;
}

// Rounds up, so 0 means that the deadline has really passed: with 0.3 ms left the result is 1,
// where rounding down would report a timeout too early. Values beyond int are capped because poll
// takes an int; the loops in Capture then simply ask again.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    if (left.count() > INT_MAX) return INT_MAX;
    return static_cast<int>(left.count());
}

// Returns -1 with errno set on failure. The kernel marks a pidfd close-on-exec by itself, so
// spawned children do not inherit it.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// posix_spawn attributes: an empty signal mask and default dispositions, so
// the child never inherits a blocked or ignored signal from this program.
class SpawnAttr {
  public:
    SpawnAttr() {
        ::posix_spawnattr_init(&attr_);
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        // The dispositions of SIGKILL and SIGSTOP cannot be changed, so they are left out of the
        // set to reset.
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

// Owns the list of descriptor steps that the child carries out, in the order added, before it runs
// the new program.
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

// Starts `program` with the given standard streams. 0 or an error number.
int Spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args, int in,
          int out, int err) {
    // The pointers borrow from `program` and `args`, which outlive the posix_spawn call. The extra
    // two slots are for the program name in front and the closing null: three arguments make five
    // entries.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // dup2 leaves its target without close-on-exec, so 0, 1 and 2 survive into the new program
    // while the originals, opened with O_CLOEXEC, disappear.
    FileActions fa;
    ::posix_spawn_file_actions_adddup2(fa.get(), in, 0);
    ::posix_spawn_file_actions_adddup2(fa.get(), out, 1);
    ::posix_spawn_file_actions_adddup2(fa.get(), err, 2);
    SpawnAttr attr;
    // Does not search PATH, so a name without a slash is taken relative to the current directory.
    // The error comes back as the return value, not in errno.
    return ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), environ);
}

// Only an interrupted wait is repeated; any other error, such as no such child, ends the loop. It
// can block for as long as the child lives, so Capture sends SIGKILL first.
void ReapBlocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

uint64_t EffectiveCapabilities() {
    char buf[4096];
    if (ReadSmallFile("/proc/self/status", buf, sizeof buf) <= 0) return 0;
    // The leading newline ties the match to the start of a line. It counts among the 8 characters
    // skipped below, after which strtoull passes over the tab and reads hexadecimal digits.
    const char* p = std::strstr(buf, "\nCapEff:");
    if (!p) return 0;
    return std::strtoull(p + 8, nullptr, 16);
}

bool ReadUnsigned(const std::string& path, unsigned long& value) {
    char buf[64];
    if (ReadSmallFile(path.c_str(), buf, sizeof buf) <= 0) return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the text choose its own base, so both "512" and "0x1003" parse. The newline
    // after the number is ignored.
    value = std::strtoul(buf, &end, 0);
    return end != buf && errno == 0;
}

}  // namespace

// The buffer is made of uint64_t so that netlink headers read from it are aligned: 65536 bytes are
// 8192 elements. No socket is opened until a request needs one.
LinuxPlatform::LinuxPlatform()
    : recvBuf_(new uint64_t[kRecvBufferBytes / sizeof(uint64_t)]), recvBufSize_(kRecvBufferBytes) {}

// Detached children that are still running are neither killed nor waited for.
LinuxPlatform::~LinuxPlatform() {
    CloseDiagSocket();
    ReapDetached();
}

// --- TCP table ---------------------------------------------------------------

bool LinuxPlatform::OpenDiagSocket() {
    // Every request path calls this first, so an open socket is simply reused.
    if (diagFd_ >= 0) return true;
    diagFd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // diagFd_ stays negative, so the next call tries again. errno is left for SendDestroy to
    // report.
    if (diagFd_ < 0) return false;
    // The kernel always answers; the limit only guards against a wedged socket.
    timeval tv{2, 0};
    ::setsockopt(diagFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

// Closing also discards answers still queued on the socket, which is why error paths use it to get
// back to a clean start.
void LinuxPlatform::CloseDiagSocket() {
    if (diagFd_ >= 0) ::close(diagFd_);
    diagFd_ = -1;
}

namespace {
// Header and body lie next to each other without a gap, so the struct can be sent as it is and its
// size is the message length.
struct DiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};

// The older request form: its dump walks the kernel's socket hash once for
// both address families, where the per-family form walks it once per family.
struct LegacyDiagRequest {
    nlmsghdr nlh;
    inet_diag_req req;
};

// The zeroed address has port id 0, which is the kernel. Netlink sends whole messages, so a short
// count is treated as a failure, not continued.
bool SendRequest(int fd, const void* msg, std::size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n = ::sendto(fd, msg, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Sends `msg` as a request of `type` to dump every matching socket.
template <class Request>
bool SendDumpRequest(int fd, Request& msg, uint16_t type, uint32_t seq) {
    // Fills the header only; the caller has already set up the body, and both request forms share
    // this because each names its header `nlh`.
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = type;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = seq;
    return SendRequest(fd, &msg, sizeof msg);
}
}  // namespace

int LinuxPlatform::Dump(uint8_t family, std::vector<TcpRow>& rows) {
    // A fresh number for each dump lets the loop below tell its own answers from leftovers of an
    // earlier request.
    const uint32_t seq = ++seq_;
    // The kernel labels its answers according to the form of the request, so the expected type has
    // to follow the same choice.
    const uint16_t replyType = family == AF_UNSPEC ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
    bool sent;
    if (family == AF_UNSPEC) {
        LegacyDiagRequest msg{};
        // (1 << 13) - 1 is 0x1FFF, and clearing bit 0 leaves 0x1FFE: states 1 to 12. A state
        // missing from the mask would be missing from the dump.
        msg.req.idiag_states = kAllTcpStates;
        sent = SendDumpRequest(diagFd_, msg, TCPDIAG_GETSOCK, seq);
    } else {
        DiagRequest msg{};
        msg.req.sdiag_family = family;
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = kAllTcpStates;
        sent = SendDumpRequest(diagFd_, msg, SOCK_DIAG_BY_FAMILY, seq);
    }
    if (!sent) return -1;

    // This pointer goes stale when the buffer is replaced below, so that path has to return and
    // cannot loop.
    char* buf = reinterpret_cast<char*>(recvBuf_.get());
    for (;;) {
        iovec iov{buf, recvBufSize_};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = ::recvmsg(diagFd_, &mh, 0);
        if (n < 0 && errno == EINTR) continue;
        // The receive timeout ends up here too. Rows gathered so far stay in `rows`, so the caller
        // must drop them after any result but 0.
        if (n <= 0) return -1;
        if (mh.msg_flags & MSG_TRUNC) {
            // A message larger than the buffer: grow it for the next read.
            recvBufSize_ *= 2;
            recvBuf_.reset(new uint64_t[recvBufSize_ / sizeof(uint64_t)]);
            // The cut datagram is lost, so this dump cannot be completed. The -1 makes
            // ReadTcpTable open a new socket and start over, now with 128 KiB in place of 64.
            return -1;
        }
        long len = n;
        // One datagram carries many messages, and a dump usually spans several datagrams. The
        // outer loop goes on until a DONE or ERROR message with this sequence number arrives.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) continue;  // late answer to an earlier request
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                // The kernel stores a negated error number, so -2 becomes 2 (ENOENT). A message
                // too short to hold one, or one with error 0, turns into EIO, which keeps every
                // refusal positive and distinct from success.
                int e = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                            ? -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error
                            : 0;
                return e > 0 ? e : EIO;
            }
            if (h->nlmsg_type != replyType) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            TcpRow& r = rows.emplace_back();
            r.family = m->idiag_family;
            r.state = m->idiag_state;
            r.localPort = ntohs(m->id.idiag_sport);
            r.remotePort = ntohs(m->id.idiag_dport);
            // An IPv4 address fills only the first 4 bytes; the rest of the array keeps what a new
            // TcpRow holds. The bytes stay in network order, while the ports are converted.
            const std::size_t addrLen = m->idiag_family == AF_INET6 ? 16 : 4;
            std::memcpy(r.localAddr.data(), m->id.idiag_src, addrLen);
            std::memcpy(r.remoteAddr.data(), m->id.idiag_dst, addrLen);
            r.inode = m->idiag_inode;
            // The two halves are kept in the kernel's order because SendDestroy hands them back
            // unchanged.
            r.cookie = {m->id.idiag_cookie[0], m->id.idiag_cookie[1]};
            r.ifIndex = m->id.idiag_if;
        }
    }
}

// The caller's rows change only after a complete read; on failure they keep their old content. The
// swap also hands their old storage to scratch_, so repeated reads need few allocations.
bool LinuxPlatform::ReadTcpTable(std::vector<TcpRow>& rows) {
    if (!detached_.empty()) ReapDetached();
    // A socket that failed once is replaced and the read tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!OpenDiagSocket()) return false;
        // A failed first attempt may have left part of a table behind.
        scratch_.clear();
        int result = -1;
        if (legacyDump_) {
            result = Dump(AF_UNSPEC, scratch_);
            // A positive result is a refusal by the kernel. A -1 is a transport failure, which
            // says nothing about the request form, so the older form is kept for the retry.
            if (result > 0) {
                // This kernel does not serve the older form: one dump per family from now on.
                legacyDump_ = false;
                scratch_.clear();
            }
        }
        // Not an else: after a refusal just above, the per-family dumps run within the same
        // attempt.
        if (!legacyDump_) {
            result = Dump(AF_INET, scratch_);
            // Appends to the IPv4 rows. Both dumps must succeed, or the whole table counts as
            // unread.
            if (result == 0) result = Dump(AF_INET6, scratch_);
        }
        if (result == 0) {
            rows.swap(scratch_);
            return true;
        }
        // Answers to the abandoned dump may still be queued, so the second attempt must not reuse
        // this socket.
        CloseDiagSocket();
    }
    return false;
}

int LinuxPlatform::SendDestroy(const TcpRow& row) {
    // Other families would have no defined address length below.
    if (row.family != AF_INET && row.family != AF_INET6) return EAFNOSUPPORT;
    if (!OpenDiagSocket()) return errno;
    DiagRequest msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DESTROY;
    // With NLM_F_ACK the kernel also answers on success, with an error message carrying 0. Without
    // it, the loop below would wait for the timeout after every successful destroy.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = row.family;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = kAllTcpStates;
    msg.req.id.idiag_sport = htons(row.localPort);
    msg.req.id.idiag_dport = htons(row.remotePort);
    const std::size_t addrLen = row.family == AF_INET6 ? 16 : 4;
    std::memcpy(msg.req.id.idiag_src, row.localAddr.data(), addrLen);
    std::memcpy(msg.req.id.idiag_dst, row.remoteAddr.data(), addrLen);
    msg.req.id.idiag_if = row.ifIndex;
    // The cookie ties the request to the socket seen in the table. If the same addresses and ports
    // now belong to a newer socket, the kernel rejects the request and leaves that one alone.
    msg.req.id.idiag_cookie[0] = row.cookie[0];
    msg.req.id.idiag_cookie[1] = row.cookie[1];
    if (!SendRequest(diagFd_, &msg, sizeof msg)) {
        // Saved first because closing the socket may overwrite errno.
        int e = errno;
        CloseDiagSocket();
        return e;
    }
    char* buf = reinterpret_cast<char*>(recvBuf_.get());
    for (;;) {
        ssize_t n = ::recv(diagFd_, buf, recvBufSize_, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            CloseDiagSocket();
            return e;
        }
        long len = n;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            // Skips late rows or acknowledgements that belong to an earlier request.
            if (h->nlmsg_seq != msg.nlh.nlmsg_seq || h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
            return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

// Local failures, such as a socket that cannot be opened or an answer that times out, also fall
// into the default case and count as Refused.
CutResult LinuxPlatform::DestroySocket(const TcpRow& row) {
    switch (SendDestroy(row)) {
        case 0:
            return CutResult::Cut;
        case ENOENT:  // no socket with these endpoints
        case ESTALE:  // the endpoints now belong to another socket (other cookie)
            return CutResult::Gone;
        default:  // EPERM, EOPNOTSUPP, ...
            return CutResult::Refused;
    }
}

// --- child processes -----------------------------------------------------------

CaptureResult LinuxPlatform::Capture(const std::string& program,
                                     const std::vector<std::string>& args, std::size_t limit,
                                     std::chrono::milliseconds timeout) {
    if (!detached_.empty()) ReapDetached();
    CaptureResult result;

    int ends[2];
    // Close-on-exec keeps other children from inheriting the write end. An extra holder of it
    // would hold back the end of the data.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        result.error = SpawnError::Pipe;
        result.errorNumber = errno;
        return result;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    // The child reads an immediate end of file from its input, and its error output is discarded.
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

    // A negative timeout becomes 0 and expires at once. The cap of one year keeps the addition to
    // the clock below from overflowing.
    timeout = std::clamp(timeout, std::chrono::milliseconds(0),
                         std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A very large limit must not allocate its full size in advance.
    result.output.reserve(std::min<std::size_t>(limit, 64 * 1024));

    auto keep = [&](const char* data, std::size_t n) {
        // The output never grows past the limit, so this cannot wrap. With a limit of 10, 8 bytes
        // held and 5 arriving, 2 are kept and 3 dropped. Reading goes on past the limit so that
        // the child does not block on a full pipe.
        std::size_t room = limit - result.output.size();
        result.output.append(data, std::min(n, room));
    };

    char chunk[65536];
    bool eof = false;
    int readError = 0;
    while (!eof && readError == 0) {
        // Checked before every read, so a child that writes without pause is still cut off at the
        // deadline.
        int ms = RemainingMs(deadline);
        if (ms == 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        int pr = ::poll(&p, 1, ms);
        if (pr < 0) {
            if (errno != EINTR) readError = errno;
            continue;
        }
        if (pr == 0) continue;
        ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) readError = errno;
            continue;
        }
        // The end is seen only when every holder of the write end has closed it, including
        // processes the child has started itself.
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
            // An error other than an interruption means there is no child left to wait for, so it
            // counts as exited and is not signalled.
            if (w == pid || (w < 0 && errno != EINTR)) {
                exited = true;
                break;
            }
            int ms = RemainingMs(deadline);
            if (ms == 0) {
                result.timedOut = true;
                break;
            }
            // A pidfd becomes readable when its process ends, so this wakes at once. Without one
            // the loop looks again after at most 10 ms.
            if (pidfd.ok()) {
                pollfd p{pidfd.get(), POLLIN, 0};
                ::poll(&p, 1, ms);
            } else {
                ::usleep(static_cast<useconds_t>(std::min(ms, 10)) * 1000);
            }
        }
    }
    // Reached after a timeout or a read error. The child has not been reaped yet, so its pid
    // cannot have been reused and even the plain kill hits the right process.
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
        // Non-blocking mode matters here: a process started by the child may have survived and
        // still hold the write end, and a blocking read would then hang. An empty pipe gives
        // EAGAIN and ends the loop.
        for (;;) {
            ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            keep(chunk, static_cast<std::size_t>(n));
        }
    }
    // A timeout is not recorded as an error; it shows only in timedOut. Output collected before
    // either kind of failure is kept, and the child's exit status is not passed on.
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
    // Without this record the child would stay a zombie after it ends, because nothing else waits
    // for it.
    detached_.push_back(pid);
    return true;
}

void LinuxPlatform::ReapDetached() {
    auto ended = [](pid_t pid) {
        int status = 0;
        pid_t w;
        do {
            w = ::waitpid(pid, &status, WNOHANG);
        } while (w < 0 && errno == EINTR);
        // A result of 0 means still running, so the pid stays listed. An error means there is no
        // such child any more, and keeping the pid would repeat the failed wait forever.
        return w == pid || w < 0;
    };
    detached_.erase(std::remove_if(detached_.begin(), detached_.end(), ended), detached_.end());
}

// --- processes -----------------------------------------------------------------

std::vector<int> LinuxPlatform::ListProcesses() { return NumericEntries("/proc"); }

std::optional<std::string> LinuxPlatform::ExePath(int pid) {
    if (pid <= 0) return std::nullopt;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        // readlink neither terminates its result nor reports that it was cut, so a completely
        // filled buffer is taken as possibly cut and doubled: 256, 512 and so on. A path of
        // exactly 256 bytes takes one extra round.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The value counts clock ticks since boot. Together with the pid it identifies one process across
// pid reuse, which is how KillProcess uses it.
std::optional<uint64_t> LinuxPlatform::StartTime(int pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    char state = 0;
    uint64_t start = 0;
    if (!ParseStat(path, state, start)) return std::nullopt;
    return start;
}

std::vector<std::string> LinuxPlatform::ProcessArgs(int pid) {
    std::vector<std::string> args;
    if (pid <= 0) return args;
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return args;
    // A command line longer than 64 KiB is cut here, so its last argument may be incomplete.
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
    while (start < text.size()) {
        // Each argument ends with a NUL, so "a\0\0b\0" gives "a", an empty string and "b". The
        // last one may lack its NUL, and then the rest of the text is taken.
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
    // A filled buffer may hold a cut path, which could name a different folder, so nothing is
    // returned.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string LinuxPlatform::BootId() {
    char buf[64];
    const ssize_t n = ReadSmallFile("/proc/sys/kernel/random/boot_id", buf, sizeof buf);
    if (n <= 0) return {};
    // The file ends with a newline, which would spoil comparisons with a stored id.
    std::string id(buf, static_cast<std::size_t>(n));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

std::optional<uint32_t> LinuxPlatform::ProcessUid(int pid) {
    if (pid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    char buf[4096];
    const ssize_t n = ReadSmallFile(path, buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The newline makes the match start a line, and it is one of the 5 characters skipped next.
    // The line lists several ids; the number read is the first, the real user id.
    const char* line = std::strstr(buf, "\nUid:");
    if (line == nullptr) return std::nullopt;
    line += 5;
    while (*line == '\t' || *line == ' ') ++line;
    char* end = nullptr;
    errno = 0;
    const unsigned long uid = std::strtoul(line, &end, 10);
    // unsigned long may be wider than 32 bits, so the range is checked before narrowing.
    if (end == line || errno != 0 || uid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(uid);
}

std::vector<int> LinuxPlatform::ListThreads(int pid) {
    if (pid <= 0) return {};
    return NumericEntries("/proc/" + std::to_string(pid) + "/task");
}

char ProcStatState(const std::string& statPath) {
    char state = 0;
    uint64_t start = 0;
    // A letter is returned only when the start time parses as well, because ParseStat succeeds
    // only on reaching field 22.
    if (!ParseStat(statPath.c_str(), state, start)) return 0;
    return state;
}

bool LinuxPlatform::IsStopped(int pid) {
    if (pid <= 0) return false;
    const std::string base = "/proc/" + std::to_string(pid);
    char leader = ProcStatState(base + "/stat");
    // Only the capital letter counts; a thread held by a tracer shows 't' and is not treated as
    // stopped.
    if (leader == 'T') return true;
    if (leader != 'Z') return false;
    // The leading thread has ended while others run on: the process is
    // stopped when every live thread is.
    bool anyLive = false;
    for (int tid : NumericEntries(base + "/task")) {
        char s = ProcStatState(base + "/task/" + std::to_string(tid) + "/stat");
        // A 0 here is typically a thread that ended between the listing and this read. Dead
        // threads are passed over: Z, T, T gives true, T, S gives false, and Z alone gives false.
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

bool LinuxPlatform::ContinueProcess(int pid) {
    // kill treats 0 and negative numbers as process groups, so they must not get through.
    if (pid <= 0) return false;
    return ::kill(pid, SIGCONT) == 0;
}

// The caller passes the start time it saw earlier through StartTime. A pid that has since moved to
// another process then gives WrongProcess and no signal is sent.
KillResult LinuxPlatform::KillProcess(int pid, uint64_t startTime) {
    if (pid <= 0) return KillResult::NoProcess;
    Fd pidfd(PidfdOpen(pid));
    if (!pidfd.ok()) {
        // There is no fallback to a plain kill: on a kernel without pidfds the answer is Refused,
        // because the identity check could not be held to the same process.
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
    // The process may have ended after the check, which is reported as gone, not as refused.
    return errno == ESRCH ? KillResult::NoProcess : KillResult::Refused;
}

int LinuxPlatform::SelfPid() { return static_cast<int>(::getpid()); }

// Meant for a connected Unix socket, where the kernel recorded the peer's identity. 0 stands for
// both a failed query and a peer without a visible pid.
int LinuxPlatform::PeerPid(int socketFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return cred.pid > 0 ? static_cast<int>(cred.pid) : 0;
}

std::vector<int> LinuxPlatform::UnixSocketListeners(const std::string& path) {
    return UnixSocketListenersIn(path, "/proc");
}

// --- machine ---------------------------------------------------------------------

Capabilities LinuxPlatform::ProbeCapabilities() {
    constexpr int kCapKill = 5, kCapNetAdmin = 12, kCapSysPtrace = 19;
    const uint64_t eff = EffectiveCapabilities();
    // Tests one bit of the mask: 0x1000 has only bit 12 set, so it grants kCapNetAdmin and neither
    // of the others.
    auto has = [eff](int bit) { return (eff >> bit) & 1u; };
    const bool root = ::geteuid() == 0;

    Capabilities caps;
    caps.canSignalOthers = root || has(kCapKill);
    caps.canReadOthers = root || has(kCapSysPtrace);
    // Unlike the two above, root alone is not enough here: a root user in a container may lack
    // this capability, and the kernel would refuse the destroy.
    if (!has(kCapNetAdmin)) return caps;

    // Kernel support: destroy a listening socket of our own on loopback. Its
    // cookie makes sure no other socket can be hit.
    for (int family : {AF_INET, AF_INET6}) {
        Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Any failed step in the setup moves on to IPv6, so a machine without IPv4 can still be
        // probed.
        if (!s.ok()) continue;
        TcpRow row;
        row.family = static_cast<uint8_t>(family);
        row.state = TcpRow::kListen;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            // The port stays 0, so the kernel picks a free one and getsockname reads it back.
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) continue;
        if (::listen(s.get(), 1) != 0) continue;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        uint64_t cookie = 0;
        socklen_t clen = sizeof cookie;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_COOKIE, &cookie, &clen) != 0) continue;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            std::memcpy(row.localAddr.data(), &a->sin_addr, 4);
            row.localPort = ntohs(a->sin_port);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            std::memcpy(row.localAddr.data(), &a->sin6_addr, 16);
            row.localPort = ntohs(a->sin6_port);
        }
        // Low half first, as in the netlink message: 0x0000000200000001 becomes {1, 2}. Swapped
        // halves would not match the socket, and the probe would fail.
        row.cookie = {static_cast<uint32_t>(cookie), static_cast<uint32_t>(cookie >> 32)};
        // The first family whose socket could be set up decides the answer; the other one is not
        // tried.
        caps.canCut = SendDestroy(row) == 0;
        return caps;
    }
    return caps;
}

std::vector<std::string> PointToPointLinksIn(const std::string& netClassDir) {
    constexpr unsigned long kArphrdPpp = 512;
    std::vector<std::string> out;
    DirHandle dir(netClassDir.c_str());
    // A missing or unreadable folder gives an empty list, the same as no links.
    if (!dir.get()) return out;
    while (dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        const std::string base = netClassDir + "/" + e->d_name;
        unsigned long type = 0, flags = 0;
        if (!ReadUnsigned(base + "/type", type) || type != kArphrdPpp) continue;
        // The file holds the flags in hexadecimal, and only the IFF_UP bit is tested. An interface
        // that vanishes between the two reads is skipped.
        if (!ReadUnsigned(base + "/flags", flags) || !(flags & IFF_UP)) continue;
        out.emplace_back(e->d_name);
    }
    // readdir returns entries in no particular order; sorting lets callers compare two lists
    // directly.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> LinuxPlatform::PointToPointLinks() {
    return PointToPointLinksIn("/sys/class/net");
}

}  // namespace ov
