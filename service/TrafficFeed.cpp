/*
 * Passes the kernel's connection reports to the firewall one by one and sums up for the cycle
 * trigger what they left open. One drain tells the trigger at most once that reports came and at
 * most once that a listing is needed, however many reports there were.
 */
#include "service/TrafficFeed.h"

#include "platform/KernelFastPath.h"
#include "platform/SteadyClock.h"
#include "service/CycleTrigger.h"
#include "service/Firewall.h"

namespace ov {

int TrafficFeed::Fd() const { return fastPath_.running() ? fastPath_.TrafficFd() : -1; }

void TrafficFeed::Drain() {
    bool unattributed = false;
    const std::size_t drained = fastPath_.DrainTraffic([&](const FastTraffic& t) {
        if (t.kind == FastTraffic::Kind::Closed) {
            fw_.ConnectionClosed(t.cookie);
            return;
        }
        // Without an owner only an accepted connection can still be attributed; an opened one
        // counts as unattributed at once.
        const bool named =
            t.owner
                ? fw_.ConnectionOpened(t.flow, t.cookie, t.owner->uid, t.owner->pid,
                                       t.owner->startTime, t.owner->exe.dev, t.owner->exe.ino)
                : t.kind == FastTraffic::Kind::Accepted && fw_.ConnectionAccepted(t.flow, t.cookie);
        if (!named) unattributed = true;
    });
    const auto now = clock_.Now();
    if (!checkedOnce_ || now - lostChecked_ >= kLostCheck) {
        checkedOnce_ = true;
        lostChecked_ = now;
        const uint64_t lost = fastPath_.counters().trafficLost;
        // lost_ starts at 0, so reports lost before the first check count as well; later only a
        // changed total does.
        if (lost != lost_) unattributed = true;
        lost_ = lost;
    }
    if (drained > 0) trigger_.Reported();
    if (unattributed) trigger_.Unreported();
}

}  // namespace ov
