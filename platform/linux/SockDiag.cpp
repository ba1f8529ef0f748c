/*
 * Keeps a single netlink descriptor, fd_, in one of two modes: Open makes a blocking socket for
 * requests with a receive timeout, while Listen replaces whatever was open with a non-blocking
 * subscriber. A request passes through Open, Send and Receive, and its answer goes to a callback
 * that can use ParseAck. Receive overwrites the one shared buffer, so payload pointers taken from
 * a datagram must not be kept past the next call.
 */
#include "platform/linux/SockDiag.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ov {

namespace {
// A dump's datagrams fit this at first; a bigger one grows the buffer, up to
// the largest the kernel makes.
constexpr std::size_t kFirstBufferBytes = 64 * 1024;
constexpr std::size_t kLargestBufferBytes = 4 * 1024 * 1024;
}  // namespace

bool ParseAck(const uint8_t* buf, std::size_t len, uint32_t seq, int& error) {
    bool found = false;
    const NlWalk walk = WalkNetlink(buf, len, [&](const NlMessage& m) {
        if (m.seq != seq || m.type != NLMSG_ERROR) return true;
        found = true;
        nlmsgerr e;
        // The kernel stores the code negated: -2 in the message becomes 2, ENOENT, here.
        error = m.Read(e) ? -e.error : EIO;
        return false;
    });
    // Reporting a broken datagram as answered ends the wait in Exchange; false would make it read
    // again for an acknowledgement that may already be lost.
    if (!found && walk == NlWalk::Malformed) {
        error = EIO;
        return true;
    }
    return found;
}

SockDiagClient::SockDiagClient(std::chrono::milliseconds answerLimit)
    : answerLimit_(answerLimit),
      buf_(new uint64_t[kFirstBufferBytes / sizeof(uint64_t)]),
      bufBytes_(kFirstBufferBytes) {}

SockDiagClient::~SockDiagClient() { Close(); }

void SockDiagClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int SockDiagClient::Open() {
    if (fd_ >= 0) return 0;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(answerLimit_).count();
    // The microsecond part must stay below one million: 500 ms becomes {0, 500000} and 2 s becomes
    // {2, 0}.
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_ = fd;
    return 0;
}

bool SockDiagClient::Listen(std::initializer_list<int> groups, int receiveBufferBytes,
                            std::string* error) {
    Close();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    auto fail = [&](const char* what) {
        // errno is read before close, which could overwrite it. fd_ is still -1 here, so a failed
        // Listen leaves the client closed.
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    };
    if (fd < 0) return fail("socket(NETLINK_SOCK_DIAG)");
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return fail("bind(NETLINK_SOCK_DIAG)");
    for (const int group : groups) {
        if (::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)
            return fail("NETLINK_ADD_MEMBERSHIP");
    }
    // Connected to the kernel, the socket takes no message of a process.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0)
        return fail("connect(NETLINK_SOCK_DIAG)");
    fd_ = fd;
    return true;
}

int SockDiagClient::Send(const void* msg, std::size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n =
            ::sendto(fd_, msg, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(size)) return 0;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EIO;
    }
}

// Closing also discards late answers still queued. A zero code becomes EIO so that the caller
// cannot take the failure for success.
int SockDiagClient::Fail(int error) {
    Close();
    return error ? error : EIO;
}

ssize_t SockDiagClient::Receive(bool wait) {
    if (fd_ < 0) return -EBADF;
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buf_.get(), bufBytes_};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        const ssize_t n = ::recvmsg(fd_, &mh, wait ? 0 : MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return -EAGAIN;
            return -errno;
        }
        // Port id 0 is the kernel's. The returned 0 makes the walk see an empty datagram, so
        // Exchange simply reads on.
        if (mh.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
            return 0;
        // The cut datagram is already consumed, so growing helps only later reads: 64 KiB doubles
        // up to six times to reach 4 MiB. The larger buffer survives Close.
        if (mh.msg_flags & MSG_TRUNC) {
            if (bufBytes_ < kLargestBufferBytes) {
                bufBytes_ *= 2;
                buf_.reset(new uint64_t[bufBytes_ / sizeof(uint64_t)]);
            }
            return -EMSGSIZE;
        }
        // A read that timed out reports EAGAIN above; an empty datagram
        // carries nothing and reads as none.
        return n;
    }
}

}  // namespace ov
