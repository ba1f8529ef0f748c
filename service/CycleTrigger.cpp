#include "service/CycleTrigger.h"

#include <algorithm>

namespace ov {

void CycleTrigger::GateCount(uint64_t count, uint64_t questions) {
    if (questions != questions_) {
        questions_ = questions;
        listDue_ = true;
        followUp_ = true;
    }
    if (count == gateCount_) return;
    gateCount_ = count;
    NewConnections();
}

void CycleTrigger::NewConnections() {
    if (Quiet()) {
        SweepWanted();
        return;
    }
    listDue_ = true;
    followUp_ = true;
}

bool CycleTrigger::ListWanted() {
    const TimePoint now = clock_.Now();
    if (!Spaced(lastShown_, now)) {
        shownDue_ = true;
        return false;
    }
    Ran(now);
    return true;
}

void CycleTrigger::Ran(TimePoint now) {
    due_ = false;
    listDue_ = false;
    sweepDue_ = false;
    shownDue_ = false;
    lastCycle_ = now;
    lastShown_ = now;
}

CycleTrigger::Step CycleTrigger::Tick() {
    const TimePoint now = clock_.Now();
    lastTick_ = now;
    if (shownDue_ && Spaced(lastShown_, now)) {
        Ran(now);
        return Step::Full;
    }
    if (mode_ == Mode::Polling) return Step::Check;
    const bool spaced = Spaced(lastCycle_, now);
    const bool sweep = sweepDue_ && now - sweepSince_ >= kSweep;
    const bool listed = due_ || (spaced && listDue_) || (spaced && followUp_);
    if (!listed && !sweep) return Step::Nothing;
    // The cycle a second after a decision.
    if (!due_ && !(spaced && listDue_) && !sweep) followUp_ = false;
    // Any cycle brings the whole list up to date (a window waiting for it
    // gets its list too), but only a cycle run for a window counts for the
    // spacing of those.
    const std::optional<TimePoint> shown = lastShown_;
    Ran(now);
    lastShown_ = shown;
    return listed ? Step::Full : Step::Sweep;
}

std::optional<CycleTrigger::TimePoint> CycleTrigger::NextDue() const {
    std::optional<TimePoint> next;
    const auto take = [&next](TimePoint t) { next = next ? std::min(*next, t) : t; };
    // TimePoint::min() stands for "at once".
    if (shownDue_) take(lastShown_ ? *lastShown_ + kSpacing : TimePoint::min());
    if (mode_ == Mode::Polling) {
        // Every tick checks the table, whatever was reported.
        take(lastTick_ ? *lastTick_ + kTick : TimePoint::min());
        return next;
    }
    if (due_) take(TimePoint::min());
    if (listDue_ || followUp_) take(lastCycle_ ? *lastCycle_ + kSpacing : TimePoint::min());
    if (sweepDue_) take(sweepSince_ + kSweep);
    return next;
}

}  // namespace ov
