// Decides the gate's new flows with the firewall's rules and security level,
// and carries out on the service's own thread what a decision needs: the
// log lines, the kills, the questions and the release of held flows.
//
// The gate thread calls Decide and never waits: it reads a copy of the rules
// that the service's thread renews, and hands everything else over through a
// queue that wakes the service's loop (EventFd).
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

#include "core/Types.h"
#include "enforce/Gate.h"
#include "store/FileStamp.h"

namespace ov {

class Firewall;

class GateKeeper final : public GatePolicy {
  public:
    explicit GateKeeper(Firewall& fw);
    ~GateKeeper() override;
    GateKeeper(const GateKeeper&) = delete;
    GateKeeper& operator=(const GateKeeper&) = delete;

    // The gate whose held flows this releases (set once it runs).
    void SetGate(Gate* gate) { gate_ = gate; }
    // The security log's line for flows a full queue passed unseen.
    static std::string PassedUnseenText(uint64_t passes);

    // --- the gate's thread ------------------------------------------------------
    GateDecision Decide(const GateFlow& flow, const GateOwner& owner, uint64_t holdId) override;
    // The kernel let flows through unseen; logged by the service's thread.
    void FailOpen(uint64_t passes);

    // --- any thread ------------------------------------------------------------------
    // Counts what changed the TCP table as the gate saw it: every new TCP
    // connection decided (accepted, refused or held), held ones released,
    // and flows that passed unseen. Counting never blocks the gate thread;
    // the service's loop reads the count on its tick.
    uint64_t TableEvents() const { return tableEvents_.load(std::memory_order_relaxed); }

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
    void SetLevel(SecurityLevel level) { level_.store(level); }
    // The question about `path` was answered: its held flows go on ("Ano")
    // or are refused ("Ne", the close box, a window gone).
    void Answered(const std::string& path, ConsentAnswer answer);
    // True while flows of the program wait at the gate for the answer.
    bool Holds(const std::string& path) const { return holds_.count(path) != 0; }

    // The connection as the listing would name it.
    static ConnectionEntry EntryOf(const GateFlow& flow, const GateOwner& owner);

  private:
    struct Work {
        enum Kind { Blocked, Terminate, Ask, PassedUnseen } kind = Blocked;
        GateFlow flow;
        GateOwner owner;
        uint64_t holdId = 0;
        uint64_t passes = 0;
    };
    void Push(Work w);
    void Ask(const Work& w);
    void TableChanged() { tableEvents_.fetch_add(1, std::memory_order_relaxed); }

    Firewall& fw_;
    Gate* gate_ = nullptr;
    int eventFd_ = -1;
    int selfPid_ = 0;
    // Drain runs from the loop and from a running cycle's yields; never nested.
    bool draining_ = false;
    std::atomic<SecurityLevel> level_{SecurityLevel::Normal};
    std::atomic<uint64_t> tableEvents_{0};

    std::mutex queueLock_;
    std::deque<Work> queue_;

    std::mutex rulesLock_;
    std::shared_ptr<const std::unordered_map<std::string, std::string>> rules_;
    FileStamp rulesStamp_;  // of Firewall.dat when the copy was made

    // Held flows by program, waiting for the answer about it.
    struct Held {
        uint64_t holdId = 0;
        ConnectionEntry entry;
    };
    std::map<std::string, std::vector<Held>> holds_;
};

}  // namespace ov
