#include "platform/linux/SocketEvents.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ov {

namespace {
// Datagrams read in one Drain before the loop gets its turn again.
constexpr int kMaxReadsPerDrain = 4096;
}  // namespace

std::size_t CountDestroyNotices(const uint8_t* buf, std::size_t len) {
    std::size_t count = 0;
    std::size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) break;
        const std::size_t payloadLen = h.nlmsg_len - NLMSG_HDRLEN;
        if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY && payloadLen >= sizeof(inet_diag_msg)) {
            inet_diag_msg m;
            std::memcpy(&m, buf + off + NLMSG_HDRLEN, sizeof m);
            if (m.idiag_family == AF_INET || m.idiag_family == AF_INET6) ++count;
        }
        const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= len - off) break;
        off += step;
    }
    return count;
}

SocketEvents::~SocketEvents() { Close(); }

void SocketEvents::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SocketEvents::Open(std::string* error, int receiveBufferBytes) {
    Close();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    };
    if (fd < 0) return fail("socket(NETLINK_SOCK_DIAG)");
    // A bigger buffer loses fewer notices in a burst; a lost one still
    // counts as a change, so a smaller buffer than asked for is no failure.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return fail("bind(NETLINK_SOCK_DIAG)");
    for (const int group : {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}) {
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

SocketEvents::Drained SocketEvents::Drain() {
    if (fd_ < 0) return Drained::Failed;
    bool changed = false;
    alignas(nlmsghdr) uint8_t buf[8192];
    for (int reads = 0; reads < kMaxReadsPerDrain; ++reads) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return changed ? Drained::Changed : Drained::Nothing;
            // The buffer overflowed: notices were lost, the socket goes on.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return Drained::Failed;
        }
        if (fromLen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        if (CountDestroyNotices(buf, static_cast<std::size_t>(n)) > 0) changed = true;
    }
    // Still more waiting: the rest is read on the next round.
    return Drained::Changed;
}

}  // namespace ov
