// One connection as the service meets it, at the gate or in the monitor's
// listing: its flow (both ends as bytes, transport, direction), the socket,
// every process that holds it, and the program whose rule judges it. It is
// turned into the texts the windows and the log lines show (EntryOf) only
// where a line is written or a message is sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/Flow.h"

namespace ov {

// A process holding the socket.
struct ConnectionHolder {
    int32_t pid = 0;
    uint64_t startTime = 0;  // of pid (field 22 of /proc/PID/stat)
    std::string program;     // the program's key: its file, as the rules name it
    bool operator==(const ConnectionHolder&) const = default;
};

struct Connection {
    Flow flow;
    uint64_t cookie = 0;  // the kernel's identity of the socket, never reused
    uint32_t uid = 0;     // the socket's owner: the user whose question decides it
    std::vector<ConnectionHolder> holders;  // ascending by pid
    std::size_t decider = 0;                // the holder whose program's rule judges it

    // The program whose rule judges the connection; empty without holders.
    const std::string& Program() const;
    bool operator==(const Connection&) const = default;
};

// True for the transports whose flows have ports (TCP, UDP, UDP-Lite, SCTP).
bool HasPorts(uint8_t protocol);
// A short name of a transport for the user: "ICMP", "UDP-Lite", ... or
// "IP/47" for one without a name here.
std::string TransportName(uint8_t family, uint8_t protocol);
// The connection as the windows and the log lines name it, with the process
// of holder `who` (none past the last holder). A transport without ports (an
// echo, a raw socket's protocol) is named where the remote port would stand.
ConnectionEntry EntryOf(const Connection& c, std::size_t who);
// ... with the process of the holder whose rule judges it.
inline ConnectionEntry EntryOf(const Connection& c) { return EntryOf(c, c.decider); }

// The connection an entry names by its texts (a row of the listing, or what
// a window sends back), the inverse of EntryOf: numeric ends of one family
// (an IPv4-mapped IPv6 address is IPv4), the entry's process as the only
// holder. A numeric remote port is TCP's, the listing's transport; a
// transport's name in its place (as EntryOf writes it) is that transport,
// without ports. Nothing for ends that name no address and port.
std::optional<Connection> ConnectionOf(const ConnectionEntry& e);

// The ALREADY key of a connection, the same text whether the gate or the
// monitor's listing met it.
inline std::string AlreadyKey(const Connection& c) { return AlreadyKey(EntryOf(c)); }

}  // namespace ov
