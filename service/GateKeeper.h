// The bridge between the gate's thread and the service's loop. Decides the
// gate's new flows with the firewall's rules and security level, and hands
// what a decision needs to the service's own thread: the log lines, the
// kills, and the questions, in whose record (the firewall's QuestionBook) a
// held flow waits until the question is closed and gives it its verdict
// through ReleaseHeld.
//
// The gate thread calls Decide and never waits: it reads a copy of the rules
// that the service's thread renews, and hands everything else over through a
// queue that wakes the service's loop (EventFd).
//
// A socket held by processes of several programs is judged by the strictest
// of their rules (Terminate, Block, Ask, Trust), and the log names the
// program whose rule decided. Held flows are bounded per program and user,
// per user and in all, well below the queue's length: beyond, a new flow is
// dropped (its sender retries later), counted and logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/Connection.h"
#include "core/Resolvers.h"
#include "core/Types.h"
#include "enforce/Gate.h"
#include "enforce/QuestionBook.h"
#include "store/FileStamp.h"
#include "store/RuleStore.h"

namespace ov {

class Firewall;

class GateKeeper final : public GatePolicy, public HeldFlowRelease {
  public:
    // Releases the flows held in the firewall's book of questions while it lives.
    explicit GateKeeper(Firewall& fw);
    ~GateKeeper() override;
    GateKeeper(const GateKeeper&) = delete;
    GateKeeper& operator=(const GateKeeper&) = delete;

    // The gate whose held flows this releases (set once it runs).
    void SetGate(Gate* gate) { gate_ = gate; }
    // The machine's resolvers: a program under Ask looks names up through
    // them without a question (set before the gate runs; outlives this).
    void SetResolvers(const ResolverSet* resolvers) { resolvers_ = resolvers; }
    // The security log's line for packets of new flows a full queue dropped.
    static std::string QueueDropsText(uint64_t packets);

    // --- the gate's thread ------------------------------------------------------
    GateDecision Decide(const Flow& flow, const GateOwner& owner, uint64_t holdId) override;
    // The kernel dropped packets because the gate's queue was full; logged
    // by the service's thread (FlushDrops).
    void QueueDropped(uint64_t packets);
    // A gate's reader: its queue failed, was bound again, or could not be
    // (then GateFailure says why). Logged by the service's thread (FlushDrops).
    void QueueTrouble(const GateQueueTrouble& trouble);
    static std::string QueueTroubleText(const GateQueueTrouble& trouble);

    // How many flows may wait for answers: per program of one user, per
    // user and in all. Derived from the queue's length by HoldLimitsFor.
    struct HoldLimits {
        uint32_t perProgram = 64;
        uint32_t perUser = 256;
        uint32_t total = 512;
    };
    static HoldLimits HoldLimitsFor(uint32_t queueLength);
    void SetHoldLimits(HoldLimits limits) { limits_ = limits; }

    // --- any thread ------------------------------------------------------------------
    // Counts what changed the TCP table as the gate saw it: every new TCP
    // connection decided (accepted, refused or held), held ones released,
    // and flows that passed unseen. Counting never blocks the gate thread;
    // it wakes the service's loop (Nudge), which reads the count, unless the
    // kernel's hooks report the connections made (SetReported): then a
    // connection's report, once it is made, wakes the loop and the count is
    // read with it. A connection that is never made (its SYN unanswered), or
    // one of a process outside the hooks' cgroup, is counted at the loop's
    // next wake: the count only brings a sweep nearer, never a verdict.
    uint64_t TableEvents() const { return tableEvents_.load(std::memory_order_relaxed); }
    void SetReported(bool on) { reported_.store(on, std::memory_order_relaxed); }
    // How many flows were put to a question (only ever grows). The loop's
    // thread only: it puts them.
    uint64_t Questions() const { return questions_; }
    // Wakes the service's loop through NudgeFd: something it reads (the
    // count above, drops, failures) changed. One write until TakeNudge,
    // however many calls: the gate thread never waits on it.
    void Nudge();
    // Readable after a nudge; TakeNudge (the service's thread) empties it,
    // before the loop reads what changed.
    int NudgeFd() const { return nudgeFd_; }
    void TakeNudge();

    // --- the service's thread ------------------------------------------------------
    // Readable while decisions wait to be carried out.
    int EventFd() const { return eventFd_; }
    void Drain();
    // A fresh copy of the rules for the gate (after a change, and now and
    // then for changes made by hand). True when the rules differ from the
    // last copy.
    bool RulesChanged();
    // The same, only when Firewall.dat changed since the last copy (one stat).
    bool RulesChangedOnDisk();
    // A held flow's question was closed: the flow goes on ("Ano") or is
    // refused ("Ne", the close box, a window gone, the time limit).
    void ReleaseHeld(const HeldFlow& flow, bool accept) override;
    // Writes what was dropped since the last call (held-flow bounds, a full
    // queue) into the security log, one line per program and user; called
    // about once a second, so that a flood costs a few lines, never one per
    // packet.
    void FlushDrops();
    // Why a queue of the gate can no longer be read (the gate must stop:
    // the flows of that queue would pass unseen); empty while all can.
    std::string GateFailure();

    // The flow and its socket's holders as one connection, judged by the
    // program of holder `decider`.
    static Connection ConnectionOf(const Flow& flow, const GateOwner& owner,
                                   std::size_t decider = 0);

  private:
    // A program of one user.
    using ProgramOf = std::pair<std::string, uint32_t>;
    struct Work {
        enum Kind { Blocked, Terminate, Ask } kind = Blocked;
        Connection conn;  // judged by the rule of its decider's program
        uint64_t holdId = 0;
        std::vector<std::size_t> members;  // the holders running that program
    };
    void Push(Work w);
    void Ask(const Work& w);
    // Gives a held flow its verdict and frees its place in the bounds.
    void Release(uint64_t holdId, bool accept, const ProgramOf& counted);
    void TableChanged() {
        tableEvents_.fetch_add(1, std::memory_order_relaxed);
        if (!reported_.load(std::memory_order_relaxed)) Nudge();
    }

    Firewall& fw_;
    Gate* gate_ = nullptr;
    const ResolverSet* resolvers_ = nullptr;
    int eventFd_ = -1;
    int nudgeFd_ = -1;
    int selfPid_ = 0;
    uint64_t questions_ = 0;
    // Drain runs from the loop and from a running cycle's yields; never nested.
    bool draining_ = false;
    std::atomic<uint64_t> tableEvents_{0};
    std::atomic<bool> reported_{false};
    std::atomic<bool> nudged_{false};

    std::mutex queueLock_;
    std::deque<Work> queue_;

    std::mutex rulesLock_;
    std::shared_ptr<const std::unordered_map<std::string, ProgramRule>> rules_;
    FileStamp rulesStamp_;  // of Firewall.dat when the copy was made

    // Flows held and not yet released, counted on the gate thread when
    // held; and what was dropped since the last FlushDrops.
    HoldLimits limits_;
    std::mutex countLock_;
    std::map<ProgramOf, uint32_t> heldPerProgram_;
    std::map<uint32_t, uint32_t> heldPerUser_;
    uint32_t heldTotal_ = 0;
    std::map<ProgramOf, uint64_t> drops_;
    std::atomic<uint64_t> queueDrops_{0};
    std::vector<std::string> troubles_;  // lines about the queues, not yet logged
    std::string gateFailure_;
};

}  // namespace ov
