#include "platform/linux/SockLookup.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ov {

namespace {
constexpr std::size_t kBufBytes = 16 * 1024;

struct Request {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};
}  // namespace

DiagAnswer ParseDiagAnswer(const uint8_t* buf, std::size_t len, uint32_t seq, SocketIdentity& out,
                           int* error) {
    std::size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > len - off) return DiagAnswer::Error;
        const uint8_t* payload = buf + off + NLMSG_HDRLEN;
        const std::size_t payloadLen =
            h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN);
        const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_seq == seq) {
            if (h.nlmsg_type == NLMSG_ERROR) {
                if (payloadLen < sizeof(nlmsgerr)) return DiagAnswer::Error;
                nlmsgerr e;
                std::memcpy(&e, payload, sizeof e);
                const int code = -e.error;
                if (error) *error = code;
                // ENOENT: no such socket; ESTALE cannot come without a cookie.
                return code == ENOENT ? DiagAnswer::NotFound : DiagAnswer::Error;
            }
            if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (payloadLen < sizeof(inet_diag_msg)) return DiagAnswer::Error;
                inet_diag_msg m;
                std::memcpy(&m, payload, sizeof m);
                out.inode = m.idiag_inode;
                out.uid = m.idiag_uid;
                out.family = m.idiag_family;
                out.state = m.idiag_state;
                out.cookie = {m.id.idiag_cookie[0], m.id.idiag_cookie[1]};
                return DiagAnswer::Found;
            }
        }
        if (step >= len - off) break;
        off += step;
    }
    return DiagAnswer::Pending;
}

SockLookup::SockLookup() : buf_(new uint8_t[kBufBytes]) {}

SockLookup::~SockLookup() { CloseSocket(); }

bool SockLookup::Open() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    // The kernel answers an exact request at once; the limit guards the
    // gate against a wedged socket.
    timeval tv{0, 500 * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

void SockLookup::CloseSocket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

DiagAnswer SockLookup::Find(uint8_t family, uint8_t proto, const std::array<uint8_t, 16>& localAddr,
                            uint16_t localPort, const std::array<uint8_t, 16>& remoteAddr,
                            uint16_t remotePort, SocketIdentity& out, int* error) {
    if ((family != AF_INET && family != AF_INET6) ||
        (proto != IPPROTO_TCP && proto != IPPROTO_UDP)) {
        if (error) *error = EAFNOSUPPORT;
        return DiagAnswer::Error;
    }
    if (!Open()) {
        if (error) *error = errno;
        return DiagAnswer::Error;
    }
    Request msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = family;
    msg.req.sdiag_protocol = proto;
    msg.req.idiag_states = ~0u;
    const std::size_t addrLen = family == AF_INET6 ? 16 : 4;
    // TCP looks the socket up by its own end as source. UDP's exact lookup
    // takes the request as a datagram arriving at the socket: the remote end
    // is the source and this machine's end the destination.
    const bool swap = proto == IPPROTO_UDP;
    const auto& src = swap ? remoteAddr : localAddr;
    const auto& dst = swap ? localAddr : remoteAddr;
    std::memcpy(msg.req.id.idiag_src, src.data(), addrLen);
    std::memcpy(msg.req.id.idiag_dst, dst.data(), addrLen);
    msg.req.id.idiag_sport = htons(swap ? remotePort : localPort);
    msg.req.id.idiag_dport = htons(swap ? localPort : remotePort);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n =
            ::sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(sizeof msg)) break;
        if (n < 0 && errno == EINTR) continue;
        if (error) *error = n < 0 ? errno : EIO;
        CloseSocket();
        return DiagAnswer::Error;
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buf_.get(), kBufBytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = n < 0 ? errno : EIO;
            CloseSocket();
            return DiagAnswer::Error;
        }
        DiagAnswer a =
            ParseDiagAnswer(buf_.get(), static_cast<std::size_t>(n), msg.nlh.nlmsg_seq, out, error);
        if (a != DiagAnswer::Pending) return a;
        // An answer to an earlier request that timed out: read on.
    }
}

}  // namespace ov
