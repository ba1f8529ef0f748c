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
    // already gone, "Failed" when the kernel refused the cut. With
    // `silentIfGone`, a connection already gone writes nothing: nothing was
    // blocked (an answer that came after its connection ended).
    CutResult BlockConnection(const ConnectionEntry& e, bool silentIfGone = false);
    // ... a connection named by its bytes: nothing is parsed; the line names
    // it as EntryOf does. Only TCP connections are in the table; any other
    // has nothing to cut.
    CutResult BlockConnection(const Connection& c, bool silentIfGone = false);

    // The traffic-log text of a cut (ExePath first, possibly empty).
    static std::string BlockedText(const ConnectionEntry& e, bool cut);

  private:
    // Cuts every row of rows_ with the flow's ends; `matched` tells whether any had them.
    CutResult CutMatching(const Flow& flow, bool& matched);
    // Cuts the TCP socket of `flow`, from the last read or a fresh one.
    CutResult Cut(const Flow& flow);
    // The traffic line after the attempt.
    CutResult Logged(const ConnectionEntry& e, CutResult result, bool silentIfGone);

    Platform& os_;
    Logs& logs_;
    std::vector<TcpRow> rows_;  // the last read of the table
};

}  // namespace ov
