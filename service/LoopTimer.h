// When the service's loop wakes by itself. At rest nothing is due and the
// loop sleeps in poll until a descriptor wakes it (a window, the gate, the
// kernel's notices, a watched folder); its timer is armed only for the work
// that is due:
//   - the tick (every 100 ms) while one of its parts has work under way (a
//     site reading, a summary of refusals, the poll of the TCP table);
//   - the second (once a second) while a once-a-second check has something
//     to look at (questions open with a time limit, drops and failures to
//     sum up, a file or folder that cannot be watched and is looked at);
//   - the monitor cycle when it is due (CycleTrigger::NextDue);
//   - the end of the reports' rest: the kernel's reports of connections made
//     and closed, and of sockets gone, come with every connection; once the
//     loop has taken them it looks at them again only kReportRest later, so
//     that a busy machine wakes it a few times a second, not for each
//     connection. Nothing waits for them: the gate and the kernel's hooks
//     have decided; they bring the traffic lines, the counters and the port
//     guard up to date.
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
    static constexpr std::chrono::milliseconds kReportRest{250};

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
        bool reportsResting = false;     // the reports' descriptors are left alone
    };
    // When the loop must wake by itself next (never before now); none:
    // only a descriptor wakes it.
    std::optional<TimePoint> Next(const Wanted& wanted) const;

    // The loop took the kernel's reports now.
    void ReportsTaken() { lastReports_ = clock_.Now(); }
    // Whether the loop waits for reports now (their rest is over).
    bool ReportsWatched() const {
        return !lastReports_ || clock_.Now() - *lastReports_ >= kReportRest;
    }

  private:
    SteadyClock& clock_;
    std::optional<TimePoint> lastTick_, lastSecond_, lastReports_;
};

}  // namespace ov
