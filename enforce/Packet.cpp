#include "enforce/Packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace ov {

namespace {

// IPv6 extension headers are chained; a real packet carries a handful. The
// bound stops a crafted chain long before the copy range would.
constexpr int kMaxExtensionHeaders = 8;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Reads the transport header at `off`; the packet's own length is `size`.
// TCP, UDP, UDP-Lite and SCTP name their ports in the first four bytes; an
// ICMP or ICMPv6 echo names its identifier, which a ping socket holds as
// its local port. Any other transport is left as it is (hasPorts false).
PacketError ParseTransport(const uint8_t* data, std::size_t size, std::size_t off,
                           PacketInfo& out) {
    const uint8_t proto = out.key.proto;
    std::size_t need = 0;
    switch (proto) {
        case IPPROTO_TCP:
            need = 20;
            break;
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_ICMP:
        case IPPROTO_ICMPV6:
            need = 8;
            break;
        case IPPROTO_SCTP:
            need = 12;
            break;
        default:
            return PacketError::None;
    }
    if (off > size || size - off < need) return PacketError::Truncated;
    const uint8_t* t = data + off;
    out.transportOffset = off;
    if (proto == IPPROTO_ICMP || proto == IPPROTO_ICMPV6) {
        out.icmpType = t[0];
        const bool request = proto == IPPROTO_ICMP ? t[0] == 8 : t[0] == 128;
        const bool reply = proto == IPPROTO_ICMP ? t[0] == 0 : t[0] == 129;
        if (!request && !reply) return PacketError::None;
        // The sender's end holds the identifier: the request's source, the
        // reply's destination.
        (request ? out.key.srcPort : out.key.dstPort) = Be16(t + 4);
        out.hasPorts = true;
        return PacketError::None;
    }
    out.key.srcPort = Be16(t);
    out.key.dstPort = Be16(t + 2);
    if (proto == IPPROTO_TCP) {
        const std::size_t dataOffset = static_cast<std::size_t>(t[12] >> 4) * 4;
        if (dataOffset < 20) return PacketError::BadHeader;
        out.tcpFlags = t[13];
    }
    out.hasPorts = true;
    return PacketError::None;
}

PacketError ParseV4(const uint8_t* data, std::size_t size, PacketInfo& out) {
    if (size < 20) return PacketError::Truncated;
    const std::size_t ihl = static_cast<std::size_t>(data[0] & 0x0f) * 4;
    if (ihl < 20) return PacketError::BadHeader;
    if (size < ihl) return PacketError::Truncated;
    const std::size_t total = Be16(data + 2);
    if (total < ihl) return PacketError::BadHeader;
    // The queue may hand over fewer bytes than the packet has, never more
    // that belong to it: bytes past the stated length are not the packet's.
    if (size > total) size = total;
    out.key.family = AF_INET;
    out.key.proto = data[9];
    std::memcpy(out.key.src.data(), data + 12, 4);
    std::memcpy(out.key.dst.data(), data + 16, 4);
    const uint16_t fragOffset = Be16(data + 6) & 0x1fff;
    if (fragOffset != 0) {
        out.laterFragment = true;
        return PacketError::None;
    }
    return ParseTransport(data, size, ihl, out);
}

PacketError ParseV6(const uint8_t* data, std::size_t size, PacketInfo& out) {
    if (size < 40) return PacketError::Truncated;
    const std::size_t total = 40 + static_cast<std::size_t>(Be16(data + 4));
    if (size > total) size = total;
    out.key.family = AF_INET6;
    std::memcpy(out.key.src.data(), data + 8, 16);
    std::memcpy(out.key.dst.data(), data + 24, 16);
    uint8_t next = data[6];
    std::size_t off = 40;
    for (int count = 0;; ++count) {
        switch (next) {
            case 0:      // hop-by-hop options
            case 43:     // routing
            case 60:     // destination options
            case 135:    // mobility
            case 139:    // host identity
            case 140: {  // shim6
                if (count >= kMaxExtensionHeaders) return PacketError::TooManyHeaders;
                if (off > size || size - off < 8) return PacketError::Truncated;
                const std::size_t len = (static_cast<std::size_t>(data[off + 1]) + 1) * 8;
                next = data[off];
                if (size - off < len) return PacketError::Truncated;
                off += len;
                continue;
            }
            case 51: {  // authentication header: its length counts 4-byte words, less two
                if (count >= kMaxExtensionHeaders) return PacketError::TooManyHeaders;
                if (off > size || size - off < 8) return PacketError::Truncated;
                const std::size_t len = (static_cast<std::size_t>(data[off + 1]) + 2) * 4;
                next = data[off];
                if (size - off < len) return PacketError::Truncated;
                off += len;
                continue;
            }
            case 44: {  // fragment
                if (count >= kMaxExtensionHeaders) return PacketError::TooManyHeaders;
                if (off > size || size - off < 8) return PacketError::Truncated;
                const uint16_t fragOffset = Be16(data + off + 2) & 0xfff8;
                next = data[off];
                off += 8;
                if (fragOffset != 0) {
                    out.key.proto = next;
                    out.laterFragment = true;
                    return PacketError::None;
                }
                continue;
            }
            default:  // a transport, ESP, or "no next header": the chain ends
                out.key.proto = next;
                return ParseTransport(data, size, off, out);
        }
    }
}

}  // namespace

PacketError ParsePacket(const uint8_t* data, std::size_t size, PacketInfo& out) {
    out = PacketInfo{};
    if (data == nullptr || size < 1) return PacketError::Truncated;
    switch (data[0] >> 4) {
        case 4:
            return ParseV4(data, size, out);
        case 6:
            return ParseV6(data, size, out);
        default:
            return PacketError::BadVersion;
    }
}

}  // namespace ov
