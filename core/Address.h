// Endpoint texts of the listing in the kernel's form, and matching them
// against rows of the TCP table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Flow.h"
#include "platform/Platform.h"

namespace ov {

// An address text of the listing turned into the kernel's form: "127.0.0.1",
// "::1", "[::1]", "::ffff:1.2.3.4". IPv4 (and IPv4-mapped IPv6) addresses are
// kept as four bytes with family AF_INET.
struct ParsedAddress {
    uint8_t family = 0;
    std::array<uint8_t, 16> bytes{};
};
std::optional<ParsedAddress> ParseAddress(const std::string& text);
// A decimal port text, 0..65535; nullopt for anything else (service names).
std::optional<uint16_t> ParsePort(const std::string& text);
// True when the row is the connection with these endpoints. Listening rows never are.
bool RowMatches(const TcpRow& row, const ParsedAddress& local, uint16_t localPort,
                const ParsedAddress& remote, uint16_t remotePort);
// ... with the ends of `flow` (an IPv4-mapped address matches its IPv4 row).
bool RowMatches(const TcpRow& row, const Flow& flow);

}  // namespace ov
