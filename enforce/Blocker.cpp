#include "enforce/Blocker.h"

#include <netinet/in.h>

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

CutResult Blocker::CutMatching(const Flow& flow, bool& matched) {
    matched = false;
    bool refused = false;
    bool cut = false;
    for (const TcpRow& row : rows_) {
        if (!RowMatches(row, flow)) continue;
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

CutResult Blocker::Cut(const Flow& flow) {
    if (flow.protocol != IPPROTO_TCP) return CutResult::Gone;
    // The table of the last read first: the connections of one program are
    // cut one after another, and one read serves them all. A socket the
    // kernel no longer has under the row's identity (closed, or its
    // endpoints taken by another socket) sends us to a fresh read.
    bool matched = false;
    CutResult result = CutMatching(flow, matched);
    if (!matched || result == CutResult::Gone) {
        if (!os_.ReadTcpTable(rows_)) {
            rows_.clear();
            return CutResult::Refused;
        }
        result = CutMatching(flow, matched);
    }
    return result;
}

CutResult Blocker::Logged(const ConnectionEntry& e, CutResult result, bool silentIfGone) {
    // Written after the attempt, so that it tells what really happened.
    if (silentIfGone && result == CutResult::Gone) return result;
    const bool failed = result == CutResult::Refused;
    logs_.WriteTrafficLog(failed ? "Failed" : "Blocked", BlockedText(e, !failed), FieldsOf(e, ""));
    return result;
}

CutResult Blocker::BlockConnection(const ConnectionEntry& e, bool silentIfGone) {
    // A connection is named by its endpoints; its position in any table says
    // nothing, because the kernel's table also holds listening sockets and is
    // ordered its own way. Texts that are no numeric endpoint name no socket.
    const std::optional<Connection> c = ConnectionOf(e);
    return Logged(e, c ? Cut(c->flow) : CutResult::Gone, silentIfGone);
}

CutResult Blocker::BlockConnection(const Connection& c, bool silentIfGone) {
    return Logged(EntryOf(c), Cut(c.flow), silentIfGone);
}

}  // namespace ov
