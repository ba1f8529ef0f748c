#include "service/CycleTrigger.h"

namespace ov {

void CycleTrigger::GateCount(uint64_t count) {
    if (count == gateCount_) return;
    gateCount_ = count;
    NewConnections();
}

void CycleTrigger::NewConnections() {
    listDue_ = true;
    followUp_ = true;
}

bool CycleTrigger::ListWanted() {
    if (sinceShown_ < kSpacingTicks) {
        shownDue_ = true;
        return false;
    }
    Ran();
    return true;
}

void CycleTrigger::Ran() {
    due_ = false;
    listDue_ = false;
    shownDue_ = false;
    sinceCycle_ = 0;
    sinceShown_ = 0;
}

CycleTrigger::Step CycleTrigger::Tick() {
    if (sinceCycle_ < kSpacingTicks) ++sinceCycle_;
    if (sinceShown_ < kSpacingTicks) ++sinceShown_;
    if (shownDue_ && sinceShown_ >= kSpacingTicks) {
        Ran();
        return Step::Full;
    }
    if (mode_ == Mode::Polling) return Step::Check;
    const bool spaced = sinceCycle_ >= kSpacingTicks;
    if (!due_ && !(spaced && listDue_)) {
        // The cycle a second after a decision.
        if (!(spaced && followUp_)) return Step::Nothing;
        followUp_ = false;
    }
    // Any cycle brings the whole list up to date (a window waiting for it
    // gets its list too), but only a cycle run for a window counts for the
    // spacing of those.
    const int sinceShown = sinceShown_;
    Ran();
    sinceShown_ = sinceShown;
    return Step::Full;
}

}  // namespace ov
