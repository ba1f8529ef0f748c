#include "core/Connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace ov {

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

ConnectionEntry EntryOf(const Connection& c, std::size_t who) {
    ConnectionEntry e;
    if (who < c.holders.size()) {
        const ConnectionHolder& h = c.holders[who];
        e.ExePath = h.program;
        e.ProcessId = h.pid;
        e.StartTime = h.startTime;
    }
    const Flow& f = c.flow;
    e.LocalAddress = AddressText(f.family, f.localAddress);
    e.LocalPort = std::to_string(f.localPort);
    e.RemoteAddress = AddressText(f.family, f.remoteAddress);
    e.RemotePort =
        HasPorts(f.protocol) ? std::to_string(f.remotePort) : TransportName(f.family, f.protocol);
    return e;
}

}  // namespace ov
