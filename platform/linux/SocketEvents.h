// The kernel's notices of TCP sockets that are gone: a sock_diag netlink
// socket (NETLINK_SOCK_DIAG) subscribed to the destroy groups of IPv4 and
// IPv6 TCP. Each notice means that a row left the machine's TCP table; the
// service only needs to know that its list is out of date, so the notices
// are read and dropped. When the socket's buffer overflowed, notices were
// lost, which counts as a change too.
//
// Only the kernel may send here: the socket is connected to the kernel's
// address, and a message from anybody else is dropped unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/linux/SockDiag.h"

namespace ov {

// The number of well-formed destroy notices in `buf` (one datagram from the
// kernel): messages of type SOCK_DIAG_BY_FAMILY carrying an inet_diag
// message of an IPv4 or IPv6 socket. The buffer is untrusted; every length
// is checked against it, and reading stops at the first malformed header.
std::size_t CountDestroyNotices(const uint8_t* buf, std::size_t len);

class SocketEvents {
  public:
    enum class Drained {
        Nothing,  // no notice waited
        Changed,  // at least one socket is gone, or notices were lost
        Failed,   // the socket failed for good (or was never opened)
    };

    SocketEvents() = default;
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    // Opens the socket and joins both groups. False with a reason when the
    // kernel refuses (no sock_diag, or no CAP_NET_ADMIN where it is needed).
    bool Open(std::string* error, int receiveBufferBytes = 1 << 20);
    void Close();
    bool isOpen() const { return diag_.isOpen(); }
    // Readable when notices wait; for poll().
    int fd() const { return diag_.fd(); }

    // Reads every notice waiting, without blocking, and drops them. A flood
    // is read in bounded rounds: past the bound it reports Changed and the
    // descriptor stays readable for the next round.
    Drained Drain();

  private:
    SockDiagClient diag_;
};

}  // namespace ov
