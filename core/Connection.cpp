#include "core/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ov {

namespace {

bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
}

}  // namespace

const std::string& Connection::Program() const {
    static const std::string none;
    return decider < holders.size() ? holders[decider].program : none;
}

bool HasPorts(uint8_t protocol) {
    return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_UDPLITE ||
           protocol == IPPROTO_SCTP;
}

std::string TransportName(uint8_t family, uint8_t protocol) {
    switch (protocol) {
        case IPPROTO_ICMP:
            return "ICMP";
        case IPPROTO_ICMPV6:
            return "ICMPv6";
        case IPPROTO_UDPLITE:
            return "UDP-Lite";
        case IPPROTO_SCTP:
            return "SCTP";
        case IPPROTO_TCP:
            return "TCP";
        case IPPROTO_UDP:
            return "UDP";
        default:
            break;
    }
    return std::string(family == AF_INET6 ? "IPv6/" : "IP/") + std::to_string(protocol);
}

std::string AddressText(uint8_t family, const std::array<uint8_t, 16>& bytes) {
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

ConnectionEntry EntryOf(const Connection& c, std::size_t who) {
    ConnectionEntry e;
    if (who < c.holders.size()) {
        const ConnectionHolder& h = c.holders[who];
        e.ExePath = h.program;
        e.ProcessId = h.pid;
        e.StartTime = h.startTime;
    }
    e.LocalAddress = AddressText(c.family, c.localAddress);
    e.LocalPort = std::to_string(c.localPort);
    e.RemoteAddress = AddressText(c.family, c.remoteAddress);
    e.RemotePort =
        HasPorts(c.protocol) ? std::to_string(c.remotePort) : TransportName(c.family, c.protocol);
    return e;
}

}  // namespace ov
