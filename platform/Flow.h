// One flow seen from this machine: the record the gate carries from the
// packet to its verdict, the kernel's socket tables are searched with, and a
// connection holds. Its addresses are written as text by the functions below
// only, wherever a flow or a connection is shown.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace ov {

struct Flow {
    uint8_t family = 0;    // AF_INET, AF_INET6
    uint8_t protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP, or any other transport
    bool inbound = false;  // a remote end reaching a local listening or bound socket
    // Network-order bytes (IPv4: the first four); ports in host order. For
    // an echo the local port is its identifier; a transport without ports
    // leaves them 0.
    std::array<uint8_t, 16> localAddress{};
    std::array<uint8_t, 16> remoteAddress{};
    uint16_t localPort = 0;
    uint16_t remotePort = 0;

    bool operator==(const Flow&) const = default;
};

// True for an IPv6 address that carries an IPv4 one (::ffff:a.b.c.d).
inline bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

// An address as the listing, the windows and the logs show it: IPv4 dotted
// (an IPv4-mapped IPv6 address too), IPv6 in its short form without brackets.
inline std::string AddressText(uint8_t family, const std::array<uint8_t, 16>& bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET6 && IsV4Mapped(bytes)) {
        ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    } else if (family == AF_INET6) {
        ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    } else {
        ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    }
    return text;
}

// An address with its port: "a.b.c.d:port", or "[v6 address]:port" (an
// IPv4-mapped address as plain IPv4).
inline std::string EndpointText(uint8_t family, const std::array<uint8_t, 16>& bytes,
                                uint16_t port) {
    const bool brackets = family == AF_INET6 && !IsV4Mapped(bytes);
    std::string out = AddressText(family, bytes);
    if (brackets) out = "[" + out + "]";
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace ov
