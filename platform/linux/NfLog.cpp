/*
 * Subscribes to one netfilter log group over netlink and hands each logged packet to a callback.
 * Open drops any earlier socket, allocates the receive buffer and runs Configure while the socket
 * still blocks, then makes it non-blocking. After that ReadPending drains the socket, and libmnl
 * calls OnMessage for the messages in each datagram. The packet bytes are not copied: they lie in
 * buf_, which the next read overwrites.
 */
#include "platform/linux/NfLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/NetfilterSocket.h"

namespace ov {

namespace {
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Starts a configuration request at the front of buf. The high byte of the type names the
// netfilter subsystem and the low byte the message; the group travels in res_id in network order.
// NLM_F_ACK makes the kernel answer even on success, which Configure waits for.
nlmsghdr* PutConfig(char* buf, uint16_t group, uint32_t seq) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = (NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_CONFIG;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    nlh->nlmsg_seq = seq;
    auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(group);
    return nlh;
}

// Files each attribute under its type, so `data` must be a zeroed array of NFULA_MAX + 1 pointers.
// The entries point into the message itself.
int OnAttr(const nlattr* attr, void* data) {
    auto** tb = static_cast<const nlattr**>(data);
    const int type = mnl_attr_get_type(attr);
    if (mnl_attr_type_valid(attr, NFULA_MAX) < 0) return MNL_CB_OK;  // unknown: skipped
    tb[type] = attr;
    return MNL_CB_OK;
}

struct ReadContext {
    const std::function<void(const LoggedPacket&)>* onPacket;
};

int OnMessage(const nlmsghdr* nlh, void* data) {
    auto* ctx = static_cast<ReadContext*>(data);
    // The high byte holds the subsystem, so only the low byte is compared.
    if ((nlh->nlmsg_type & 0xff) != NFULNL_MSG_PACKET) return MNL_CB_OK;
    const nlattr* tb[NFULA_MAX + 1] = {};
    if (mnl_attr_parse(nlh, sizeof(nfgenmsg), OnAttr, tb) < 0) return MNL_CB_OK;
    LoggedPacket p;
    if (tb[NFULA_PACKET_HDR] &&
        mnl_attr_get_payload_len(tb[NFULA_PACKET_HDR]) >= sizeof(nfulnl_msg_packet_hdr)) {
        nfulnl_msg_packet_hdr hdr;
        std::memcpy(&hdr, mnl_attr_get_payload(tb[NFULA_PACKET_HDR]), sizeof hdr);
        p.hook = hdr.hook;
    }
    // Without a payload there is nothing to hand on. Otherwise the callback must copy whatever it
    // wants to keep after it returns.
    if (!tb[NFULA_PAYLOAD]) return MNL_CB_OK;
    p.data = static_cast<const uint8_t*>(mnl_attr_get_payload(tb[NFULA_PAYLOAD]));
    p.size = mnl_attr_get_payload_len(tb[NFULA_PAYLOAD]);
    (*ctx->onPacket)(p);
    return MNL_CB_OK;
}
}  // namespace

NfLog::~NfLog() { Close(); }

int NfLog::fd() const { return nl_ ? mnl_socket_get_fd(nl_) : -1; }

// Clearing both pointers makes a second call harmless; Open relies on this, also when it fails
// halfway.
void NfLog::Close() {
    if (nl_) mnl_socket_close(nl_);
    nl_ = nullptr;
    delete[] buf_;
    buf_ = nullptr;
}

bool NfLog::Open(const Options& o, std::string* error) {
    Close();
    bufSize_ = MNL_SOCKET_BUFFER_SIZE + o.copyBytes + 1024;
    buf_ = new char[bufSize_];
    nl_ = OpenNetfilterSocket(o.receiveBufferBytes, portId_, error);
    if (!nl_) {
        Close();
        return false;
    }
    const int fd = mnl_socket_get_fd(nl_);
    // Must come before O_NONBLOCK is set: the wait for each acknowledgement would otherwise fail
    // with EAGAIN.
    if (!Configure(o, error)) {
        Close();
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool NfLog::Configure(const Options& o, std::string* error) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    auto exchange = [&](nlmsghdr* msg, const char* what) {
        if (mnl_socket_sendto(nl_, msg, msg->nlmsg_len) < 0) {
            if (error) *error = Errno(what);
            return false;
        }
        std::vector<char> ack(MNL_SOCKET_BUFFER_SIZE);
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(nl_, ack.data(), ack.size());
            if (n < 0 && errno == EINTR) continue;
            // For an error answer mnl_cb_run sets errno to the kernel's code, which Errno then
            // puts into words.
            if (n < 0 || mnl_cb_run(ack.data(), static_cast<std::size_t>(n), msg->nlmsg_seq,
                                    portId_, nullptr, nullptr) == MNL_CB_ERROR) {
                if (error) *error = Errno(what);
                return false;
            }
            return true;
        }
    };
    // The group is bound first and its copy mode set second. The sequence numbers 1 and 2 tell the
    // two answers apart, and buf can be reused because the first exchange is over.
    nlmsghdr* nlh = PutConfig(buf.data(), o.group, 1);
    nfulnl_msg_config_cmd cmd{NFULNL_CFG_CMD_BIND};
    mnl_attr_put(nlh, NFULA_CFG_CMD, sizeof cmd, &cmd);
    if (!exchange(nlh, "binding the log group")) return false;

    nlh = PutConfig(buf.data(), o.group, 2);
    nfulnl_msg_config_mode mode{};
    mode.copy_range = htonl(o.copyBytes);
    mode.copy_mode = NFULNL_COPY_PACKET;
    mnl_attr_put(nlh, NFULA_CFG_MODE, sizeof mode, &mode);
    // Each copy is sent at once, never gathered for a while.
    mnl_attr_put_u32(nlh, NFULA_CFG_QTHRESH, htonl(1));
    mnl_attr_put_u32(nlh, NFULA_CFG_TIMEOUT, htonl(0));
    return exchange(nlh, "configuring the log group");
}

// True means that the socket has been drained, even if no packet came; false means that it is
// closed or failed.
bool NfLog::ReadPending(const std::function<void(const LoggedPacket&)>& onPacket) {
    if (!nl_) return false;
    ReadContext ctx{&onPacket};
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(mnl_socket_get_fd(nl_), buf_, bufSize_, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            // The kernel had to discard messages for want of buffer space. The socket still works,
            // so the loss is counted and reading goes on.
            if (errno == ENOBUFS) {
                ++overruns_;
                continue;
            }
            return false;
        }
        if (n == 0) return true;
        // Only the kernel (port 0) sends copies; anything else is ignored.
        if (from.nl_pid != 0) continue;
        // Sequence 0 turns off the sequence check, since logged packets answer no request. The
        // result is ignored, so a malformed datagram does not end the loop.
        mnl_cb_run(buf_, static_cast<std::size_t>(n), 0, portId_, OnMessage, &ctx);
    }
}

}  // namespace ov
