// The sockets of transports that sock_diag does not look up one by one here:
// ping sockets (ICMP and ICMPv6 echo), raw sockets, UDP-Lite and SCTP, found
// in the kernel's tables under /proc/net by the flow's local end.
//
// A ping socket's local port is the echo identifier it sends with; a raw
// socket's is the protocol number it was opened for. The tables are text
// written by the kernel but read here as untrusted input: every field is
// checked, a line that does not parse is passed over.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SocketOwners.h"

namespace ov {

// The inodes of the sockets in an inet table's text (the layout of
// /proc/net/udp: "sl local_address rem_address st ... uid timeout inode")
// whose local port is `port` and whose addresses admit the flow: a bound
// address must be the flow's local one, a connected remote end must be the
// flow's remote one. `remote` is checked only when `checkRemote`.
std::vector<uint32_t> MatchInetTable(std::string_view table, uint8_t family,
                                     const std::array<uint8_t, 16>& localAddr, uint16_t port,
                                     const std::array<uint8_t, 16>& remoteAddr, uint16_t remotePort,
                                     bool checkRemotePort);

// The inodes of the SCTP endpoints in the text of /proc/net/sctp/eps
// ("ENDPT SOCK STY SST HBKT LPORT UID INODE LADDRS") bound to `port`.
std::vector<uint32_t> MatchSctpEndpoints(std::string_view table, uint16_t port);

// The candidates for the flow, read from procDir/net/...: for an echo the
// ping sockets holding its identifier, else the raw sockets opened for its
// protocol; for UDP-Lite and SCTP the sockets bound to its local port. An
// empty answer: nothing of this machine holds it (or the kernel has no such
// table). When a table could not be read for another reason, `*error` gets
// the errno.
std::vector<uint32_t> FindProcSockets(const std::string& procDir, const Flow& q, bool isEcho,
                                      int* error = nullptr);

}  // namespace ov
