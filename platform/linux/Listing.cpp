#include "platform/linux/Listing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

bool IsV4Mapped(const std::array<uint8_t, 16>& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) return false;
    }
    return a[10] == 0xff && a[11] == 0xff;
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

std::string FormatEndpoint(uint8_t family, const std::array<uint8_t, 16>& addr, uint16_t port) {
    char text[INET6_ADDRSTRLEN] = {};
    std::string out;
    if (family == AF_INET6 && IsV4Mapped(addr)) {
        ::inet_ntop(AF_INET, addr.data() + 12, text, sizeof text);
        out = text;
    } else if (family == AF_INET6) {
        ::inet_ntop(AF_INET6, addr.data(), text, sizeof text);
        out = std::string("[") + text + "]";
    } else {
        ::inet_ntop(AF_INET, addr.data(), text, sizeof text);
        out = text;
    }
    out += ':';
    out += std::to_string(port);
    return out;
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
        AppendColumn(ends, FormatEndpoint(r.family, r.localAddr, r.localPort), 22);
        AppendColumn(ends, FormatEndpoint(r.family, r.remoteAddr, r.remotePort), 22);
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

std::vector<int> NumericEntries(const std::string& dir) {
    std::vector<int> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Only positive decimal names ("1234").
        long value = 0;
        const char* p = e->d_name;
        for (; *p >= '0' && *p <= '9' && value <= INT32_MAX; ++p) value = value * 10 + (*p - '0');
        if (p != e->d_name && *p == 0 && value > 0 && value <= INT32_MAX) {
            out.push_back(static_cast<int>(value));
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

void ForEachSocketHolder(const std::vector<uint32_t>& inodes, const std::string& procDir,
                         const std::function<bool(uint32_t, int)>& visit) {
    std::vector<uint32_t> wanted = inodes;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) return;
    static constexpr char kPrefix[] = "socket:[";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    for (int pid : NumericEntries(procDir)) {
        const std::string fdDir = procDir + "/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fdDir.c_str());
        if (!dir) continue;
        bool more = true;
        while (more) {
            dirent* e = ::readdir(dir);
            if (!e) break;
            if (e->d_name[0] == '.') continue;
            char link[64];
            ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link - 1);
            if (n <= static_cast<ssize_t>(kPrefixLen) || link[n - 1] != ']') continue;
            link[n] = 0;
            if (std::memcmp(link, kPrefix, kPrefixLen) != 0) continue;
            char* end = nullptr;
            unsigned long inode = std::strtoul(link + kPrefixLen, &end, 10);
            if (end != link + n - 1 || inode > UINT32_MAX) continue;
            const auto ino = static_cast<uint32_t>(inode);
            if (std::binary_search(wanted.begin(), wanted.end(), ino)) more = visit(ino, pid);
        }
        ::closedir(dir);
        if (!more) return;
    }
}

namespace {

// The target of a link, empty when it cannot be read.
std::string LinkText(const std::string& path) {
    char buf[128];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool SameMountNamespace(int pid, const std::string& procDir) {
    if (pid <= 0) return false;
    // The machine's mounts are those of its first process. The service itself
    // may run in a mount namespace of its own (a unit that makes the system
    // read-only for it gets one): its own would set every desktop program apart.
    std::string own = LinkText(procDir + "/1/ns/mnt");
    if (own.empty()) own = LinkText(procDir + "/self/ns/mnt");
    const std::string theirs = LinkText(procDir + "/" + std::to_string(pid) + "/ns/mnt");
    // A kernel without namespaces shows neither link: everything shares the one.
    if (own.empty()) return theirs.empty();
    return theirs == own;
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
