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
struct Request {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};
}  // namespace

DiagAnswer ParseDiagAnswer(const uint8_t* buf, std::size_t len, uint32_t seq, SocketIdentity& out,
                           int* error) {
    DiagAnswer answer = DiagAnswer::Pending;
    const NlWalk walk = WalkNetlink(buf, len, [&](const NlMessage& h) {
        if (h.seq != seq) return true;
        if (h.type == NLMSG_ERROR) {
            nlmsgerr e;
            if (!h.Read(e)) {
                answer = DiagAnswer::Error;
                return false;
            }
            const int code = -e.error;
            if (error) *error = code;
            // ENOENT: no such socket; ESTALE cannot come without a cookie.
            answer = code == ENOENT ? DiagAnswer::NotFound : DiagAnswer::Error;
            return false;
        }
        if (h.type == SOCK_DIAG_BY_FAMILY) {
            inet_diag_msg m;
            if (!h.Read(m)) {
                answer = DiagAnswer::Error;
                return false;
            }
            out.inode = m.idiag_inode;
            out.uid = m.idiag_uid;
            out.family = m.idiag_family;
            out.state = m.idiag_state;
            out.cookie = {m.id.idiag_cookie[0], m.id.idiag_cookie[1]};
            answer = DiagAnswer::Found;
            return false;
        }
        return true;
    });
    return walk == NlWalk::Malformed ? DiagAnswer::Error : answer;
}

// The kernel answers an exact request at once; the limit guards the gate
// against a wedged socket.
SockLookup::SockLookup() : diag_(std::chrono::milliseconds(500)) {}

SockLookup::~SockLookup() = default;

DiagAnswer SockLookup::Find(uint8_t family, uint8_t proto, const std::array<uint8_t, 16>& localAddr,
                            uint16_t localPort, const std::array<uint8_t, 16>& remoteAddr,
                            uint16_t remotePort, SocketIdentity& out, int* error) {
    if ((family != AF_INET && family != AF_INET6) ||
        (proto != IPPROTO_TCP && proto != IPPROTO_UDP)) {
        if (error) *error = EAFNOSUPPORT;
        return DiagAnswer::Error;
    }
    Request msg{};
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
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

    // An answer to an earlier request that timed out is passed over.
    DiagAnswer answer = DiagAnswer::Pending;
    const int failed = diag_.Exchange(msg, [&](const uint8_t* buf, std::size_t len, uint32_t seq) {
        answer = ParseDiagAnswer(buf, len, seq, out, error);
        return answer != DiagAnswer::Pending;
    });
    if (failed) {
        if (error) *error = failed;
        return DiagAnswer::Error;
    }
    return answer;
}

}  // namespace ov
