#include "platform/linux/SocketEvents.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/SockDiag.h"

namespace ov {

namespace {
// Datagrams read in one Drain before the loop gets its turn again.
constexpr int kMaxReadsPerDrain = 4096;
}  // namespace

std::size_t CountDestroyNotices(const uint8_t* buf, std::size_t len) {
    std::size_t count = 0;
    WalkNetlink(buf, len, [&](const NlMessage& h) {
        inet_diag_msg m;
        if (h.type == SOCK_DIAG_BY_FAMILY && h.Read(m) &&
            (m.idiag_family == AF_INET || m.idiag_family == AF_INET6))
            ++count;
        return true;
    });
    return count;
}

void SocketEvents::Close() { diag_.Close(); }

bool SocketEvents::Open(std::string* error, int receiveBufferBytes) {
    // A bigger buffer loses fewer notices in a burst; a lost one still
    // counts as a change.
    return diag_.Listen({SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}, receiveBufferBytes,
                        error);
}

SocketEvents::Drained SocketEvents::Drain() {
    if (!diag_.isOpen()) return Drained::Failed;
    bool changed = false;
    for (int reads = 0; reads < kMaxReadsPerDrain; ++reads) {
        const ssize_t n = diag_.Receive(false);
        if (n < 0) {
            if (n == -EAGAIN) return changed ? Drained::Changed : Drained::Nothing;
            // The buffer overflowed, or a datagram did not fit: notices were
            // lost, the socket goes on.
            if (n == -ENOBUFS || n == -EMSGSIZE) {
                changed = true;
                continue;
            }
            return Drained::Failed;
        }
        if (CountDestroyNotices(diag_.data(), static_cast<std::size_t>(n)) > 0) changed = true;
    }
    // Still more waiting: the rest is read on the next round.
    return Drained::Changed;
}

}  // namespace ov
