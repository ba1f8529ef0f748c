#include "platform/linux/Listing.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Flow.h"

namespace ov {

namespace {

constexpr const char* kHeader =
    "  Proto  Local Address          Foreign Address        State           PID";

// An address column: the text, blanks up to 22 characters, and one blank
// more, so that a long IPv6 endpoint still stands apart from the next column.
void AppendColumn(std::string& out, const std::string& text, std::size_t width) {
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += ' ';
}

}  // namespace

const char* ListingStateName(uint8_t state) {
    switch (state) {
        case 1:
            return "ESTABLISHED";
        case 2:
            return "SYN_SENT";
        case 3:
            return "SYN_RECEIVED";
        case 4:
            return "FIN_WAIT_1";
        case 5:
            return "FIN_WAIT_2";
        case 6:
            return "TIME_WAIT";
        case 7:
            return "CLOSED";
        case 8:
            return "CLOSE_WAIT";
        case 9:
            return "LAST_ACK";
        case 11:
            return "CLOSING";
        case 12:
            return "SYN_RECEIVED";  // a connection request not yet accepted
        default:
            return nullptr;  // 10 LISTEN, and anything unknown
    }
}

std::string FormatListing(const std::vector<TcpRow>& rows, const InodeHolders& holders) {
    std::string out = "\r\nActive Connections\r\n\r\n";
    out += kHeader;
    out += "\r\n";
    for (const TcpRow& r : rows) {
        const char* state = ListingStateName(r.state);
        if (!state) continue;
        // A socket no process holds (TIME_WAIT and the like) is never dealt
        // with; listing it would only let a flood of them crowd out the rest.
        if (r.inode == 0) continue;
        const auto it = holders.find(r.inode);
        if (it == holders.end()) continue;
        std::string ends = "  TCP    ";
        AppendColumn(ends, EndpointText(r.family, r.localAddr, r.localPort), 22);
        AppendColumn(ends, EndpointText(r.family, r.remoteAddr, r.remotePort), 22);
        AppendColumn(ends, state, 15);
        for (const int pid : it->second) {
            if (pid <= 0) continue;
            out += ends;
            out += std::to_string(pid);
            out += "\r\n";
        }
    }
    return out;
}

InodeHolders SocketOwners(const std::vector<TcpRow>& rows, const std::string& procDir) {
    std::vector<uint32_t> wanted;
    wanted.reserve(rows.size());
    for (const TcpRow& r : rows) {
        if (r.inode != 0) wanted.push_back(r.inode);
    }
    InodeHolders holders;
    // Pids come in ascending order; a process holding one socket through
    // several descriptors is listed once.
    ForEachSocketHolder(wanted, procDir, [&](uint32_t inode, int pid) {
        std::vector<int>& pids = holders[inode];
        if (pids.empty() || pids.back() != pid) pids.push_back(pid);
        return true;
    });
    return holders;
}

}  // namespace ov
