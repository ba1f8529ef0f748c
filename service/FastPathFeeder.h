// Keeps the kernel's fast path in step with the rules and the level, and
// turns its refusals into the traffic log's "Blocked" lines.
//
// The verdict map is keyed by the program file (device, inode) now at each
// path that has a rule Trust, Block or Terminate; the folders of those paths
// are watched, so that a program replaced under its path (an upgrade gives
// it a new inode) keeps its path's rule, and the file that left the path
// (deleted, or still running from its old inode) loses it.
//
// A flood of refusals does not flood the disk: the first refusal of a
// program is logged at once, the rest are counted and summarised in one
// line a second while they go on.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include "core/Types.h"
#include "platform/KernelFastPath.h"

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

    Firewall& fw_;
    KernelFastPath& fp_;
    std::map<ExeId, std::string> pathOf_;
    std::map<std::string, FastVerdict> byPath_;
    std::map<std::string, Recent> recent_;
    uint64_t refusals_ = 0;
    uint64_t lostReported_ = 0;
    unsigned ticks_ = 0;
};

}  // namespace ov
