// Keeps the kernel's fast path in step with the rules and the level, and
// turns its refusals into the traffic log's "Blocked" lines.
//
// The verdict map is keyed by the program file (device, inode) now at each
// path that has a rule Trust, Block or Terminate; the folders of those paths
// are watched, so that a program replaced under its path (an upgrade gives
// it a new inode) keeps its path's rule, and the file that left the path
// (deleted, or still running from its old inode) loses it.
//
// Sockets that trusted programs bind get the listener mark, and the kernel
// rules let new inbound flows to them through. The mark carries a
// generation: whenever trust is taken from any program (its rule, the level,
// its file replaced), the rules move to the next generation first, then the
// hooks, so that listeners bound while trusted are judged at the gate again.
// Should the rules not move, no listener passes unqueued any more, and the
// security log says so.
//
// A flood of refusals does not flood the disk: the first refusal of a
// program is logged at once, the rest are counted and summarised in one
// line a second while they go on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core/Types.h"
#include "platform/KernelFastPath.h"
#include "platform/KernelRuleSet.h"

namespace ov {

class Firewall;

class FastPathFeeder {
  public:
    // Ticks (of the service's 100 ms timer) between summaries of one program.
    static constexpr unsigned kSummaryTicks = 10;

    FastPathFeeder(Firewall& fw, KernelFastPath& fastPath);

    // Renews the verdict map from the stored rules (and the watches). False
    // when the kernel did not take it.
    bool Refresh();
    bool SetLevel(SecurityLevel level);

    // Trusted listeners from now on: the kernel rules were installed with
    // listener mark `base | first`; the generation takes the bits of
    // `genMask` (generation 0 is never given to a socket). `remember` keeps
    // each next generation before anything gives it (false: it could not,
    // and no listener passes any more). False, and none, when the hooks did
    // not take it.
    bool UseListenerRules(KernelRuleSet& rules, uint32_t base, uint32_t genMask, uint32_t first,
                          std::function<bool(uint32_t)> remember = {});
    // The listener mark the rules let through now; 0: none.
    uint32_t listenerMark() const { return generation_ == 0 ? 0 : base_ | generation_; }

    // Reads the refusals waiting: log lines, counts, and the kills that
    // rule Terminate asks for.
    void OnRefusals();
    // Every 100 ms: summaries that are due, refusals the kernel could only count.
    void Tick();
    // True while refusals are being summed up: the ticks have work.
    bool Busy() const { return !recent_.empty(); }

    // Refusals seen (from the events) since the start.
    uint64_t refusals() const { return refusals_; }
    // The verdicts given to the kernel by the last Refresh, by path.
    const std::map<std::string, FastVerdict>& verdictsByPath() const { return byPath_; }

  private:
    struct Recent {
        unsigned ticksLeft = kSummaryTicks;
        uint64_t more = 0;  // refusals since the last line
        ConnectionEntry last;
    };
    ConnectionEntry EntryOf(const FastRefusal& r);
    // Trust was taken from a program: listeners move to the next generation.
    void TrustTaken();
    // No listener passes unqueued any more.
    void StopListeners(const std::string& why);

    Firewall& fw_;
    KernelFastPath& fp_;
    std::map<ExeId, std::string> pathOf_;
    std::map<std::string, FastVerdict> byPath_;
    std::map<std::string, Recent> recent_;
    std::set<ExeId> trusted_;  // by the rules given last
    SecurityLevel level_ = SecurityLevel::Normal;
    KernelRuleSet* rules_ = nullptr;
    uint32_t base_ = 0, genMask_ = 0, generation_ = 0;
    std::function<bool(uint32_t)> remember_;
    uint64_t refusals_ = 0;
    uint64_t lostReported_ = 0;
    unsigned ticks_ = 0;
};

}  // namespace ov
