/*
 * Brings addresses from texts, table rows and flows to one canonical form, so that plain equality
 * can compare them. Texts go through ParseAddress and ParsePort, rows and flows through Canonical,
 * and RowMatches compares the results. The longer RowMatches converts just the row's side, so its
 * caller must pass addresses already in canonical form, as ParseAddress returns them.
 */
#include "core/Address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

namespace ov {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Brings an address of either family to one form: IPv4 and IPv4-mapped IPv6
// become four bytes with AF_INET, everything else stays IPv6.
ParsedAddress Canonical(uint8_t family, const std::array<uint8_t, 16>& bytes) {
    ParsedAddress a;
    if (family == AF_INET6 &&
        std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
        a.family = AF_INET;
        std::copy(bytes.begin() + 12, bytes.end(), a.bytes.begin());
        return a;
    }
    a.family = family;
    if (family == AF_INET) {
        std::copy(bytes.begin(), bytes.begin() + 4, a.bytes.begin());
    } else {
        a.bytes = bytes;
    }
    return a;
}

bool SameAddress(const ParsedAddress& a, const ParsedAddress& b) {
    return a.family == b.family && a.bytes == b.bytes;
}

}  // namespace

std::optional<ParsedAddress> ParseAddress(const std::string& text) {
    std::string s = text;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    // inet_pton takes no zone, so "fe80::1%eth0" is cut to "fe80::1"; the interface plays no part
    // in a match.
    if (auto zone = s.find('%'); zone != std::string::npos) s.resize(zone);
    if (s.empty()) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) return Canonical(AF_INET, bytes);
    if (inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return Canonical(AF_INET6, bytes);
    return std::nullopt;
}

std::optional<uint16_t> ParsePort(const std::string& text) {
    // Five digits keep value at 99999 or less, so the sum cannot overflow before the range check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool RowMatches(const TcpRow& row, const ParsedAddress& local, uint16_t localPort,
                const ParsedAddress& remote, uint16_t remotePort) {
    if (row.state == TcpRow::kListen) return false;
    if (row.localPort != localPort || row.remotePort != remotePort) return false;
    return SameAddress(Canonical(row.family, row.localAddr), local) &&
           SameAddress(Canonical(row.family, row.remoteAddr), remote);
}

bool RowMatches(const TcpRow& row, const Flow& flow) {
    return RowMatches(row, Canonical(flow.family, flow.localAddress), flow.localPort,
                      Canonical(flow.family, flow.remoteAddress), flow.remotePort);
}

}  // namespace ov
