/*
 * Take says which periodic work is due and restarts its period from now, and Next gives the
 * earliest time among the work still wanted.
 */
#include "service/LoopTimer.h"

#include <algorithm>

namespace ov {

LoopTimer::Due LoopTimer::Take() {
    const TimePoint now = clock_.Now();
    Due due;
    if (!lastTick_ || now - *lastTick_ >= kTick) {
        due.tick = true;
        lastTick_ = now;
    }
    if (!lastSecond_ || now - *lastSecond_ >= kSecond) {
        due.second = true;
        lastSecond_ = now;
    }
    return due;
}

std::optional<LoopTimer::TimePoint> LoopTimer::Next(const Wanted& wanted) const {
    std::optional<TimePoint> next;
    const auto take = [&next](TimePoint t) { next = next ? std::min(*next, t) : t; };
    // Work that has never run counts as overdue: the minimum is raised to now below.
    if (wanted.ticks) take(lastTick_ ? *lastTick_ + kTick : TimePoint::min());
    if (wanted.seconds) take(lastSecond_ ? *lastSecond_ + kSecond : TimePoint::min());
    if (wanted.cycle) take(*wanted.cycle);
    if (!next) return next;
    return std::max(*next, clock_.Now());
}

}  // namespace ov
