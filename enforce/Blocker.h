// Cutting one TCP connection of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Address.h"
#include "core/Types.h"
#include "platform/Platform.h"

namespace ov {

class Logs;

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
