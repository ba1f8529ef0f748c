/*
 * Finds the inodes of the local sockets that a flow may belong to, by reading the kernel's text
 * tables under procDir/net. FindProcSockets picks the tables by protocol and address family,
 * ReadTable loads each one whole, and the two Match functions split its rows into fields and
 * compare them with the flow. They work on text alone and skip rows they cannot parse. Several
 * sockets can match one flow, so the result is a list; failures to read go to `error` apart from
 * it.
 */
#include "platform/linux/ProcSockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace ov {

namespace {

// Bounds the memory one table may take. The size is checked after each append, so the text can
// pass it by at most one read buffer.
constexpr std::size_t kMaxTable = 16 * 1024 * 1024;

// Eight digits fill 32 bits exactly, so the value cannot overflow. from_chars stops at the first
// character that is no digit; the pointer check then refuses the whole text.
bool ParseHex(std::string_view s, uint32_t& out) {
    if (s.empty() || s.size() > 8) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Ten digits can still be too many for 32 bits: 4294967296 passes the length check and is refused
// by from_chars.
bool ParseDec(std::string_view s, uint32_t& out) {
    if (s.empty() || s.size() > 10) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:0001" (IPv4) or 32 hex digits ":" port (IPv6): the kernel
// prints each 32-bit word of the address as this machine holds it in
// memory, so the words go back into memory the same way.
bool ParseEnd(std::string_view s, uint8_t family, std::array<uint8_t, 16>& addr, uint16_t& port) {
    const auto colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hex = s.substr(0, colon);
    const std::size_t words = family == AF_INET6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    addr = {};
    for (std::size_t w = 0; w < words; ++w) {
        uint32_t v = 0;
        if (!ParseHex(hex.substr(w * 8, 8), v)) return false;
        std::memcpy(addr.data() + w * 4, &v, 4);
    }
    // The port is printed as a plain number, not as memory, so it needs no byte swap: "0035" is
    // port 53.
    uint32_t p = 0;
    if (!ParseHex(s.substr(colon + 1), p) || p > 0xffff) return false;
    port = static_cast<uint16_t>(p);
    return true;
}

// An IPv4 address takes the first 4 of the 16 bytes; here and in SameAddress the rest is not
// looked at.
bool IsZero(const std::array<uint8_t, 16>& a, uint8_t family) {
    const std::size_t n = family == AF_INET6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != 0) return false;
    return true;
}

bool SameAddress(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                 uint8_t family) {
    return std::memcmp(a.data(), b.data(), family == AF_INET6 ? 16 : 4) == 0;
}

// Runs of blanks count as one separator, so columns padded for alignment give no empty fields. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

template <class F>
void ForEachLine(std::string_view text, F f) {
    bool first = true;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (first) {  // the heading
            first = false;
            continue;
        }
        f(line);
    }
}

// The table's text; empty when there is none. A table the kernel does not
// have (its module is not loaded) is no failure; any other is, in `*error`.
std::string ReadTable(const std::string& path, int* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The first errno is kept, so a later table's failure does not replace it.
        if (errno != ENOENT && errno != ENOTDIR && error && *error == 0) *error = errno;
        return {};
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error && *error == 0) *error = errno;
            break;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxTable) break;
    }
    ::close(fd);
    return text;
}

// Keeps `out` free of zeros and duplicates while leaving the order in which inodes were found.
void Append(std::vector<uint32_t>& out, const std::vector<uint32_t>& more) {
    for (uint32_t i : more)
        if (i != 0 && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
}

}  // namespace

std::vector<uint32_t> MatchInetTable(std::string_view table, uint8_t family,
                                     const std::array<uint8_t, 16>& localAddr, uint16_t port,
                                     const std::array<uint8_t, 16>& remoteAddr, uint16_t remotePort,
                                     bool checkRemotePort) {
    std::vector<uint32_t> out;
    ForEachLine(table, [&](std::string_view line) {
        const auto f = Fields(line);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (f.size() < 10) return;
        std::array<uint8_t, 16> la{}, ra{};
        uint16_t lp = 0, rp = 0;
        uint32_t inode = 0;
        if (!ParseEnd(f[1], family, la, lp) || !ParseEnd(f[2], family, ra, rp) ||
            !ParseDec(f[9], inode) || inode == 0)
            return;
        // The local port has no such wildcard: it must be equal. Callers also pass an echo
        // identifier or a protocol number here, since those tables keep them in the port column.
        if (lp != port) return;
        if (!IsZero(la, family) && !SameAddress(la, localAddr, family)) return;
        if (!IsZero(ra, family) && !SameAddress(ra, remoteAddr, family)) return;
        if (checkRemotePort && rp != 0 && rp != remotePort) return;
        out.push_back(inode);
    });
    return out;
}

// Endpoint rows give port and inode in decimal, unlike the hex ports of the other tables. Only the
// port is compared: the bound addresses follow in later columns and are not read, so endpoints on
// different addresses with one port all match.
std::vector<uint32_t> MatchSctpEndpoints(std::string_view table, uint16_t port) {
    std::vector<uint32_t> out;
    ForEachLine(table, [&](std::string_view line) {
        const auto f = Fields(line);
        if (f.size() < 8) return;
        uint32_t lport = 0, inode = 0;
        if (!ParseDec(f[5], lport) || !ParseDec(f[7], inode) || inode == 0) return;
        if (lport == port) out.push_back(inode);
    });
    return out;
}

std::vector<uint32_t> FindProcSockets(const std::string& procDir, const Flow& q, bool isEcho,
                                      int* error) {
    // Must come before the first read, because ReadTable writes an errno only while this is 0.
    if (error) *error = 0;
    const bool v6 = q.family == AF_INET6;
    const std::string net = procDir + "/net/";
    std::vector<uint32_t> out;
    auto table = [&](const char* v4name, const char* v6name) {
        return ReadTable(net + (v6 ? v6name : v4name), error);
    };
    switch (q.protocol) {
        case IPPROTO_UDPLITE:
            Append(out, MatchInetTable(table("udplite", "udplite6"), q.family, q.localAddress,
                                       q.localPort, q.remoteAddress, q.remotePort, true));
            return out;
        case IPPROTO_SCTP:
            // One table lists the endpoints of both families, so there is no IPv6 name to choose.
            Append(out, MatchSctpEndpoints(ReadTable(net + "sctp/eps", error), q.localPort));
            return out;
        default:
            break;
    }
    if (isEcho) {
        // A ping socket holds the identifier as its port.
        Append(out, MatchInetTable(table("icmp", "icmp6"), q.family, q.localAddress, q.localPort,
                                   q.remoteAddress, 0, false));
        // Raw sockets are tried only when no ping socket fits the echo.
        if (!out.empty()) return out;
    }
    // Raw sockets name the protocol they were opened for as their port.
    Append(out, MatchInetTable(table("raw", "raw6"), q.family, q.localAddress, q.protocol,
                               q.remoteAddress, 0, false));
    // An ICMP flow (protocol 1) thus matches raw rows whose local port column is 0001. An empty
    // list with `*error` at 0 means that no row matched or that the kernel has no such table.
    return out;
}

}  // namespace ov
