#include "enforce/GateLogic.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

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
    s.waitingForOwner = waitingNow.get();
    s.lookupDrops = lookupDrops.get();
    return s;
}

GateLogic::GateLogic(GatePolicy& policy, const GateOptions& options, GateParts parts,
                     GateCounters& counters)
    : policy_(policy),
      options_(options),
      parts_(parts),
      counts_(counters),
      bindings_(parts.queues.size(), 0) {}

PacketQueue& GateLogic::QueueOf(std::size_t queue) { return *parts_.queues[queue]; }

// Verdicts for packets of another thread's queue are given under lock_, so
// that none reaches a queue while it is bound anew.
void GateLogic::Give(PacketRef p, bool accept) {
    if (p.binding != bindings_[p.queue]) return;  // lost with its binding
    PacketQueue& q = QueueOf(p.queue);
    const bool ok = accept ? q.Verdict(p.id, true) : q.RepeatWithMark(p.id, options_.refuseMark);
    if (!ok) ++counts_.queueErrors;
}

void GateLogic::Drop(PacketRef p) {
    if (p.binding != bindings_[p.queue]) return;
    if (!QueueOf(p.queue).Verdict(p.id, false)) ++counts_.queueErrors;
}

void GateLogic::Remember(const SocketFlow& key, bool accept, std::chrono::milliseconds atLeast) {
    if (options_.repeatVerdictFor.count() <= 0) return;
    if (recent_.size() >= kMaxRecentVerdicts) recent_.clear();
    recent_[key] = {accept, parts_.clock.Now() + std::max(options_.repeatVerdictFor, atLeast)};
}

void GateLogic::Prune() {
    std::lock_guard lock(lock_);
    const auto now = parts_.clock.Now();
    if (now < nextPrune_) return;
    nextPrune_ = now + std::chrono::seconds(1);
    for (auto it = recent_.begin(); it != recent_.end();)
        it = it->second.until <= now ? recent_.erase(it) : std::next(it);
}

bool GateLogic::Rebind(std::size_t queue, const PacketQueue::Options& o, std::string* error,
                       uint64_t& lost) {
    std::lock_guard lock(lock_);
    ++bindings_[queue];
    for (auto& [id, h] : holds_)
        lost += std::erase_if(h.packets, [queue](const PacketRef& p) { return p.queue == queue; });
    PacketQueue& q = QueueOf(queue);
    q.Close();
    return q.Open(o, error);
}

void GateLogic::CountHolds() {
    counts_.heldNow.set(holds_.size() - attributing_);
    counts_.waitingNow.set(attributing_ + otherWaiting_);
}

void GateLogic::Finish(uint64_t holdId, bool accept) {
    std::lock_guard lock(lock_);
    auto it = holds_.find(holdId);
    if (it == holds_.end()) return;
    // The books first: the verdict reaches the program at once, and what it
    // sees next must agree with the counts.
    Hold h = std::move(it->second);
    holdByFlow_.erase(h.key);
    holds_.erase(it);
    if (h.attributing) --attributing_;
    CountHolds();
    ++(accept ? counts_.accepted : counts_.refused);
    // While its SYN was held, the kernel went on doubling the time to the
    // next resend: should the released one be lost, the next may come about
    // as long after the release as the SYN was held. It gets the same verdict
    // then, not a second question about a socket already answered for. The
    // cookie names one socket only, and never comes back.
    std::chrono::milliseconds heldTcp{0};
    if (h.key.first.first.proto == IPPROTO_TCP && h.key.second != 0 && !h.attributing)
        heldTcp = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(parts_.clock.Now() -
                                                                            h.since) +
                  options_.repeatVerdictFor;
    Remember(h.key, accept, heldTcp);
    for (PacketRef p : h.packets) Give(p, accept);
}

void GateLogic::FinishAll(bool accept) {
    for (;;) {
        uint64_t id = 0;
        {
            std::lock_guard lock(lock_);
            if (holds_.empty()) return;
            id = holds_.begin()->first;
        }
        Finish(id, accept);
    }
}

bool GateLogic::JoinOrRepeat(const SocketFlow& key, PacketRef p) {
    if (auto h = holdByFlow_.find(key); h != holdByFlow_.end()) {
        ++counts_.repeated;
        std::vector<PacketRef>& waiting = holds_[h->second].packets;
        if (waiting.size() >= options_.maxPacketsPerHold) {
            // Its first packet waits; the sender resends later.
            ++counts_.dropped;
            Drop(p);
        } else {
            waiting.push_back(p);
        }
        return true;
    }
    if (auto r = recent_.find(key); r != recent_.end() && r->second.until > parts_.clock.Now()) {
        ++counts_.repeated;
        Give(p, r->second.accept);
        return true;
    }
    return false;
}

// The owner of a flow of another transport, from the kernel's tables: the
// first candidate socket that some process holds.
GateLogic::Found GateLogic::FindOtherTransport(const Flow& flow, bool echo, SocketIdentity& sock,
                                               SocketHolders& holders, AttributionStep& step,
                                               int& error) {
    std::vector<uint32_t> inodes;
    if (!parts_.sockets.FindOtherSockets(flow, echo, inodes, &error)) {
        step = AttributionStep::SocketTables;
        return Found::Failed;
    }
    for (uint32_t inode : inodes) {
        ++counts_.walks;
        switch (parts_.sockets.Holders(inode, false, holders, &error)) {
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

void GateLogic::Refuse(PacketRef p, const SocketFlow* key) {
    ++counts_.unowned;
    ++counts_.refused;
    std::lock_guard lock(lock_);
    if (key) Remember(*key, false);
    Give(p, false);
}

bool GateLogic::MayLookUp(uint32_t uid) const {
    const std::size_t waiting = lookups_.size() + lookupsRunning_;
    if (waiting >= options_.maxWaitingForOwner) return false;
    const auto it = lookupsPerUser_.find(uid);
    return it == lookupsPerUser_.end() || it->second < options_.maxWaitingForOwnerPerUser;
}

void GateLogic::QueueLookup(Lookup l) {
    ++lookupsPerUser_[l.uid];
    if (l.holdId == 0) ++otherWaiting_;
    lookups_.push_back(std::move(l));
    CountHolds();
    lookupReady_.notify_one();
}

void GateLogic::OnPacket(std::size_t queue, const QueuedPacket& qp) {
    ++counts_.packets;
    const PacketRef p{queue, qp.id, bindings_[queue]};
    // A refused packet comes back only if the refusal rules missed it;
    // never ask about it twice.
    if (qp.mark == options_.refuseMark) {
        Drop(p);
        return;
    }
    PacketInfo info;
    if (ParsePacket(qp.data, qp.size, info) != PacketError::None || info.laterFragment ||
        ((info.key.proto == IPPROTO_TCP || info.key.proto == IPPROTO_UDP) && !info.hasPorts)) {
        // Unreadable, a later fragment, or TCP or UDP without its ports:
        // nothing to attribute it to.
        ++counts_.malformed;
        Drop(p);
        return;
    }
    const bool inbound = qp.hook == QueuedPacket::kHookLocalIn;
    Flow flow;
    const FlowKey& k = info.key;
    flow.family = k.family;
    flow.protocol = k.proto;
    flow.inbound = inbound;
    flow.localAddress = inbound ? k.dst : k.src;
    flow.remoteAddress = inbound ? k.src : k.dst;
    flow.localPort = inbound ? k.dstPort : k.srcPort;
    flow.remotePort = inbound ? k.srcPort : k.dstPort;

    if (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) {
        // Ping and raw sockets, UDP-Lite, SCTP are found in the kernel's
        // tables with their holders, by the worker.
        Lookup l;
        l.packet = p;
        l.flow = flow;
        l.key = info.key;
        l.echo = !inbound && info.hasPorts &&
                 (flow.protocol == IPPROTO_ICMP || flow.protocol == IPPROTO_ICMPV6);
        l.uid = qp.hasUid ? qp.uid : UINT32_MAX;
        std::lock_guard lock(lock_);
        if (!MayLookUp(l.uid)) {
            ++counts_.lookupDrops;
            ++counts_.dropped;
            Drop(p);
            return;
        }
        QueueLookup(std::move(l));
        return;
    }

    // The socket first, for every packet: what was decided for one socket
    // never decides another's packets.
    SocketIdentity sock;
    int error = 0;
    DiagAnswer a =
        parts_.sockets.FindSocket(flow.family, flow.protocol, flow.localAddress, flow.localPort,
                                  flow.remoteAddress, flow.remotePort, sock, &error);
    if (inbound && flow.protocol == IPPROTO_TCP && a == DiagAnswer::Found &&
        sock.state != kTcpListen) {
        // The kernel's lookup prefers a connection of the same endpoints,
        // and a closed one in TIME_WAIT (no file, no owner) may still hold
        // them while a new SYN reuses them. The SYN is for the listener:
        // with no remote end, only the listener matches.
        a = parts_.sockets.FindSocket(flow.family, flow.protocol, flow.localAddress, flow.localPort,
                                      {}, 0, sock, &error);
    }
    if (a != DiagAnswer::Found) {
        if (a == DiagAnswer::Error) {
            // The service's own failure, not the program's: refused like an
            // unowned flow, and said so.
            ++counts_.failures;
            if (options_.failures)
                options_.failures->Note(flow, AttributionStep::SocketLookup, error);
        }
        Refuse(p, nullptr);
        return;
    }
    const SocketFlow key{{info.key, inbound}, CookieOf(sock)};
    {
        std::lock_guard lock(lock_);
        if (JoinOrRepeat(key, p)) return;
    }
    // The kernel's record of the socket, when there is one: no walk.
    SocketHolders holders;
    if (options_.records) {
        if (const auto rec = options_.records->FindSocket(key.second);
            rec && parts_.sockets.HoldersFromRecord(rec->pid, rec->startTime, holders)) {
            ++counts_.recorded;
            std::lock_guard lock(lock_);
            if (JoinOrRepeat(key, p)) return;
            Decide({p}, nextHoldId_++, key, flow, sock, std::move(holders));
            return;
        }
    }
    if (sock.inode == 0) {
        Refuse(p, &key);
        return;
    }
    // Every process's descriptors, on the worker; the flow waits as a hold
    // meanwhile, joined by its further packets.
    std::lock_guard lock(lock_);
    if (JoinOrRepeat(key, p)) return;
    if (!MayLookUp(sock.uid)) {
        ++counts_.lookupDrops;
        ++counts_.dropped;
        Drop(p);
        return;
    }
    const uint64_t holdId = nextHoldId_++;
    holds_[holdId] = Hold{key, {p}, true, parts_.clock.Now()};
    holdByFlow_[key] = holdId;
    ++attributing_;
    Lookup l;
    l.holdId = holdId;
    l.flow = flow;
    l.key = info.key;
    l.sock = sock;
    l.uid = sock.uid;
    QueueLookup(std::move(l));
}

std::deque<GateLogic::Lookup>::iterator GateLogic::NextLookup() {
    // The users take turns, in the order of their numbers after the one served
    // last, each with his oldest lookup: a user who floods the walk with new
    // sockets delays another user's flow by one walk, not by all of his.
    auto next = lookups_.end(), lowest = lookups_.end();
    for (auto it = lookups_.begin(); it != lookups_.end(); ++it) {
        if (lowest == lookups_.end() || it->uid < lowest->uid) lowest = it;
        if (lastLookupUid_ && it->uid > *lastLookupUid_ &&
            (next == lookups_.end() || it->uid < next->uid))
            next = it;
    }
    return next != lookups_.end() ? next : lowest;
}

void GateLogic::RunLookups() {
    std::unique_lock lock(lock_);
    for (;;) {
        lookupReady_.wait(lock, [this] { return stopLookups_ || !lookups_.empty(); });
        if (stopLookups_) break;
        const auto next = NextLookup();
        Lookup l = std::move(*next);
        lookups_.erase(next);
        lastLookupUid_ = l.uid;
        ++lookupsRunning_;
        lock.unlock();
        RunLookup(l);
        lock.lock();
        --lookupsRunning_;
        if (auto it = lookupsPerUser_.find(l.uid); it != lookupsPerUser_.end() && --it->second == 0)
            lookupsPerUser_.erase(it);
        if (l.holdId == 0) --otherWaiting_;
        CountHolds();
    }
    // Stopping: the rules are gone, whatever waits here goes on.
    for (const Lookup& l : lookups_)
        if (l.holdId == 0) Give(l.packet, true);
    lookups_.clear();
    lookupsPerUser_.clear();
    otherWaiting_ = 0;
    CountHolds();
}

void GateLogic::StartLookups() {
    std::lock_guard lock(lock_);
    stopLookups_ = false;
}

void GateLogic::StopLookups() {
    {
        std::lock_guard lock(lock_);
        stopLookups_ = true;
    }
    lookupReady_.notify_all();
}

void GateLogic::RefuseHold(uint64_t holdId) {
    ++counts_.unowned;
    Finish(holdId, false);
}

void GateLogic::RunLookup(Lookup& l) {
    SocketHolders holders;
    int error = 0;
    AttributionStep step = AttributionStep::Processes;
    Found owned = Found::No;
    SocketIdentity sock = l.sock;
    if (l.holdId != 0) {
        ++counts_.walks;
        const bool listening = l.flow.protocol == IPPROTO_TCP && sock.state == kTcpListen;
        switch (parts_.sockets.Holders(sock.inode, listening, holders, &error)) {
            case HoldersAnswer::Found:
                owned = Found::Yes;
                break;
            case HoldersAnswer::NotFound:
                break;
            case HoldersAnswer::Error:
                owned = Found::Failed;
                break;
        }
    } else {
        owned = FindOtherTransport(l.flow, l.echo, sock, holders, step, error);
    }
    if (owned == Found::Failed) {
        ++counts_.failures;
        if (options_.failures) options_.failures->Note(l.flow, step, error);
    }
    if (l.holdId != 0) {
        if (owned != Found::Yes) {
            RefuseHold(l.holdId);
            return;
        }
        std::lock_guard lock(lock_);
        auto it = holds_.find(l.holdId);
        if (it == holds_.end()) return;  // released meanwhile (the gate is stopping)
        Hold h = std::move(it->second);
        holds_.erase(it);
        holdByFlow_.erase(h.key);
        --attributing_;
        Decide(std::move(h.packets), l.holdId, h.key, l.flow, sock, std::move(holders), h.since);
        return;
    }
    if (owned != Found::Yes) {
        Refuse(l.packet, nullptr);
        return;
    }
    const SocketFlow key{{l.key, l.flow.inbound}, uint64_t{1} << 63 | sock.inode};
    std::lock_guard lock(lock_);
    if (JoinOrRepeat(key, l.packet)) return;
    Decide({l.packet}, nextHoldId_++, key, l.flow, sock, std::move(holders));
}

void GateLogic::Decide(std::vector<PacketRef> packets, uint64_t holdId, const SocketFlow& key,
                       const Flow& flow, const SocketIdentity& sock, SocketHolders holders,
                       std::optional<std::chrono::steady_clock::time_point> since) {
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

    switch (policy_.Decide(flow, owner, holdId)) {
        case GateDecision::Accept:
            ++counts_.accepted;
            Remember(key, true);
            for (PacketRef p : packets) Give(p, true);
            break;
        case GateDecision::Refuse:
            ++counts_.refused;
            Remember(key, false);
            for (PacketRef p : packets) Give(p, false);
            break;
        case GateDecision::Drop:
            counts_.dropped.add(packets.size());
            for (PacketRef p : packets) Drop(p);
            break;
        case GateDecision::Hold:
            ++counts_.held;
            holds_[holdId] =
                Hold{key, std::move(packets), false, since.value_or(parts_.clock.Now())};
            holdByFlow_[key] = holdId;
            break;
    }
    CountHolds();
}

}  // namespace ov
