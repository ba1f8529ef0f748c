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

CutResult Blocker::BlockConnection(const ConnectionEntry& e) {
    // A connection is named by its endpoints; its position in any table says
    // nothing, because the kernel's table also holds listening sockets and is
    // ordered its own way. Texts that are no numeric endpoint name no socket.
    CutResult result = CutResult::Gone;
    auto local = ParseAddress(e.LocalAddress);
    auto remote = ParseAddress(e.RemoteAddress);
    auto localPort = ParsePort(e.LocalPort);
    auto remotePort = ParsePort(e.RemotePort);
    if (local && remote && localPort && remotePort) {
        if (!os_.ReadTcpTable(rows_)) {
            result = CutResult::Refused;
        } else {
            bool refused = false;
            bool cut = false;
            for (const TcpRow& row : rows_) {
                if (!RowMatches(row, *local, *localPort, *remote, *remotePort)) continue;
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
            if (cut) {
                result = CutResult::Cut;
            } else if (refused) {
                result = CutResult::Refused;
            }
        }
    }
    // Written after the attempt, so that it tells what really happened.
    const bool failed = result == CutResult::Refused;
    logs_.WriteTrafficLog(failed ? "Failed" : "Blocked", BlockedText(e, !failed));
    return result;
}

}  // namespace ov
