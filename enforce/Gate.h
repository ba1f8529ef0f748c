// The gate: decides every new connection before its first packet leaves or
// reaches a local program.
//
// The kernel rules (platform/KernelRuleSet.h) send the first packet of
// every new flow to a netfilter queue: TCP and UDP outbound and inbound,
// UDP-Lite and SCTP likewise, and outbound anything else a program's socket
// sends (ICMP and ICMPv6 echoes from ping sockets, raw sockets), IPv4 and
// IPv6. TCP and UDP are attributed with one sock_diag request; the other
// transports through the kernel's socket tables (an echo by its identifier,
// which is its ping socket's port; a raw socket by its protocol). The gate's
// reader thread reads the queue, parses the packet, finds its socket with one
// sock_diag request and the socket's process from the kernel's record of it
// (KernelFastPath), asks the policy, and gives the verdict. A socket without a
// record (made before the records began, or no fast path) and the other
// transports need every process's descriptors read: one worker thread does
// that while the flow waits as a hold (joined by its further packets, bounded
// by maxWaitingForOwner), so that a slow walk never stalls the flows that
// have a record. The verdicts:
//
//   Accept  the packet goes on;
//   Refuse  the packet goes through the hook's rules again with the refusal
//           mark, and the rules refuse it: a TCP connect fails at once with
//           a reset, a UDP sender gets "port unreachable";
//   Hold    the packet waits in the kernel until Release(holdId, ...), from
//           any thread, seconds or minutes later. Further packets of the same
//           flow from the same socket (retransmitted SYNs, more datagrams)
//           join the hold and share its verdict, up to maxPacketsPerHold;
//           beyond that they are dropped;
//   Drop    the packet is dropped without a refusal: a TCP sender resends
//           its SYN a second later, a datagram is lost.
//
// A packet whose socket is gone or held by no process is refused without
// asking the policy. So is one whose owner the service could not look up for
// a failure of its own (the kernel's lookup failed, no descriptor was left,
// /proc could not be read); those are noted for the security log
// (AttributionFailures), never refused silently.
//
// A flow decided a moment ago (UDP sends several datagrams before any
// answer makes its conntrack entry established; TCP may resend its SYN) gets the same verdict again
// for a short while, only when it comes from the socket the verdict was given for (by its cookie,
// which the kernel never gives to another socket): a program that reuses another's ports after it
// closed is judged on its own.
//
// The gate's threads never wait on anything but the kernel: no disk, no
// window, no child process. The policy's Decide runs on them, one flow at a
// time, and must return at once.
//
// When the queue is full (held packets count) the kernel drops new flows'
// first packets (their senders retry); nothing passes unseen. Only when no
// program reads the queue (the service stopped or died) do the rules let
// everything through (bypass), so that the machine is never cut off. A
// second thread samples the kernel's queue table and reports the packets
// dropped because the queue or our socket was full.
//
// A queue that cannot be read is never left bound and unread: its reader
// says so and binds it again (the packets waiting in the old binding are
// lost with it, and their ids, which the new binding gives to other packets,
// get no verdict). One that cannot be bound again within a few attempts ends
// its reader, which says so: its flows would pass unseen, so the service
// stops the gate and watches the connections instead.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "enforce/Packet.h"
#include "platform/Flow.h"
#include "platform/GateParts.h"
#include "platform/KernelFastPath.h"

namespace ov {

class AttributionFailures;

// The socket of a flow and the processes holding it. For an inbound flow,
// the listening (TCP) or bound (UDP) socket that takes it.
struct GateOwner {
    uint32_t inode = 0;
    uint64_t cookie = 0;               // the kernel's identity of the socket, never reused
    uint32_t uid = 0;                  // the socket's owner
    std::vector<int> pids;             // ascending; never empty when Decide is called
    std::vector<uint64_t> startTimes;  // of each pid (field 22 of /proc/PID/stat)
    std::string exePath;               // program file of pids[0]
    // The program of each pid (as exePath), when known for every holder:
    // a socket shared by several programs is judged by all of them.
    std::vector<std::string> programs;
};

enum class GateDecision { Accept, Refuse, Hold, Drop };

class GatePolicy {
  public:
    virtual ~GatePolicy() = default;
    // Called on the gate's threads for every new flow with an owner, one
    // call at a time; must not block. Hold keeps the packet until Release(holdId, ...).
    virtual GateDecision Decide(const Flow& flow, const GateOwner& owner, uint64_t holdId) = 0;
};

struct GateStats {
    uint64_t packets = 0;          // packets read from the queue
    uint64_t accepted = 0;         // flows accepted (at once or on release)
    uint64_t refused = 0;          // flows refused, the unowned included
    uint64_t held = 0;             // flows the policy held
    uint64_t heldNow = 0;          // flows waiting for their release
    uint64_t unowned = 0;          // flows refused because no process holds the socket
    uint64_t malformed = 0;        // packets that could not be read (dropped)
    uint64_t repeated = 0;         // packets decided by an earlier verdict of their flow
    uint64_t dropped = 0;          // packets dropped by the policy or a hold's packet bound
    uint64_t queueDrops = 0;       // packets the kernel dropped: the queue or our socket was full
    uint64_t overruns = 0;         // times our socket overflowed (packets dropped)
    uint64_t queueErrors = 0;      // verdicts the kernel did not take
    uint64_t fromRecords = 0;      // flows attributed by the kernel's socket record
    uint64_t descriptorWalks = 0;  // flows attributed by reading every process's descriptors
    uint64_t attributionFailures = 0;  // flows refused because the service could not look them up
    uint64_t waitingForOwner = 0;      // flows waiting now for the descriptor walk
    uint64_t lookupDrops = 0;          // packets dropped because too many flows waited for the walk
};

// What happened to a queue that could not be read.
struct GateQueueTrouble {
    enum Kind {
        Failed,    // a read failed: the queue is bound again
        Reopened,  // bound again: its flows are decided again
        GaveUp     // it could not be bound again: the reader has ended
    } kind = Failed;
    uint16_t queueNum = 0;
    int error = 0;       // errno of the failed read or binding
    std::string reason;  // of a failed binding
    // Packets that waited in the queue's binding and were lost with it
    // (their senders resend them).
    uint64_t lostPackets = 0;
};

struct GateOptions {
    uint16_t queueNum = 0;
    // Bytes of each packet copied from the kernel: room for IPv6 with its
    // extension headers and the TCP header. A packet whose headers do not fit
    // cannot be attributed and is refused.
    uint32_t copyBytes = 256;
    uint32_t maxQueueLength = 4096;  // packets waiting in the kernel, held ones included
    // Packets of one held flow kept waiting (its first, resent SYNs, more
    // datagrams); later ones are dropped.
    uint32_t maxPacketsPerHold = 4;
    // Flows waiting for the worker that reads every process's descriptors
    // (their packets held meanwhile, up to maxPacketsPerHold each), in all
    // and of one user; beyond, a new flow's packet is dropped (its sender
    // retries). Sized with the policy's hold bounds so that all held
    // packets stay within the queue.
    uint32_t maxWaitingForOwner = 256;
    uint32_t maxWaitingForOwnerPerUser = 64;
    uint32_t refuseMark = 0x4f560001;
    // The same verdict again, without asking, for packets of a flow decided
    // this long ago.
    std::chrono::milliseconds repeatVerdictFor{2000};
    // Install the kernel rules at Start and remove them at Stop. Off, the
    // gate reads a queue that someone else's rules feed. Installing changes
    // the traffic of the whole network namespace.
    bool installRules = false;
    // With installRules: the netfilter log group that gets a copy of every
    // DNS answer reaching a local program (0: none). See KernelRules.h.
    uint16_t answerLogGroup = 0;
    // Outbound packets with this socket mark are not queued (the kernel's
    // fast path gives it to trusted programs' sockets); 0: none.
    uint32_t trustMark = 0;
    // New inbound flows to sockets bearing this mark (the fast path's
    // trusted listeners) are not queued; 0: none. See RulesConfig.
    uint32_t listenerMark = 0;
    // The kernel's records of which process made or used a socket: a
    // packet is attributed by its socket's cookie, and every process's
    // descriptors are read only for a socket it has no record of (one made
    // before the records began). Not owned; null: always by descriptors.
    KernelFastPath* records = nullptr;
    // Where flows refused for a failure of the service's own are noted (on
    // the gate's threads); not owned; null: counted only.
    AttributionFailures* failures = nullptr;
    // Called on the counting thread with the number of packets dropped
    // since the last call because the queue was full: by the kernel, or by
    // the gate when too many flows waited for the descriptor walk.
    std::function<void(uint64_t newDrops)> onQueueDrops;
    // A queue that cannot be read is bound again, up to reopenAttempts
    // times with reopenPause between them (interrupted by Stop).
    uint32_t reopenAttempts = 5;
    std::chrono::milliseconds reopenPause{200};
    // At Stop, the longest wait for the readers to apply the held flows'
    // verdicts; no wait once no reader runs.
    std::chrono::milliseconds stopWait{2000};
    // Called on the reader's thread when its queue fails, is bound again,
    // or cannot be: then the reader has ended, and the flows of its queue
    // pass unseen by the gate until Stop removes the rules (the service
    // stops the gate and falls back to watching the connections).
    std::function<void(const GateQueueTrouble&)> onQueueTrouble;
};

class Gate {
  public:
    // The parts are the machine's (platform/linux) or in memory (platform/fake).
    Gate(GatePolicy& policy, GateOptions options, GateParts parts);
    ~Gate();  // Stop()
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Binds the queue, installs the rules (when asked) and starts the
    // threads. False with a reason when the queue or the rules failed;
    // nothing is left installed then.
    bool Start(std::string* error);
    // Gives held packets the verdict `acceptHeld` (waiting up to stopWait
    // for the readers to apply it, and no longer than a reader runs),
    // removes the rules, lets through the packets still waiting unread
    // (with the rules gone, the machine is no longer guarded), stops the
    // threads and closes the queue. Safe to call twice;
    // not at the same time as Release.
    void Stop(bool acceptHeld = true);
    bool running() const;

    // The verdict for a held flow; from any thread, while the gate runs. An
    // unknown or already released id is ignored. A hold has no time limit of
    // its own: the kernel keeps the packet (and its queue slot) until then.
    void Release(uint64_t holdId, bool accept);
    void ReleaseAll(bool accept);

    GateStats stats() const;
    // Whether the kernel rules copy DNS answers; when not, `why` says why.
    bool copiesAnswers(std::string* why) const;
    // "nftables" or "xtables" while running with installed rules, else "none".
    const char* rulesMode() const;
    // Readers that have ended because their queue could not be bound again.
    std::size_t failedReaders() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov
