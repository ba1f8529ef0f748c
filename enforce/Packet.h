// The headers of a packet handed over by the kernel's queue: IPv4 or IPv6,
// then the transport (TCP, UDP, UDP-Lite, SCTP, ICMP and ICMPv6 read). The bytes come from the
// network and are hostile: every read is bounds-checked, the walk over IPv6 extension headers is
// bounded, and whatever cannot be read is reported as such, never guessed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ov {

// The five fields that name a flow, as they stand in the packet (source and
// destination, not local and remote). Addresses are network-order bytes;
// IPv4 uses the first four. Ports are in host order.
struct FlowKey {
    uint8_t family = 0;  // AF_INET or AF_INET6
    uint8_t proto = 0;   // IPPROTO_TCP, IPPROTO_UDP, or another transport
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;

    bool operator==(const FlowKey&) const = default;
    auto operator<=>(const FlowKey&) const = default;
};

struct PacketInfo {
    FlowKey key;
    // The ports were read: TCP, UDP, UDP-Lite or SCTP, and the first (or
    // only) fragment with a whole transport header; for an ICMP or ICMPv6
    // echo, the identifier stands as the port of the end that sent the
    // request (srcPort of a request, dstPort of a reply), the other port 0.
    bool hasPorts = false;
    uint8_t icmpType = 0;  // ICMP and ICMPv6
    // A later fragment of an IPv4 or IPv6 datagram: no transport header.
    bool laterFragment = false;
    uint8_t tcpFlags = 0;             // TCP only: FIN 0x01, SYN 0x02, RST 0x04, ACK 0x10
    std::size_t transportOffset = 0;  // where the transport header starts (hasPorts)

    static constexpr uint8_t kSyn = 0x02;
    static constexpr uint8_t kAck = 0x10;
};

// Why a packet could not be read.
enum class PacketError {
    None,
    Truncated,      // shorter than its headers say
    BadVersion,     // neither IPv4 nor IPv6
    BadHeader,      // an impossible length field
    TooManyHeaders  // more IPv6 extension headers than any real packet carries
};

// Reads the network and transport headers of `data`. A packet of another
// transport, an ICMP message other than an echo, or a later fragment is
// still read (hasPorts stays false); only malformed input gives an error.
PacketError ParsePacket(const uint8_t* data, std::size_t size, PacketInfo& out);

}  // namespace ov
