// When the service's loop wakes by itself. At rest nothing is due and the
// loop sleeps in poll until a descriptor wakes it (a window, the gate, the
// kernel's notices, a watched folder); its timer is armed only for the work
// that is due:
//   - the tick (every 100 ms) while one of its parts has work under way (a
//     site reading, a summary of refusals, the poll of the TCP table);
//   - the second (once a second) while a once-a-second check has something
//     to look at (questions open with a time limit, drops and failures to
//     sum up, a file or folder that cannot be watched and is looked at);
//   - the monitor cycle when it is due (CycleTrigger::NextDue).
// Work due at a wake that came early (a descriptor) is done then, and its
// next turn counted from there.
#pragma once

#include <chrono>
#include <optional>

#include "platform/SteadyClock.h"

namespace ov {

class LoopTimer {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds kTick{100};
    static constexpr std::chrono::milliseconds kSecond{1000};

    explicit LoopTimer(SteadyClock& clock) : clock_(clock) {}

    // What the loop does at this wake, by the clock now.
    struct Due {
        bool tick = false;
        bool second = false;
    };
    Due Take();

    // What is waiting, after the wake's work.
    struct Wanted {
        bool ticks = false;
        bool seconds = false;
        std::optional<TimePoint> cycle;  // CycleTrigger::NextDue
    };
    // When the loop must wake by itself next (never before now); none:
    // only a descriptor wakes it.
    std::optional<TimePoint> Next(const Wanted& wanted) const;

  private:
    SteadyClock& clock_;
    std::optional<TimePoint> lastTick_, lastSecond_;
};

}  // namespace ov
