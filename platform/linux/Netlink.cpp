// The TCP table and socket destroy over NETLINK_SOCK_DIAG.
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/Support.h"

namespace ov {

using namespace sys;

namespace {

// Every state of the kernel's TCP table: bits 1 (ESTABLISHED) to 12
// (NEW_SYN_RECV). Bound but inactive sockets (bit 13) are not in the table.
constexpr uint32_t kAllTcpStates = ((1u << 13) - 1) & ~1u;
constexpr std::size_t kRecvBufferBytes = 64 * 1024;

}  // namespace

LinuxPlatform::LinuxPlatform()
    : recvBuf_(new uint64_t[kRecvBufferBytes / sizeof(uint64_t)]), recvBufSize_(kRecvBufferBytes) {}

LinuxPlatform::~LinuxPlatform() {
    CloseDiagSocket();
    ReapDetached();
}

// --- TCP table ---------------------------------------------------------------

bool LinuxPlatform::OpenDiagSocket() {
    if (diagFd_ >= 0) return true;
    diagFd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diagFd_ < 0) return false;
    // The kernel always answers; the limit only guards against a wedged socket.
    timeval tv{2, 0};
    ::setsockopt(diagFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

void LinuxPlatform::CloseDiagSocket() {
    if (diagFd_ >= 0) ::close(diagFd_);
    diagFd_ = -1;
}

namespace {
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
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = type;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.nlh.nlmsg_seq = seq;
    return SendRequest(fd, &msg, sizeof msg);
}
}  // namespace

int LinuxPlatform::Dump(uint8_t family, std::vector<TcpRow>& rows) {
    const uint32_t seq = ++seq_;
    const uint16_t replyType = family == AF_UNSPEC ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
    bool sent;
    if (family == AF_UNSPEC) {
        LegacyDiagRequest msg{};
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

    char* buf = reinterpret_cast<char*>(recvBuf_.get());
    for (;;) {
        iovec iov{buf, recvBufSize_};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        ssize_t n = ::recvmsg(diagFd_, &mh, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        if (mh.msg_flags & MSG_TRUNC) {
            // A message larger than the buffer: grow it for the next read.
            recvBufSize_ *= 2;
            recvBuf_.reset(new uint64_t[recvBufSize_ / sizeof(uint64_t)]);
            return -1;
        }
        long len = n;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != seq) continue;  // late answer to an earlier request
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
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
            const std::size_t addrLen = m->idiag_family == AF_INET6 ? 16 : 4;
            std::memcpy(r.localAddr.data(), m->id.idiag_src, addrLen);
            std::memcpy(r.remoteAddr.data(), m->id.idiag_dst, addrLen);
            r.inode = m->idiag_inode;
            r.cookie = {m->id.idiag_cookie[0], m->id.idiag_cookie[1]};
            r.ifIndex = m->id.idiag_if;
        }
    }
}

bool LinuxPlatform::ReadTcpTable(std::vector<TcpRow>& rows) {
    if (!detached_.empty()) ReapDetached();
    // A socket that failed once is replaced and the read tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!OpenDiagSocket()) return false;
        scratch_.clear();
        int result = -1;
        if (legacyDump_) {
            result = Dump(AF_UNSPEC, scratch_);
            if (result > 0) {
                // This kernel does not serve the older form: one dump per family from now on.
                legacyDump_ = false;
                scratch_.clear();
            }
        }
        if (!legacyDump_) {
            result = Dump(AF_INET, scratch_);
            if (result == 0) result = Dump(AF_INET6, scratch_);
        }
        if (result == 0) {
            rows.swap(scratch_);
            return true;
        }
        CloseDiagSocket();
    }
    return false;
}

int LinuxPlatform::SendDestroy(const TcpRow& row) {
    if (row.family != AF_INET && row.family != AF_INET6) return EAFNOSUPPORT;
    if (!OpenDiagSocket()) return errno;
    DiagRequest msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DESTROY;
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
    msg.req.id.idiag_cookie[0] = row.cookie[0];
    msg.req.id.idiag_cookie[1] = row.cookie[1];
    if (!SendRequest(diagFd_, &msg, sizeof msg)) {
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
            if (h->nlmsg_seq != msg.nlh.nlmsg_seq || h->nlmsg_type != NLMSG_ERROR) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
            return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
    }
}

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

}  // namespace ov
