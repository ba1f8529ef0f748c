// The one client of the kernel's socket diagnostics (NETLINK_SOCK_DIAG):
// opens the socket, sends a request to the kernel, reads its answers back and
// walks the netlink messages of each answer with every length checked. The
// TCP table and socket destroy, the gate's socket lookup and the destroy
// notices all go through it.
//
// Only the kernel may answer: a datagram from any other sender is dropped
// unread.
#pragma once

#include <linux/netlink.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

namespace ov {

// One netlink message inside a datagram: its header's fields and its
// payload, which lies wholly inside the datagram.
struct NlMessage {
    uint16_t type = 0;
    uint16_t flags = 0;
    uint32_t seq = 0;
    const uint8_t* payload = nullptr;
    std::size_t payloadLen = 0;

    // Copies the head of the payload into `out`; false when the payload is
    // shorter than `T`.
    template <class T>
    bool Read(T& out) const {
        if (payloadLen < sizeof(T)) return false;
        std::memcpy(&out, payload, sizeof(T));
        return true;
    }
};

enum class NlWalk {
    End,        // every message was read (trailing bytes short of a header are ignored)
    Stopped,    // the caller stopped the walk
    Malformed,  // a header's length was under a header or past the datagram
};

// Calls `fn(const NlMessage&)` for each message of `buf` (one datagram from
// the kernel) in order until it returns false. The buffer is untrusted: each
// stated length is checked against what is left of it, and a malformed
// header ends the walk, so nothing past it is read.
template <class Fn>
NlWalk WalkNetlink(const uint8_t* buf, std::size_t len, Fn&& fn) {
    std::size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > len - off) return NlWalk::Malformed;
        NlMessage m;
        m.type = h.nlmsg_type;
        m.flags = h.nlmsg_flags;
        m.seq = h.nlmsg_seq;
        m.payload = buf + off + NLMSG_HDRLEN;
        m.payloadLen = h.nlmsg_len - NLMSG_HDRLEN;
        if (!fn(static_cast<const NlMessage&>(m))) return NlWalk::Stopped;
        const std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= len - off) break;
        off += step;
    }
    return NlWalk::End;
}

// The kernel's acknowledgement of request `seq` in `buf`: true once found,
// with `error` set to its code (0 when the request was carried out, EIO when
// the acknowledgement or the datagram is malformed). False while the
// datagram holds none.
bool ParseAck(const uint8_t* buf, std::size_t len, uint32_t seq, int& error);

class SockDiagClient {
  public:
    // `answerLimit`: how long one read waits for the kernel (which always
    // answers; the limit guards against a wedged socket).
    explicit SockDiagClient(std::chrono::milliseconds answerLimit = std::chrono::seconds(2));
    ~SockDiagClient();
    SockDiagClient(const SockDiagClient&) = delete;
    SockDiagClient& operator=(const SockDiagClient&) = delete;

    // Opens the socket for requests unless it is open; 0 or the errno.
    int Open();
    // Opens a socket that only listens: non-blocking, bound, a member of
    // `groups`, connected to the kernel. False with a reason when the kernel
    // refuses. A smaller receive buffer than asked for is no failure.
    bool Listen(std::initializer_list<int> groups, int receiveBufferBytes, std::string* error);
    void Close();
    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends `msg` (a request starting with its netlink header) with a fresh
    // sequence number, then hands every datagram that comes back to
    // `onAnswer(const uint8_t* buf, std::size_t len, uint32_t seq)` until it
    // returns true. 0 then; otherwise the errno of the failed socket, which
    // is closed (the next request opens a new one).
    template <class Request, class OnAnswer>
    int Exchange(Request& msg, OnAnswer&& onAnswer) {
        if (const int e = Open()) return e;
        msg.nlh.nlmsg_len = sizeof msg;
        msg.nlh.nlmsg_seq = ++seq_;
        if (const int e = Send(&msg, sizeof msg)) return Fail(e);
        for (;;) {
            const ssize_t n = Receive(true);
            if (n < 0) return Fail(static_cast<int>(-n));
            if (onAnswer(static_cast<const uint8_t*>(data()), static_cast<std::size_t>(n),
                         msg.nlh.nlmsg_seq))
                return 0;
        }
    }

    // Reads one datagram from the kernel into the client's buffer: its
    // length (0 for a datagram of another sender, dropped), or minus the
    // errno: EAGAIN when nothing waits on a read that does not `wait`,
    // EMSGSIZE when the datagram did not fit (the buffer grows for the next
    // one), ENOBUFS when the kernel dropped messages for lack of room.
    ssize_t Receive(bool wait);
    // The last datagram read, 8-byte aligned.
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(buf_.get()); }

  private:
    // Sends one request whole; 0 or the errno.
    int Send(const void* msg, std::size_t size);
    int Fail(int error);

    const std::chrono::milliseconds answerLimit_;
    int fd_ = -1;
    uint32_t seq_ = 0;
    std::unique_ptr<uint64_t[]> buf_;
    std::size_t bufBytes_;
};

}  // namespace ov
