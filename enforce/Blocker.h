// Cutting one TCP connection of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Address.h"
#include "core/Connection.h"
#include "core/Types.h"
#include "platform/Platform.h"

namespace ov {

class Logs;

class Blocker {
  public:
    Blocker(Platform& os, Logs& logs);

    // Cuts the socket whose local and remote address and port equal the
    // entry's, found in the TCP table (the last read when the socket is
    // still there under the same identity, a fresh read otherwise). The traffic line is
    // written after the attempt: "Blocked" when the connection was cut or is
    // already gone, "Failed" when the kernel refused the cut.
    CutResult BlockConnection(const ConnectionEntry& e);
    // ... a connection named by its bytes: nothing is parsed; the line names
    // it as EntryOf does. Only TCP connections are in the table; any other
    // has nothing to cut.
    CutResult BlockConnection(const Connection& c);

    // The traffic-log text of a cut (ExePath first, possibly empty).
    static std::string BlockedText(const ConnectionEntry& e, bool cut);

  private:
    // Cuts every row of rows_ with the flow's ends; `matched` tells whether any had them.
    CutResult CutMatching(const Flow& flow, bool& matched);
    // Cuts the TCP socket of `flow`, from the last read or a fresh one.
    CutResult Cut(const Flow& flow);
    // The traffic line after the attempt.
    CutResult Logged(const ConnectionEntry& e, CutResult result);

    Platform& os_;
    Logs& logs_;
    std::vector<TcpRow> rows_;  // the last read of the table
};

}  // namespace ov
