#include "core/Monitor.h"

#include <optional>
#include <utility>

#include "core/Netstat.h"
#include "core/Policy.h"
#include "core/ProcessDirectory.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"

namespace ov {

namespace {

// What tells one connection from another across cycles: its ends. A socket
// shared by several processes is listed once for each, and is still one
// connection: one traffic line, counted once, cut once.
std::string ConnectionKey(const ConnectionEntry& e) {
    std::string key;
    key.reserve(e.LocalAddress.size() + e.LocalPort.size() + e.RemoteAddress.size() +
                e.RemotePort.size() + 4);
    for (const std::string* part :
         {&e.LocalAddress, &e.LocalPort, &e.RemoteAddress, &e.RemotePort}) {
        key += *part;
        key += '|';
    }
    return key;
}

// A listener's end as a connection into it names it: its address (an
// IPv4-mapped one as IPv4) and port. An address of its own bound by another
// program to the same port is another key.
std::string ListenerKey(const Flow& f) {
    return EndpointText(f.family, f.localAddress, f.localPort);
}

}  // namespace

Monitor::Monitor(std::string programFolder, Platform& os, cINI& rulesIni, Logs& logs,
                 Enforcement& enforcement, FileInfoCache& fileInfo)
    : programFolder_(std::move(programFolder)),
      os_(os),
      rulesIni_(rulesIni),
      rules_(rulesIni),
      logs_(logs),
      enforcement_(enforcement),
      fileInfo_(fileInfo),
      table_(os) {}

void Monitor::AttachView(MonitorView* view, EventLoop* loop) {
    view_ = view;
    loop_ = loop;
}

void Monitor::Yield() {
    if (!loop_) return;
    try {
        loop_->Yield();
    } catch (...) {
        // A failing window handler must not stop the monitor.
    }
}

SecurityLevel Monitor::Level() { return view_ ? view_->Level() : SecurityLevel::Normal; }

bool Monitor::IsIncoming(const Connection& c) const {
    const Flow& f = c.flow;
    return (HasPorts(f.protocol) && f.localPort == f.remotePort) ||
           table_.IsListeningPort(f.localPort);
}

int Monitor::TrayImage(const Counters& c) {
    const bool in = c.IncomingCount != c.PreviousIncomingCount;
    const bool out = c.OutgoingCount != c.PreviousOutgoingCount;
    const bool blocked = c.BlockedCount != c.PreviousBlockedCount;
    if (in && out && blocked) return 0;
    if (in && out) return 5;
    if (in && blocked) return 4;
    if (out && blocked) return 3;
    if (in) return 7;
    if (out) return 6;
    if (blocked) return 2;
    return 1;
}

void Monitor::RunMonitorCycle(bool force) {
    if (running_) {
        // Serving it now would clear the table under the running loop.
        pending_ = true;
        pendingForce_ = pendingForce_ || force;
        return;
    }
    running_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{running_};

    bool nextForce = force;
    for (;;) {
        RunOnce(nextForce);
        if (!pending_) break;
        nextForce = pendingForce_;
        pending_ = false;
        pendingForce_ = false;
    }
}

void Monitor::RunOnce(bool force) {
    bool changed = false;
    try {
        changed = table_.TcpTableChanged(false);
    } catch (...) {
    }
    if (!changed && !force) return;

    connections_.clear();
    std::vector<ConnectionEntry> rows;
    bool forgetClosed = false;
    lastListingWhole_ = false;
    try {
        CaptureCut cut = CaptureCut::None;
        // The loop goes on while the listing child runs (a hung one is
        // killed at the time limit): questions, answers and the windows are
        // served meanwhile, and calls for a cycle are remembered.
        std::string text = CaptureNetstat(os_, programFolder_, &cut, [this] { Yield(); });
        const bool captured = text.rfind("Error: ", 0) != 0;
        if (cut != CaptureCut::None) {
            // Connections past the cut go unjudged this time: never silently.
            try {
                logs_.WriteSecurityLog("Warning", CaptureCutWarning(cut));
            } catch (...) {
            }
        }
        ParseNetstat(
            std::move(text), rows, [this] { Yield(); },
            [this](const std::string& localPort, const ConnectionEntry& e, int32_t) {
                // The guard is about a remote end reaching a local port this
                // machine listens on. The local port of an outgoing
                // connection is any free one the kernel picked: it is no
                // sign of an intruder, whatever Guard.dat lists.
                if (!table_.IsListeningPort(localPort)) return;
                try {
                    // A row that names no connection (the listing tool
                    // writes numeric ends only) reaches no port of this one.
                    if (const std::optional<Connection> c = ConnectionOf(e))
                        enforcement_.CheckListeningPort(*c);
                } catch (...) {
                }
            });
        // What the guard remembers is bounded by what is still open; a cut
        // listing does not show everything that is.
        if (cut == CaptureCut::None) forgetClosed = true;
        lastListingWhole_ = captured && cut == CaptureCut::None;
    } catch (...) {
    }
    try {
        ResolveProcessPaths(os_, rows);
    } catch (...) {
    }
    // Each row becomes its connection here, once; a row that names none is
    // no connection of this machine and is left out.
    try {
        connections_.reserve(rows.size());
        for (const ConnectionEntry& row : rows) {
            if (std::optional<Connection> c = ConnectionOf(row))
                connections_.push_back(std::move(*c));
        }
    } catch (...) {
    }
    if (forgetClosed) {
        try {
            enforcement_.ForgetClosedPorts(connections_);
        } catch (...) {
        }
    }

    counters_.PreviousIncomingCount = counters_.IncomingCount;
    counters_.PreviousOutgoingCount = counters_.OutgoingCount;
    counters_.PreviousBlockedCount = counters_.BlockedCount;
    counters_.IncomingCount = 0;
    counters_.OutgoingCount = 0;
    counters_.BlockedCount = 0;

    const std::size_t n = connections_.size();
    Dispatch(n);

    try {
        const int image = TrayImage(counters_);
        if (image != 0 && view_) view_->SetTrayImage(image);
    } catch (...) {
    }
    try {
        rulesIni_.setPath(programFolder_ + "/Firewall.dat");
    } catch (...) {
    }
    try {
        if (view_ && view_->MainWindowVisible()) RefreshList(n);
    } catch (...) {
    }
    try {
        if (view_) view_->StartIdleTimer();
    } catch (...) {
    }
}

void Monitor::WriteTrafficLine(const ConnectionEntry& e, bool incoming) {
    if (incoming) {
        logs_.WriteTrafficLog(
            "Incoming",
            e.ExePath + " přijal data z " + e.RemoteAddress + " na portu " + e.LocalPort + ".",
            FieldsOf(e, "in"));
    } else {
        logs_.WriteTrafficLog(
            "Outbound",
            e.ExePath + " poslal data " + e.RemoteAddress + " na portu " + e.RemotePort + ".",
            FieldsOf(e, "out"));
    }
}

void Monitor::ShowCounters() {
    try {
        const int image = TrayImage(counters_);
        if (image != 0 && view_) view_->SetTrayImage(image);
        if (view_) view_->StartIdleTimer();
    } catch (...) {
    }
}

bool Monitor::Opened(const Flow& flow, uint64_t cookie, uint32_t uid, int pid, uint64_t startTime,
                     uint64_t exeDev, uint64_t exeIno) {
    if (pid <= 0) return false;
    Connection c;
    c.flow = flow;
    c.cookie = cookie;
    c.uid = uid;
    const auto known = named_.find(pid);
    if (exeIno != 0 && known != named_.end() && known->second.startTime == startTime &&
        known->second.exeDev == exeDev && known->second.exeIno == exeIno) {
        c.holders.push_back({pid, startTime, known->second.program});
    } else {
        // The process the kernel recorded, if it still is that process.
        const std::optional<uint64_t> start = os_.StartTime(pid);
        if (!start || *start != startTime) return false;
        const std::optional<std::string> exe = os_.ExePath(pid);
        if (!exe || exe->empty()) return false;
        c.holders.push_back({pid, startTime, ProgramKey(*exe, os_.SharesMountNamespace(pid))});
        // The process may have ended while its path was read.
        if (os_.StartTime(pid) != start) return false;
        if (exeIno != 0) {
            if (named_.size() >= kNamedLimit) named_.clear();
            named_[pid] = Named{startTime, exeDev, exeIno, c.holders.back().program};
        }
    }

    const ConnectionEntry entry = EntryOf(c);
    const std::string key = ConnectionKey(entry);
    // The kernel knows which end connected.
    const bool incoming = flow.inbound;
    if (logged_.insert(key).second) {
        try {
            WriteTrafficLine(entry, incoming);
        } catch (...) {
        }
        counters_.PreviousIncomingCount = counters_.IncomingCount;
        counters_.PreviousOutgoingCount = counters_.OutgoingCount;
        counters_.PreviousBlockedCount = counters_.BlockedCount;
        ++(incoming ? counters_.IncomingCount : counters_.OutgoingCount);
        ShowCounters();
    }
    if (incoming) {
        acceptedBy_[ListenerKey(flow)] = c.holders.front();
        try {
            enforcement_.CheckListeningPort(c);
        } catch (...) {
        }
    }
    reported_[cookie] = Reported{key, std::move(c), incoming};
    return true;
}

bool Monitor::Accepted(const Flow& flow, uint64_t cookie) {
    const std::string listener = ListenerKey(flow);
    const auto it = acceptedBy_.find(listener);
    if (it == acceptedBy_.end()) return false;
    const ConnectionHolder holder = it->second;
    const std::optional<uint32_t> uid = os_.ProcessUid(holder.pid);
    if (!uid || !Opened(flow, cookie, *uid, holder.pid, holder.startTime)) {
        acceptedBy_.erase(listener);
        return false;
    }
    return true;
}

void Monitor::Closed(uint64_t cookie) {
    const auto it = reported_.find(cookie);
    if (it == reported_.end()) return;
    Reported r = std::move(it->second);
    reported_.erase(it);
    if (logged_.erase(r.key) == 0) return;  // a listing had already let it go
    counters_.PreviousIncomingCount = counters_.IncomingCount;
    counters_.PreviousOutgoingCount = counters_.OutgoingCount;
    counters_.PreviousBlockedCount = counters_.BlockedCount;
    int32_t& count = r.incoming ? counters_.IncomingCount : counters_.OutgoingCount;
    if (count > 0) --count;
    ShowCounters();
    if (r.incoming) {
        try {
            enforcement_.ForgetClosedPort(r.connection);
        } catch (...) {
        }
    }
}

void Monitor::Dispatch(std::size_t n) {
    // A connection no longer listed is forgotten: should it come back, it is
    // a new one.
    // Each connection's texts, made once: its key, its line, its rule.
    std::vector<ConnectionEntry> entries;
    std::vector<std::string> keys;
    entries.reserve(n);
    keys.reserve(n);
    {
        std::unordered_set<std::string> listed;
        listed.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            entries.push_back(EntryOf(connections_[i]));
            keys.push_back(ConnectionKey(entries.back()));
            listed.insert(keys.back());
        }
        // A reported connection the listing leaves out is still open while
        // it waits to be accepted (no process holds it yet), and is counted
        // so; one left out of several listings was closed without its
        // report reaching us.
        std::unordered_set<std::string> waiting;
        for (auto it = reported_.begin(); it != reported_.end();) {
            Reported& r = it->second;
            if (listed.count(r.key)) {
                r.unlisted = 0;
            } else if (++r.unlisted >= kUnlistedLimit) {
                it = reported_.erase(it);
                continue;
            } else {
                waiting.insert(r.key);
                ++(r.incoming ? counters_.IncomingCount : counters_.OutgoingCount);
            }
            ++it;
        }
        for (auto it = logged_.begin(); it != logged_.end();)
            it = listed.count(*it) || waiting.count(*it) ? std::next(it) : logged_.erase(it);
    }
    // Connections met in this cycle (counted) and cut in it.
    std::unordered_set<std::string> met;
    std::unordered_set<std::string> cut;
    met.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bool leave = false;
        try {
            // A copy: handlers running during the yields may act on the table.
            const Connection c = connections_[i];
            const ConnectionEntry& e = entries[i];
            const auto index = static_cast<int32_t>(i);
            rulesIni_.setSection("RULES");
            rulesIni_.setKey(e.ExePath);
            rulesIni_.setDefault(rules::kAsk);

            const bool incoming = IsIncoming(c);
            const bool firstThisCycle = met.insert(keys[i]).second;
            const bool firstSeen = logged_.insert(keys[i]).second;
            if (firstSeen) WriteTrafficLine(e, incoming);
            // Only a real listener's port, as the table knows it.
            if (c.flow.protocol == IPPROTO_TCP && !c.holders.empty() &&
                table_.IsListeningPort(c.flow.localPort))
                acceptedBy_[ListenerKey(c.flow)] = c.holders[c.decider];
            if (firstThisCycle) ++(incoming ? counters_.IncomingCount : counters_.OutgoingCount);
            // Each connection is cut once, whichever of its holders comes first.
            const auto block = [&] {
                if (cut.insert(keys[i]).second) {
                    ++counters_.BlockedCount;
                    enforcement_.BlockConnection(c);
                }
            };

            const SecurityLevel level = Level();
            // At AllowAll the cycle only counts the first connection.
            leave = level == SecurityLevel::AllowAll;
            switch (Judge(level, rules_.RuleOf(e.ExePath))) {
                case Verdict::Accept:
                    break;
                case Verdict::Refuse:
                    block();
                    break;
                case Verdict::Ask:
                    enforcement_.PromptForConsent(c, index, incoming);
                    break;
                case Verdict::Terminate:
                    // The connection goes first, so that nothing more passes
                    // should the kill fail; every process holding it is killed.
                    if (cut.insert(keys[i]).second) enforcement_.BlockConnection(c);
                    enforcement_.TerminateProgram(e.ProcessId, e.StartTime);
                    break;
            }
        } catch (...) {
            // This entry is skipped; the others are still dealt with.
        }
        if (leave) break;
        Yield();
    }
}

void Monitor::RefreshList(std::size_t n) {
    std::vector<ListItem> items;
    // One row per process: its first connection stands for it.
    std::unordered_set<int32_t> shown;
    for (std::size_t i = 0; i < n && i < connections_.size(); ++i) {
        try {
            const ConnectionEntry e = EntryOf(connections_[i]);
            if (e.ExePath.empty()) continue;
            if (!shown.insert(e.ProcessId).second) continue;
            RecordFileDate(rulesIni_, e.ExePath);
            ListItem item;
            ResourceNamer resources(fileInfo_);
            const ProgramLabel label = (namer_ ? *namer_ : static_cast<ProgramNamer&>(resources))
                                           .Describe(e.ExePath, e.ProcessId);
            item.Name = label.name;
            if (item.Name.empty()) item.Name = "(No Application Name)";
            item.Version = label.version;
            item.Path = e.ExePath;
            item.Tag = static_cast<int32_t>(i);
            item.Conn = ConnectionIdentity::Of(e);
            if (hosts_) item.RemoteName = hosts_->NameOf(e.RemoteAddress);
            item.Site = rules_.IsSiteRule(e.ExePath);

            // The list only shows: the rules were carried out for every
            // connection above, at the level in force, whether or not
            // anybody's window is open.
            item.Rule = rules_.RuleOf(e.ExePath);
            if (item.Rule == ProgramRule::Terminate) continue;  // a program to be ended has no row
            items.push_back(std::move(item));
        } catch (...) {
        }
    }
    view_->RefreshList(items, counters_);
}

}  // namespace ov
