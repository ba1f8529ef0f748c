// Listing text for tests and benchmarks, made by the listing tool's own
// formatter: what the monitor reads in a test is what the tool prints, and a
// change of the layout reaches the tests with it.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/Listing.h"

namespace ov::test {

// One connection of the listing and the process holding it. Addresses are
// IPv4 or IPv6 text; `state` is the kernel's TCP state.
struct ListedConnection {
    std::string local;
    uint16_t localPort = 0;
    std::string remote;
    uint16_t remotePort = 0;
    int pid = 0;
    uint8_t state = 1;  // ESTABLISHED
};

inline void ListedAddress(const std::string& text, uint8_t& family, std::array<uint8_t, 16>& out) {
    out = {};
    if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
        family = AF_INET;
    } else if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) {
        family = AF_INET6;
    } else {
        throw std::invalid_argument("not an address: " + text);
    }
}

// The whole listing, header included, one line per connection in order.
inline std::string ListingOf(const std::vector<ListedConnection>& conns) {
    std::vector<TcpRow> rows;
    InodeHolders holders;
    for (const ListedConnection& c : conns) {
        TcpRow& r = rows.emplace_back();
        ListedAddress(c.local, r.family, r.localAddr);
        ListedAddress(c.remote, r.family, r.remoteAddr);
        r.localPort = c.localPort;
        r.remotePort = c.remotePort;
        r.state = c.state;
        r.inode = static_cast<uint32_t>(rows.size());
        holders[r.inode].push_back(c.pid);
    }
    return FormatListing(rows, holders);
}

// The lines of the connections alone, without the listing's header.
inline std::string ListingLines(const std::vector<ListedConnection>& conns) {
    return ListingOf(conns).substr(ListingOf({}).size());
}

}  // namespace ov::test
