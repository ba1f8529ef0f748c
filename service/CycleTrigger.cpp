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

CycleTrigger::Step CycleTrigger::Tick() {
    if (mode_ == Mode::Polling) return Step::Check;
    if (sinceCycle_ < kSpacingTicks) ++sinceCycle_;
    const bool spaced = sinceCycle_ >= kSpacingTicks;
    if (!due_ && !(spaced && listDue_)) {
        // The cycle a second after a decision.
        if (!(spaced && followUp_)) return Step::Nothing;
        followUp_ = false;
    }
    // Any cycle brings the whole list up to date.
    due_ = false;
    listDue_ = false;
    sinceCycle_ = 0;
    return Step::Full;
}

}  // namespace ov
