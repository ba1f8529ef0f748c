#include "service/CycleTrigger.h"

namespace ov {

void CycleTrigger::GateCount(uint64_t count) {
    if (count == gateCount_) return;
    gateCount_ = count;
    NewConnections();
}

void CycleTrigger::NewConnections() {
    due_ = true;
    settleLeft_ = kSettleTicks;
}

CycleTrigger::Step CycleTrigger::Tick() {
    if (mode_ == Mode::Polling) return Step::Check;
    if (due_) {
        due_ = false;
        return Step::Full;
    }
    if (settleLeft_ > 0) {
        --settleLeft_;
        return Step::Check;
    }
    return Step::Nothing;
}

}  // namespace ov
