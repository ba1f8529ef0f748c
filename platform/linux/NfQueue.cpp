/*
 * Receives packets that the kernel holds in one netfilter queue, hands them to a callback and
 * sends back what shall become of them. Open binds and sets up the queue through SendConfig on a
 * blocking socket, then makes the socket non-blocking for ReadPending. The id in each QueuedPacket
 * is what Verdict and RepeatWithMark take, and both go through SendVerdict on the same socket. The
 * queue counters are read from /proc instead and need no open NfQueue.
 */
#include "platform/linux/NfQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/NetfilterSocket.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace ov {

// OnMessage copies the kernel's hook number unchanged into QueuedPacket::hook, so these constants
// must have the kernel's values.
static_assert(QueuedPacket::kHookLocalIn == NF_INET_LOCAL_IN);
static_assert(QueuedPacket::kHookLocalOut == NF_INET_LOCAL_OUT);

namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The whole text must be a number that fits T: "12x", an empty field, or "70000" for a uint16_t
// all give false.
template <class T>
bool ToNumber(std::string_view s, T& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Returns the first well-formed line for queueNum. Lines that are short, malformed or for another
// queue are skipped, and nullopt means that none matched.
std::optional<QueueKernelStats> ParseQueueStats(std::string_view text, uint16_t queueNum) {
    // Each line: queue portid waiting copy_mode copy_range queue_dropped
    // user_dropped id_sequence 1
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still parsed; text then becomes empty and ends the
        // loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::string_view fields[8];
        std::size_t count = 0;
        // The columns are padded with a varying number of blanks, so each run of blanks counts as
        // one separator: "    0  4321     3" yields "0", "4321" and "3". Splitting stops after
        // eight fields, which leaves the constant last column unread.
        while (!line.empty() && count < 8) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const std::size_t end = line.find(' ');
            fields[count++] = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view() : line.substr(end);
        }
        if (count < 8) continue;
        QueueKernelStats s;
        uint32_t copyMode = 0, copyRange = 0;
        if (!ToNumber(fields[0], s.queueNum) || s.queueNum != queueNum) continue;
        if (!ToNumber(fields[1], s.portId) || !ToNumber(fields[2], s.waiting) ||
            !ToNumber(fields[3], copyMode) || !ToNumber(fields[4], copyRange) ||
            !ToNumber(fields[5], s.dropped) || !ToNumber(fields[6], s.userDropped) ||
            !ToNumber(fields[7], s.idSequence))
            continue;
        return s;
    }
    return std::nullopt;
}

// nullopt stands both for a table that cannot be opened and for a queue that is not in it.
std::optional<QueueKernelStats> ReadQueueStats(uint16_t queueNum) {
    std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseQueueStats(ss.str(), queueNum);
}

// One queue per configured core, kept within 1 and 64: a failed sysconf (-1) gives 1, and 96 cores
// give 64.
std::size_t QueuesForCores() {
    const long cores = ::sysconf(_SC_NPROCESSORS_CONF);
    return cores < 1 ? 1 : cores > 64 ? 64 : static_cast<std::size_t>(cores);
}

NfQueue::~NfQueue() { Close(); }

int NfQueue::fd() const { return nl_ ? mnl_socket_get_fd(nl_) : -1; }

// Safe to repeat, as both pointers are cleared. Ids received earlier can no longer be answered
// through this object, because SendVerdict returns false without a socket.
void NfQueue::Close() {
    if (nl_) mnl_socket_close(nl_);
    nl_ = nullptr;
    delete[] buf_;
    buf_ = nullptr;
}

bool NfQueue::Open(const Options& o, std::string* error) {
    Close();
    // Set before SendConfig runs, which may already send verdicts and so needs the queue number.
    queueNum_ = o.queueNum;
    // Room for the largest message the kernel sends: the copied bytes and
    // the attributes around them.
    bufSize_ = MNL_SOCKET_BUFFER_SIZE + o.copyBytes + 0xffff / 2;
    buf_ = new char[bufSize_];
    nl_ = OpenNetfilterSocket(o.receiveBufferBytes, portId_, error);
    if (!nl_) {
        Close();
        return false;
    }
    const int fd = mnl_socket_get_fd(nl_);
    // The socket must still block here, since SendConfig waits for the kernel's acknowledgement;
    // with O_NONBLOCK set, that wait could end at once in EAGAIN.
    if (!SendConfig(o, error)) {
        Close();
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
}

bool NfQueue::SendConfig(const Options& o, std::string* error) {
    // One message binds the queue and sets it up, so that no packet is
    // handed over before the queue copies what the gate reads.
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, o.queueNum);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, static_cast<int>(o.copyBytes));
    nfq_nlmsg_cfg_put_qmaxlen(nlh, o.maxLength);
    // No fail-open: a full queue drops (the senders retry), so that no flood
    // opens the gate. The rules' bypass still lets everything through while
    // no service reads the queue.
    const uint32_t flags = NFQA_CFG_F_UID_GID;
    // The mask names the flags to change and the flags give their new values. Fail-open is in the
    // mask but not in the flags, so it is explicitly switched off rather than left as it was.
    const uint32_t mask = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID;
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(mask));
    nlh->nlmsg_flags |= NLM_F_ACK;
    // The acknowledgement carries this number back, which is how the loop below recognises it.
    nlh->nlmsg_seq = 1;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) {
        if (error) *error = Errno("binding the queue");
        return false;
    }
    // Bound again while the rules send packets, some may come before the
    // acknowledgement: each is dropped (its sender resends it), never left
    // waiting in the kernel without a verdict.
    std::vector<char> in(bufSize_);
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = ::recvfrom(mnl_socket_get_fd(nl_), in.data(), in.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = Errno("binding the queue");
            return false;
        }
        if (from.nl_pid != 0) continue;
        int len = static_cast<int>(n);
        // One datagram may carry several messages; mnl_nlmsg_next takes each one's size off len
        // until none is left.
        for (const nlmsghdr* m = reinterpret_cast<const nlmsghdr*>(in.data()); mnl_nlmsg_ok(m, len);
             m = mnl_nlmsg_next(m, &len)) {
            if (m->nlmsg_type == NLMSG_ERROR) {
                // A verdict sent from this loop carries sequence 0, so an error it provokes is not
                // mistaken for the answer to the binding.
                if (m->nlmsg_seq != nlh->nlmsg_seq) continue;
                if (m->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) continue;
                const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
                // An acknowledgement is an error message with code 0. Failures come as negative
                // errno values, so the sign is turned before Errno reads it.
                if (e->error == 0) return true;
                errno = -e->error;
                if (error) *error = Errno("binding the queue");
                return false;
            }
            nlattr* attr[NFQA_MAX + 1] = {};
            if (nfq_nlmsg_parse(m, attr) < 0 || !attr[NFQA_PACKET_HDR] ||
                mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr))
                continue;
            nfqnl_msg_packet_hdr hdr;
            std::memcpy(&hdr, mnl_attr_get_payload(attr[NFQA_PACKET_HDR]), sizeof hdr);
            SendVerdict(ntohl(hdr.packet_id), NF_DROP, nullptr);
        }
    }
}

namespace {
struct ReadContext {
    const std::function<void(const QueuedPacket&)>* onPacket;
};

// Returns MNL_CB_OK even for messages it skips, so that the others in the same datagram are still
// handled. Without a packet header there is no id, and so nothing a verdict could refer to.
int OnMessage(const nlmsghdr* nlh, void* data) {
    auto* ctx = static_cast<ReadContext*>(data);
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(nlh, attr) < 0) return MNL_CB_OK;  // malformed: skip it
    if (!attr[NFQA_PACKET_HDR]) return MNL_CB_OK;
    if (mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr))
        return MNL_CB_OK;
    nfqnl_msg_packet_hdr hdr;
    std::memcpy(&hdr, mnl_attr_get_payload(attr[NFQA_PACKET_HDR]), sizeof hdr);
    QueuedPacket p;
    p.id = ntohl(hdr.packet_id);
    p.hook = hdr.hook;
    if (attr[NFQA_MARK]) p.mark = ntohl(mnl_attr_get_u32(attr[NFQA_MARK]));
    // hasUid keeps a packet without a known user apart from one sent by root, whose uid is 0.
    if (attr[NFQA_UID]) {
        p.hasUid = true;
        p.uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    }
    if (attr[NFQA_PAYLOAD]) {
        // Points into the receive buffer, which the next read overwrites: the callback must copy
        // what it needs later. The id stays usable after that.
        p.data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
        p.size = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
    }
    (*ctx->onPacket)(p);
    return MNL_CB_OK;
}
}  // namespace

// Reads until nothing is waiting, which gives true; false means a closed or failed socket. The
// callback may send verdicts, as these are built in a buffer of their own, but it must not call
// Open or Close, because the loop goes on using nl_ and buf_.
bool NfQueue::ReadPending(const std::function<void(const QueuedPacket&)>& onPacket) {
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
            // Messages were lost for want of socket buffer space, but the queue stays bound, so
            // the loss is counted and reading continues.
            if (errno == ENOBUFS) {
                ++overruns_;
                continue;
            }
            return false;
        }
        if (n == 0) return true;
        // Only the kernel (port 0) hands out packets; another process that
        // writes to our socket is ignored.
        if (from.nl_pid != 0) continue;
        // Sequence 0: packets are not answers to a request. A malformed
        // datagram ends its own parse, never the queue.
        mnl_cb_run(buf_, static_cast<std::size_t>(n), 0, portId_, OnMessage, &ctx);
    }
}

// True means only that the message was sent: no acknowledgement is requested, so an id the kernel
// no longer knows goes unnoticed here. A null mark leaves the packet's mark as it is.
bool NfQueue::SendVerdict(uint32_t id, int verdict, const uint32_t* mark) {
    if (!nl_) return false;
    // Ample room: the headers take 20 bytes, the verdict 12 and the mark 8.
    char buf[256];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, queueNum_);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
    if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
    for (;;) {
        ssize_t n = mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

bool NfQueue::Verdict(uint32_t id, bool accept) {
    return SendVerdict(id, accept ? NF_ACCEPT : NF_DROP, nullptr);
}

// NF_REPEAT sends the packet through the same hook again, and the new mark lets the rules tell
// this second pass from the first.
bool NfQueue::RepeatWithMark(uint32_t id, uint32_t mark) {
    return SendVerdict(id, NF_REPEAT, &mark);
}

}  // namespace ov
