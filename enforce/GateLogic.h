// The gate's decisions: each queued packet is read, attributed to its socket
// and the socket's processes, and given a verdict (at once, by an earlier
// verdict of its flow, or held until released).
//
// Thread-safe: the gate's readers (one per queue) call OnPacket at the same
// time, and one worker runs the owner lookups that read every process's
// descriptors (RunLookups), so that a slow walk never stalls the flows the
// kernel's records attribute. One book of holds and recent verdicts is
// shared by all of them: packets of one flow that arrive on different
// queues (a SYN resent from another core) join the same hold and repeat the
// same verdict. The policy is asked one flow at a time.
//
// Gate runs it on its threads; tests run it on the fake platform.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "enforce/AttributionFailures.h"
#include "enforce/Gate.h"
#include "enforce/Packet.h"

namespace ov {

struct GateCounter {
    std::atomic<uint64_t> v{0};
    void operator++() { v.fetch_add(1, std::memory_order_relaxed); }
    void add(uint64_t n) { v.fetch_add(n, std::memory_order_relaxed); }
    void set(uint64_t n) { v.store(n, std::memory_order_relaxed); }
    uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

// What the gate counts; read from any thread.
struct GateCounters {
    GateCounter packets, accepted, refused, held, heldNow, unowned, malformed, repeated, dropped,
        queueDrops, queueErrors, walks, recorded, overruns, failures, waitingNow, lookupDrops;
    GateStats Snapshot() const;
};

class GateLogic {
  public:
    // OnPacket(i, ...) is given the packets of parts.queues[i].
    GateLogic(GatePolicy& policy, const GateOptions& options, GateParts parts,
              GateCounters& counters);

    // A reader: packet `p` read from queue `queue`.
    void OnPacket(std::size_t queue, const QueuedPacket& p);
    // The verdict of a held flow; an unknown id is ignored.
    void Finish(uint64_t holdId, bool accept);
    void FinishAll(bool accept);
    // Forgets verdicts older than their time (at most once a second).
    void Prune();
    // Binds queue `queue` anew (its reader, after a failed read), while no
    // verdict can be given on it: the packets of the old binding are lost
    // with it, and their ids name other packets in the new one, so they
    // get no verdict. `lost`: the held packets forgotten.
    bool Rebind(std::size_t queue, const PacketQueue::Options& o, std::string* error,
                uint64_t& lost);

    // The worker: runs the owner lookups as they come until StopLookups;
    // the packets of lookups left then are let through (the gate is
    // stopping: its rules are gone).
    void StartLookups();
    void RunLookups();
    void StopLookups();

  private:
    // A flow in one direction: on loopback the same packet passes the
    // output hook for its sender and then the input hook for its receiver,
    // two programs that are decided apart ...
    using DirectedFlow = std::pair<FlowKey, bool>;  // the flow, inbound
    // ... from one socket, by its cookie: a verdict or a hold is never
    // shared with another socket that uses the same addresses and ports.
    using SocketFlow = std::pair<DirectedFlow, uint64_t>;
    // A packet waiting for its verdict, on the queue it came from.
    struct PacketRef {
        std::size_t queue = 0;
        uint32_t id = 0;
        uint32_t binding = 0;  // of the queue, when it was read
    };
    struct Hold {
        SocketFlow key;
        std::vector<PacketRef> packets;
        // Waiting for its owner from the worker, not yet for the policy.
        bool attributing = false;
        std::chrono::steady_clock::time_point since{};  // its first packet was held
    };
    struct RecentVerdict {
        bool accept = false;
        std::chrono::steady_clock::time_point until;
    };
    // An owner lookup for the worker: the holders of a TCP or UDP socket
    // (its flow waits as an attributing hold), or a flow of another
    // transport found in the kernel's tables (its packet waits here).
    struct Lookup {
        uint64_t holdId = 0;  // the hold waiting; 0 for another transport's packet
        PacketRef packet;     // another transport's packet
        Flow flow;
        FlowKey key;
        bool echo = false;
        SocketIdentity sock;
        uint32_t uid = 0;  // where the lookup counts in the bounds
    };
    // How the owner of a flow was looked up.
    enum class Found { Yes, No, Failed };

    PacketQueue& QueueOf(std::size_t queue);
    void Give(PacketRef p, bool accept);
    void Drop(PacketRef p);
    void Remember(const SocketFlow& key, bool accept,
                  std::chrono::milliseconds atLeast = std::chrono::milliseconds{0});
    // With the lock: a packet of a flow held or decided a moment ago gets
    // its hold or its verdict; false when the flow is new.
    bool JoinOrRepeat(const SocketFlow& key, PacketRef p);
    // With the lock: room for one more lookup of `uid`'s.
    bool MayLookUp(uint32_t uid) const;
    void QueueLookup(Lookup l);
    // The lookup the worker takes next (lookups_ not empty; under lock_).
    std::deque<Lookup>::iterator NextLookup();
    void RunLookup(Lookup& l);
    Found FindOtherTransport(const Flow& flow, bool echo, SocketIdentity& sock,
                             SocketHolders& holders, AttributionStep& step, int& error);
    void Refuse(PacketRef p, const SocketFlow* key);
    void RefuseHold(uint64_t holdId);
    // With the lock: asks the policy about a flow whose packets wait.
    // `since`: when its first packet began to wait (a flow held while its
    // process was looked for); none: now.
    void Decide(std::vector<PacketRef> packets, uint64_t holdId, const SocketFlow& key,
                const Flow& flow, const SocketIdentity& sock, SocketHolders holders,
                std::optional<std::chrono::steady_clock::time_point> since = std::nullopt);
    void CountHolds();

    GatePolicy& policy_;
    const GateOptions& options_;
    GateParts parts_;
    GateCounters& counts_;

    std::mutex lock_;
    // Each queue's binding (see Rebind); written by its reader under lock_.
    std::vector<uint32_t> bindings_;
    std::map<uint64_t, Hold> holds_;
    std::map<SocketFlow, uint64_t> holdByFlow_;
    std::map<SocketFlow, RecentVerdict> recent_;
    uint64_t nextHoldId_ = 1;
    std::size_t attributing_ = 0;  // holds waiting for the worker
    std::chrono::steady_clock::time_point nextPrune_{};

    // The worker's lookups, bounded in all and per user.
    std::condition_variable lookupReady_;
    std::deque<Lookup> lookups_;
    std::size_t lookupsRunning_ = 0;
    std::size_t otherWaiting_ = 0;  // packets of other transports waiting for their lookup
    std::map<uint32_t, uint32_t> lookupsPerUser_;
    std::optional<uint32_t> lastLookupUid_;  // the user whose lookup the worker took last
    bool stopLookups_ = false;
};

}  // namespace ov
