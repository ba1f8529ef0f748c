#include "enforce/GateLogic.h"

#include <netinet/in.h>

#include "core/ProcessDirectory.h"

namespace ov {

namespace {
constexpr std::size_t kMaxRecentVerdicts = 65536;
constexpr uint8_t kTcpListen = 10;

uint64_t CookieOf(const SocketIdentity& s) {
    return uint64_t{s.cookie[0]} | (uint64_t{s.cookie[1]} << 32);
}
}  // namespace

GateStats GateCounters::Snapshot() const {
    GateStats s;
    s.packets = packets.get();
    s.accepted = accepted.get();
    s.refused = refused.get();
    s.held = held.get();
    s.heldNow = heldNow.get();
    s.unowned = unowned.get();
    s.malformed = malformed.get();
    s.repeated = repeated.get();
    s.dropped = dropped.get();
    s.queueDrops = queueDrops.get();
    s.overruns = overruns.get();
    s.queueErrors = queueErrors.get();
    s.descriptorWalks = walks.get();
    s.fromRecords = recorded.get();
    s.attributionFailures = failures.get();
    return s;
}

GateLogic::GateLogic(GatePolicy& policy, const GateOptions& options, GateParts parts,
                     GateCounters& counters)
    : policy_(policy), options_(options), parts_(parts), counts_(counters) {}

void GateLogic::Give(uint32_t id, bool accept) {
    const bool ok = accept ? parts_.queue.Verdict(id, true)
                           : parts_.queue.RepeatWithMark(id, options_.refuseMark);
    if (!ok) ++counts_.queueErrors;
}

void GateLogic::Drop(uint32_t id) {
    if (!parts_.queue.Verdict(id, false)) ++counts_.queueErrors;
}

void GateLogic::Remember(const SocketFlow& key, bool accept) {
    if (options_.repeatVerdictFor.count() <= 0) return;
    if (recent_.size() >= kMaxRecentVerdicts) recent_.clear();
    recent_[key] = {accept, parts_.clock.Now() + options_.repeatVerdictFor};
}

void GateLogic::Prune() {
    const auto now = parts_.clock.Now();
    if (now < nextPrune_) return;
    nextPrune_ = now + std::chrono::seconds(1);
    for (auto it = recent_.begin(); it != recent_.end();)
        it = it->second.until <= now ? recent_.erase(it) : std::next(it);
}

void GateLogic::Finish(uint64_t holdId, bool accept) {
    auto it = holds_.find(holdId);
    if (it == holds_.end()) return;
    // The books first: the verdict reaches the program at once, and what it
    // sees next must agree with the counts.
    Hold h = std::move(it->second);
    holdByFlow_.erase(h.key);
    holds_.erase(it);
    counts_.heldNow.set(holds_.size());
    ++(accept ? counts_.accepted : counts_.refused);
    Remember(h.key, accept);
    for (uint32_t id : h.packetIds) Give(id, accept);
}

void GateLogic::FinishAll(bool accept) {
    while (!holds_.empty()) Finish(holds_.begin()->first, accept);
}

// The processes of a socket: the kernel's record of it when there is one,
// else its holders from every process's descriptors.
GateLogic::Found GateLogic::Attribute(const SocketIdentity& sock, SocketHolders& holders,
                                      int& error) {
    if (options_.records) {
        if (const auto rec = options_.records->FindSocket(CookieOf(sock));
            rec && parts_.sockets.HoldersFromRecord(rec->pid, rec->startTime, holders)) {
            ++counts_.recorded;
            return Found::Yes;
        }
    }
    if (sock.inode == 0) return Found::No;
    ++counts_.walks;
    switch (parts_.sockets.Holders(sock.inode, holders, &error)) {
        case HoldersAnswer::Found:
            return Found::Yes;
        case HoldersAnswer::NotFound:
            return Found::No;
        case HoldersAnswer::Error:
            break;
    }
    return Found::Failed;
}

// The owner of a flow of another transport, from the kernel's tables: the
// first candidate socket that some process holds.
GateLogic::Found GateLogic::FindOtherTransport(const GateFlow& flow, const PacketInfo& info,
                                               SocketIdentity& sock, SocketHolders& holders,
                                               AttributionStep& step, int& error) {
    ProcSocketQuery q;
    q.family = flow.family;
    q.proto = flow.proto;
    q.localAddr = flow.localAddr;
    q.localPort = flow.localPort;
    q.remoteAddr = flow.remoteAddr;
    q.remotePort = flow.remotePort;
    const bool echo = !flow.inbound && info.hasPorts &&
                      (flow.proto == IPPROTO_ICMP || flow.proto == IPPROTO_ICMPV6);
    std::vector<uint32_t> inodes;
    if (!parts_.sockets.FindOtherSockets(q, echo, inodes, &error)) {
        step = AttributionStep::SocketTables;
        return Found::Failed;
    }
    for (uint32_t inode : inodes) {
        switch (parts_.sockets.Holders(inode, holders, &error)) {
            case HoldersAnswer::Found:
                break;
            case HoldersAnswer::NotFound:
                continue;
            case HoldersAnswer::Error:
                step = AttributionStep::Processes;
                return Found::Failed;
        }
        if (holders.pids.empty()) continue;
        sock.inode = inode;
        // The socket's user: its first holder's.
        parts_.sockets.ProcessUser(holders.pids.front(), sock.uid);
        return Found::Yes;
    }
    return Found::No;
}

void GateLogic::Refuse(uint32_t id, const SocketFlow* key) {
    ++counts_.unowned;
    ++counts_.refused;
    if (key) Remember(*key, false);
    Give(id, false);
}

void GateLogic::OnPacket(const QueuedPacket& p) {
    ++counts_.packets;
    // A refused packet comes back only if the refusal rules missed it;
    // never ask about it twice.
    if (p.mark == options_.refuseMark) {
        Drop(p.id);
        return;
    }
    PacketInfo info;
    if (ParsePacket(p.data, p.size, info) != PacketError::None || info.laterFragment ||
        ((info.key.proto == IPPROTO_TCP || info.key.proto == IPPROTO_UDP) && !info.hasPorts)) {
        // Unreadable, a later fragment, or TCP or UDP without its ports:
        // nothing to attribute it to.
        ++counts_.malformed;
        Drop(p.id);
        return;
    }
    const bool inbound = p.hook == QueuedPacket::kHookLocalIn;
    GateFlow flow;
    const FlowKey& k = info.key;
    flow.family = k.family;
    flow.proto = k.proto;
    flow.inbound = inbound;
    flow.localAddr = inbound ? k.dst : k.src;
    flow.remoteAddr = inbound ? k.src : k.dst;
    flow.localPort = inbound ? k.dstPort : k.srcPort;
    flow.remotePort = inbound ? k.srcPort : k.dstPort;

    // The socket first, for every packet: what was decided for one socket
    // never decides another's packets.
    SocketIdentity sock;
    SocketHolders holders;
    // Ping and raw sockets, UDP-Lite, SCTP are found in the kernel's tables
    // (with their holders), known by their inode.
    const bool otherTransport = flow.proto != IPPROTO_TCP && flow.proto != IPPROTO_UDP;
    DiagAnswer a = DiagAnswer::NotFound;
    Found owned = Found::No;
    AttributionStep step = AttributionStep::SocketLookup;
    int error = 0;
    if (otherTransport) {
        owned = FindOtherTransport(flow, info, sock, holders, step, error);
        if (owned == Found::Yes) a = DiagAnswer::Found;
    } else {
        a = parts_.sockets.FindSocket(flow.family, flow.proto, flow.localAddr, flow.localPort,
                                      flow.remoteAddr, flow.remotePort, sock, &error);
    }
    if (inbound && flow.proto == IPPROTO_TCP && a == DiagAnswer::Found &&
        sock.state != kTcpListen) {
        // The kernel's lookup prefers a connection of the same endpoints,
        // and a closed one in TIME_WAIT (no file, no owner) may still hold
        // them while a new SYN reuses them. The SYN is for the listener:
        // with no remote end, only the listener matches.
        a = parts_.sockets.FindSocket(flow.family, flow.proto, flow.localAddr, flow.localPort, {},
                                      0, sock, &error);
    }
    if (!otherTransport && a == DiagAnswer::Error) owned = Found::Failed;
    const uint64_t socketId = a != DiagAnswer::Found ? 0
                              : otherTransport       ? (uint64_t{1} << 63 | sock.inode)
                                                     : CookieOf(sock);
    const SocketFlow key{{info.key, inbound}, socketId};
    if (a == DiagAnswer::Found) {
        if (auto h = holdByFlow_.find(key); h != holdByFlow_.end()) {
            ++counts_.repeated;
            std::vector<uint32_t>& ids = holds_[h->second].packetIds;
            if (ids.size() >= options_.maxPacketsPerHold) {
                // Its first packet waits; the sender resends later.
                ++counts_.dropped;
                Drop(p.id);
                return;
            }
            ids.push_back(p.id);
            return;
        }
        if (auto r = recent_.find(key);
            r != recent_.end() && r->second.until > parts_.clock.Now()) {
            ++counts_.repeated;
            Give(p.id, r->second.accept);
            return;
        }
        if (!otherTransport) {
            owned = Attribute(sock, holders, error);
            if (owned == Found::Failed) step = AttributionStep::Processes;
        }
    }
    if (owned == Found::Failed) {
        // The service's own failure, not the program's: refused like an
        // unowned flow, and said so.
        ++counts_.failures;
        if (options_.failures) options_.failures->Note(flow, step, error);
    }
    if (owned != Found::Yes) {
        Refuse(p.id, a == DiagAnswer::Found ? &key : nullptr);
        return;
    }
    Decide(p, key, flow, sock, std::move(holders));
}

void GateLogic::Decide(const QueuedPacket& p, const SocketFlow& key, const GateFlow& flow,
                       const SocketIdentity& sock, SocketHolders holders) {
    GateOwner owner;
    owner.inode = sock.inode;
    owner.cookie = key.second;
    owner.uid = sock.uid;
    owner.pids = std::move(holders.pids);
    owner.startTimes = std::move(holders.startTimes);
    // Known by the same key as in the monitor's list: a deleted file or one
    // seen through other mounts never takes another program's rule.
    owner.exePath = holders.exePath.empty()
                        ? std::string()
                        : ProgramKey(std::move(holders.exePath), holders.sameMounts);
    if (holders.exePaths.size() == owner.pids.size()) {
        owner.programs.reserve(owner.pids.size());
        for (std::size_t i = 0; i < owner.pids.size(); ++i) {
            std::string& exe = holders.exePaths[i];
            owner.programs.push_back(
                exe.empty() ? std::string()
                            : ProgramKey(std::move(exe), i < holders.sameMountsEach.size()
                                                             ? holders.sameMountsEach[i]
                                                             : false));
        }
    }

    const uint64_t holdId = nextHoldId_++;
    switch (policy_.Decide(flow, owner, holdId)) {
        case GateDecision::Accept:
            ++counts_.accepted;
            Remember(key, true);
            Give(p.id, true);
            break;
        case GateDecision::Refuse:
            ++counts_.refused;
            Remember(key, false);
            Give(p.id, false);
            break;
        case GateDecision::Drop:
            ++counts_.dropped;
            Drop(p.id);
            break;
        case GateDecision::Hold:
            ++counts_.held;
            holds_[holdId] = Hold{key, {p.id}};
            holdByFlow_[key] = holdId;
            counts_.heldNow.set(holds_.size());
            break;
    }
}

}  // namespace ov
