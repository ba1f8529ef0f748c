#include "enforce/Blocker.h"

#include <algorithm>
#include <cstring>

#include "store/Log.h"

namespace ov {

Blocker::Blocker(Platform& os, Logs& logs) : os_(os), logs_(logs) {}

std::string Blocker::BlockedText(const ConnectionEntry& e, bool cut) {
    std::string text = e.ExePath;
    text += cut ? " Přenos byl zablokován." : " Přenos se nepodařilo zablokovat.";
    text += " Vzdálený počítač byl ";
    text += e.RemoteAddress;
    text += " na portu ";
    text += e.RemotePort;
    text += ".";
    return text;
}

CutResult Blocker::CutMatching(const ParsedAddress& local, uint16_t localPort,
                               const ParsedAddress& remote, uint16_t remotePort, bool& matched) {
    matched = false;
    bool refused = false;
    bool cut = false;
    for (const TcpRow& row : rows_) {
        if (!RowMatches(row, local, localPort, remote, remotePort)) continue;
        matched = true;
        switch (os_.DestroySocket(row)) {
            case CutResult::Cut:
                cut = true;
                break;
            case CutResult::Refused:
                refused = true;
                break;
            case CutResult::Gone:
                break;
        }
    }
    if (cut) return CutResult::Cut;
    if (refused) return CutResult::Refused;
    return CutResult::Gone;
}

CutResult Blocker::BlockConnection(const ConnectionEntry& e, bool silentIfGone) {
    // A connection is named by its endpoints; its position in any table says
    // nothing, because the kernel's table also holds listening sockets and is
    // ordered its own way. Texts that are no numeric endpoint name no socket.
    CutResult result = CutResult::Gone;
    auto local = ParseAddress(e.LocalAddress);
    auto remote = ParseAddress(e.RemoteAddress);
    auto localPort = ParsePort(e.LocalPort);
    auto remotePort = ParsePort(e.RemotePort);
    if (local && remote && localPort && remotePort) {
        // The table of the last read first: the connections of one program
        // are cut one after another, and one read serves them all. A socket
        // the kernel no longer has under the row's identity (closed, or its
        // endpoints taken by another socket) sends us to a fresh read.
        bool matched = false;
        result = CutMatching(*local, *localPort, *remote, *remotePort, matched);
        if (!matched || result == CutResult::Gone) {
            if (!os_.ReadTcpTable(rows_)) {
                rows_.clear();
                result = CutResult::Refused;
            } else {
                result = CutMatching(*local, *localPort, *remote, *remotePort, matched);
            }
        }
    }
    // Written after the attempt, so that it tells what really happened.
    if (silentIfGone && result == CutResult::Gone) return result;
    const bool failed = result == CutResult::Refused;
    logs_.WriteTrafficLog(failed ? "Failed" : "Blocked", BlockedText(e, !failed), FieldsOf(e, ""));
    return result;
}

}  // namespace ov
