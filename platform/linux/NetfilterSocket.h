// A netlink socket of the netfilter family, bound, with a receive buffer
// large enough to ride out bursts: what both the queue and the log group
// read from.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace ov {

// nullptr with a reason in `error` when the socket cannot be had; the
// forced buffer size needs CAP_NET_ADMIN, without which the plain one is
// asked for.
inline mnl_socket* OpenNetfilterSocket(int receiveBufferBytes, uint32_t& portId,
                                       std::string* error) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!nl) {
        if (error) *error = std::string("netlink socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        if (error) *error = std::string("netlink bind: ") + std::strerror(errno);
        mnl_socket_close(nl);
        return nullptr;
    }
    portId = mnl_socket_get_portid(nl);
    const int fd = mnl_socket_get_fd(nl);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes,
                     sizeof receiveBufferBytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    return nl;
}

}  // namespace ov
