// The kernel's reports of TCP connections made and closed, handed to the
// monitor, which writes the traffic lines and keeps the counters from them
// without listing the machine's sockets. A connection the monitor cannot
// attribute (made by a process that is gone; the first one accepted by a
// listener opened before the kernel's hooks, whose process only a listing
// names), and reports lost for lack of room, leave the list to a listing:
// the cycle trigger is told.
#pragma once

#include <chrono>
#include <cstdint>

namespace ov {

class CycleTrigger;
class Firewall;
class KernelFastPath;
class SteadyClock;

class TrafficFeed {
  public:
    TrafficFeed(KernelFastPath& fastPath, Firewall& fw, CycleTrigger& trigger, SteadyClock& clock)
        : fastPath_(fastPath), fw_(fw), trigger_(trigger), clock_(clock) {}

    // Readable while reports wait; -1 while the kernel's hooks do not run.
    int Fd() const;
    // Hands every waiting report to the monitor.
    void Drain();

    // How often the kernel's count of lost reports is looked at.
    static constexpr std::chrono::seconds kLostCheck{1};

  private:
    KernelFastPath& fastPath_;
    Firewall& fw_;
    CycleTrigger& trigger_;
    SteadyClock& clock_;
    uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point lostChecked_{};
    bool checkedOnce_ = false;
};

}  // namespace ov
