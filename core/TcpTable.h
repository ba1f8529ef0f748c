// The kernel's TCP table and the cheap test, run on every monitor tick, of
// whether it changed since the last reported change.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace ov {

class TcpTable {
  public:
    explicit TcpTable(Platform& os);

    // True when Force is set, or when the table now differs from the one the
    // last reported change saw: another row count, or the same count with
    // other rows (one connection closed and another opened between two
    // polls). A failed read reports no change unless Force is set. Nothing
    // is allocated once the row buffer has grown to the machine's size.
    bool TcpTableChanged(bool force);

    int32_t LastTcpEntryCount() const { return lastTcpEntryCount_; }

    // Whether the machine listens on this local port, as of the last read
    // that reported a change. The text must be a decimal port number.
    bool IsListeningPort(const std::string& portText) const;
    bool IsListeningPort(uint16_t port) const { return listening_.test(port); }

    // Order-independent fingerprint of the rows' states and endpoints.
    static uint64_t Fingerprint(const std::vector<TcpRow>& rows);

  private:
    void NoteListeningPorts();

    Platform& os_;
    std::vector<TcpRow> rows_;
    int32_t lastTcpEntryCount_ = 0;
    uint64_t lastFingerprint_ = 0;
    std::bitset<65536> listening_;
};

}  // namespace ov
