// Cutting one TCP connection of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Types.h"
#include "platform/Platform.h"

namespace ov {

class Logs;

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

class Blocker {
  public:
    Blocker(Platform& os, Logs& logs);

    // Cuts the socket whose local and remote address and port equal the
    // entry's, found in a fresh read of the TCP table. The traffic line is
    // written after the attempt: "Blocked" when the connection was cut or is
    // already gone, "Failed" when the kernel refused the cut.
    CutResult BlockConnection(const ConnectionEntry& e);

    // The traffic-log text of a cut (ExePath first, possibly empty).
    static std::string BlockedText(const ConnectionEntry& e, bool cut);

  private:
    Platform& os_;
    Logs& logs_;
    std::vector<TcpRow> rows_;  // reused between calls
};

}  // namespace ov
