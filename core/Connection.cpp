/*
 * Converts a connection between its byte form and the texts of a ConnectionEntry. EntryOf writes
 * the texts, and ConnectionOf reads them back with the parsers of core/Address.h and
 * TransportNamed. The remote port text also carries the transport: a number for protocols with
 * ports, a name for the others. The way back is therefore lossy: a UDP flow returns as TCP, and
 * cookie and uid return as zero.
 */
#include "core/Connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/Address.h"

namespace ov {

const std::string& Connection::Program() const {
    // The result is a reference, so the empty case needs a string that outlives the call.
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
    // Protocol 47 becomes "IP/47" on IPv4 and "IPv6/47" on IPv6.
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

namespace {

// The transport named where a remote port would stand, one without ports.
std::optional<uint8_t> TransportNamed(uint8_t family, const std::string& name) {
    // These two names carry no number, so they are matched whole before the prefix form is tried.
    for (const uint8_t known : {uint8_t{IPPROTO_ICMP}, uint8_t{IPPROTO_ICMPV6}}) {
        if (name == TransportName(family, known)) return known;
    }
    const std::string prefix = family == AF_INET6 ? "IPv6/" : "IP/";
    if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::optional<uint16_t> number = ParsePort(name.substr(prefix.size()));
    // The range check must precede the cast, which would turn 303 into 47. "IP/1" gets past this
    // line but fails the next comparison, because TransportName writes 1 as "ICMP".
    if (!number || *number > 255 || HasPorts(static_cast<uint8_t>(*number))) return std::nullopt;
    // Only the text TransportName writes for it names it: no leading zeros.
    if (TransportName(family, static_cast<uint8_t>(*number)) != name) return std::nullopt;
    return static_cast<uint8_t>(*number);
}

}  // namespace

std::optional<Connection> ConnectionOf(const ConnectionEntry& e) {
    const std::optional<ParsedAddress> local = ParseAddress(e.LocalAddress);
    const std::optional<ParsedAddress> remote = ParseAddress(e.RemoteAddress);
    const std::optional<uint16_t> localPort = ParsePort(e.LocalPort);
    if (!local || !remote || !localPort || local->family != remote->family) return std::nullopt;
    Connection c;
    Flow& f = c.flow;
    f.family = local->family;
    f.localAddress = local->bytes;
    f.remoteAddress = remote->bytes;
    f.localPort = *localPort;
    if (const std::optional<uint16_t> remotePort = ParsePort(e.RemotePort)) {
        f.protocol = IPPROTO_TCP;
        f.remotePort = *remotePort;
    } else if (const std::optional<uint8_t> protocol = TransportNamed(f.family, e.RemotePort)) {
        f.protocol = *protocol;
    } else {
        return std::nullopt;
    }
    // The single holder lands at index 0, where the default decider points. Without a positive pid
    // the list stays empty and Program() returns the empty string, even if the entry has a path.
    if (e.ProcessId > 0) c.holders.push_back({e.ProcessId, e.StartTime, e.ExePath});
    return c;
}

}  // namespace ov
