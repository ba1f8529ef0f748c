// Finds the socket a flow belongs to with one exact sock_diag request
// (NETLINK_SOCK_DIAG): TCP and UDP, IPv4 and IPv6. For a flow that has no
// connected socket of its own the kernel answers with the socket that would
// take it: the listening TCP socket, or the bound UDP socket, wildcard
// addresses included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/SocketOwners.h"
#include "platform/linux/SockDiag.h"

namespace ov {

// Reads the netlink messages of `buf` (one datagram from the kernel) and
// picks the answer to request `seq`: an inet_diag message or an error.
// The buffer is untrusted; every length is checked against it.
DiagAnswer ParseDiagAnswer(const uint8_t* buf, std::size_t len, uint32_t seq, SocketIdentity& out,
                           int* error = nullptr);

class SockLookup {
  public:
    SockLookup();
    ~SockLookup();
    SockLookup(const SockLookup&) = delete;
    SockLookup& operator=(const SockLookup&) = delete;

    // The socket of the flow seen from this machine: `local` is the address
    // and port of this machine's end. `proto` is IPPROTO_TCP or IPPROTO_UDP,
    // addresses network-order bytes (IPv4: the first four), ports in host
    // order. NotFound when the kernel has no such socket; Error when it
    // could not be asked (`*error` gets the errno).
    DiagAnswer Find(uint8_t family, uint8_t proto, const std::array<uint8_t, 16>& localAddr,
                    uint16_t localPort, const std::array<uint8_t, 16>& remoteAddr,
                    uint16_t remotePort, SocketIdentity& out, int* error = nullptr);

  private:
    SockDiagClient diag_;
};

}  // namespace ov
