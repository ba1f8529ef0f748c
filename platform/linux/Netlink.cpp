// The TCP table and socket destroy over NETLINK_SOCK_DIAG.
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SockDiag.h"
#include "platform/linux/Support.h"

namespace ov {

using namespace sys;

namespace {

// Every state of the kernel's TCP table: bits 1 (ESTABLISHED) to 12
// (NEW_SYN_RECV). Bound but inactive sockets (bit 13) are not in the table.
constexpr uint32_t kAllTcpStates = ((1u << 13) - 1) & ~1u;

}  // namespace

int ParseTcpDump(const uint8_t* buf, std::size_t len, uint32_t seq, uint16_t replyType,
                 std::vector<TcpRow>& rows) {
    int result = kDumpMore;
    const NlWalk walk = WalkNetlink(buf, len, [&](const NlMessage& h) {
        if (h.seq != seq) return true;  // late answer to an earlier request
        if (h.type == NLMSG_DONE) {
            result = 0;
            return false;
        }
        if (h.type == NLMSG_ERROR) {
            nlmsgerr e;
            if (!h.Read(e)) {
                result = kDumpMalformed;
                return false;
            }
            result = e.error < 0 ? -e.error : EIO;
            return false;
        }
        inet_diag_msg m;
        if (h.type != replyType || !h.Read(m)) return true;
        if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) return true;
        TcpRow& r = rows.emplace_back();
        r.family = m.idiag_family;
        r.state = m.idiag_state;
        r.localPort = ntohs(m.id.idiag_sport);
        r.remotePort = ntohs(m.id.idiag_dport);
        const std::size_t addrLen = m.idiag_family == AF_INET6 ? 16 : 4;
        std::memcpy(r.localAddr.data(), m.id.idiag_src, addrLen);
        std::memcpy(r.remoteAddr.data(), m.id.idiag_dst, addrLen);
        r.inode = m.idiag_inode;
        r.cookie = {m.id.idiag_cookie[0], m.id.idiag_cookie[1]};
        r.ifIndex = m.id.idiag_if;
        return true;
    });
    return walk == NlWalk::Malformed ? kDumpMalformed : result;
}

LinuxPlatform::LinuxPlatform() = default;

LinuxPlatform::~LinuxPlatform() { ReapDetached(); }

// --- TCP table ---------------------------------------------------------------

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
}  // namespace

int LinuxPlatform::Dump(uint8_t family, std::vector<TcpRow>& rows) {
    const uint16_t replyType = family == AF_UNSPEC ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
    int result = kDumpMore;
    auto onAnswer = [&](const uint8_t* buf, std::size_t len, uint32_t seq) {
        result = ParseTcpDump(buf, len, seq, replyType, rows);
        return result != kDumpMore;
    };
    int failed;
    if (family == AF_UNSPEC) {
        LegacyDiagRequest msg{};
        msg.nlh.nlmsg_type = TCPDIAG_GETSOCK;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        msg.req.idiag_states = kAllTcpStates;
        failed = diag_.Exchange(msg, onAnswer);
    } else {
        DiagRequest msg{};
        msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        msg.req.sdiag_family = family;
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = kAllTcpStates;
        failed = diag_.Exchange(msg, onAnswer);
    }
    if (failed || result < 0) return -1;
    return result;
}

bool LinuxPlatform::ReadTcpTable(std::vector<TcpRow>& rows) {
    if (!detached_.empty()) ReapDetached();
    // A socket that failed once is replaced and the read tried once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (diag_.Open() != 0) return false;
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
        diag_.Close();
    }
    return false;
}

int LinuxPlatform::SendDestroy(const TcpRow& row) {
    if (row.family != AF_INET && row.family != AF_INET6) return EAFNOSUPPORT;
    DiagRequest msg{};
    msg.nlh.nlmsg_type = SOCK_DESTROY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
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
    int answer = EIO;
    const int failed = diag_.Exchange(msg, [&](const uint8_t* buf, std::size_t len, uint32_t seq) {
        return ParseAck(buf, len, seq, answer);
    });
    return failed ? failed : answer;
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
