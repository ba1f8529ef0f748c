// The gate's decisions, on the gate thread only: each queued packet is read,
// attributed to its socket and the socket's processes, and given a verdict
// (at once, by an earlier verdict of its flow, or held until released).
// Gate runs it on its own thread; tests run it on the fake platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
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
        queueDrops, queueErrors, walks, recorded, overruns, failures;
    GateStats Snapshot() const;
};

class GateLogic {
  public:
    GateLogic(GatePolicy& policy, const GateOptions& options, GateParts parts,
              GateCounters& counters);

    void OnPacket(const QueuedPacket& p);
    // The verdict of a held flow; an unknown id is ignored.
    void Finish(uint64_t holdId, bool accept);
    void FinishAll(bool accept);
    // Forgets verdicts older than their time (at most once a second).
    void Prune();

  private:
    // A flow in one direction: on loopback the same packet passes the
    // output hook for its sender and then the input hook for its receiver,
    // two programs that are decided apart ...
    using DirectedFlow = std::pair<FlowKey, bool>;  // the flow, inbound
    // ... from one socket, by its cookie: a verdict or a hold is never
    // shared with another socket that uses the same addresses and ports.
    using SocketFlow = std::pair<DirectedFlow, uint64_t>;
    struct Hold {
        SocketFlow key;
        std::vector<uint32_t> packetIds;
    };
    struct RecentVerdict {
        bool accept = false;
        std::chrono::steady_clock::time_point until;
    };
    // How the owner of a flow was looked up.
    enum class Found { Yes, No, Failed };

    void Give(uint32_t id, bool accept);
    void Drop(uint32_t id);
    void Remember(const SocketFlow& key, bool accept);
    Found Attribute(const SocketIdentity& sock, SocketHolders& holders, int& error);
    Found FindOtherTransport(const GateFlow& flow, const PacketInfo& info, SocketIdentity& sock,
                             SocketHolders& holders, AttributionStep& step, int& error);
    void Refuse(uint32_t id, const SocketFlow* key);
    void Decide(const QueuedPacket& p, const SocketFlow& key, const GateFlow& flow,
                const SocketIdentity& sock, SocketHolders holders);

    GatePolicy& policy_;
    const GateOptions& options_;
    GateParts parts_;
    GateCounters& counts_;
    std::map<uint64_t, Hold> holds_;
    std::map<SocketFlow, uint64_t> holdByFlow_;
    std::map<SocketFlow, RecentVerdict> recent_;
    uint64_t nextHoldId_ = 1;
    std::chrono::steady_clock::time_point nextPrune_{};
};

}  // namespace ov
