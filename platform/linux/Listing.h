// The connection listing printed by the listing tool: the machine's TCP
// connections (no listening sockets) with their owning process ids, one line
// for each process holding a connection, every line ended by CR LF.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/ProcDescriptors.h"

namespace ov {

// The listing's name of a kernel TCP state ("ESTABLISHED", "SYN_SENT", ...);
// nullptr for states that are not listed (LISTEN and unknown states).
const char* ListingStateName(uint8_t state);

// The whole listing (each end as EndpointText writes it): a blank line, "Active Connections", a
// blank line, the column header, then for each connection one line per process holding it (a socket
// shared after a fork is held by each process that has it). The holders of a row are looked up by
// its socket inode; a row without one is left out.
using InodeHolders = std::map<uint32_t, std::vector<int>>;
std::string FormatListing(const std::vector<TcpRow>& rows, const InodeHolders& holders);

// The holders of each socket inode of `rows`: every pid whose fd folder
// (`procDir`/PID/fd) holds a link "socket:[inode]", in ascending order, each
// once. Inodes without a holder are absent.
InodeHolders SocketOwners(const std::vector<TcpRow>& rows, const std::string& procDir = "/proc");

}  // namespace ov
