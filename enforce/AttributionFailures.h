// Flows the gate refused because the service itself could not find their
// program (the kernel's socket lookup failed, no descriptor was left, /proc
// could not be read): never a silent refusal. The gate's threads note each
// one at once, without waiting; the service's loop takes the security log's
// lines about once a second.
//
// A burst is named and summed up, never written line by line: its first few
// flows are named one by one, the rest are counted and summed up at most
// once every `summaryEvery` while the failures go on, and once more when
// they stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "enforce/Gate.h"
#include "platform/SteadyClock.h"

namespace ov {

enum class AttributionStep {
    SocketLookup,  // the kernel's exact socket lookup
    SocketTables,  // the socket tables of the other transports
    Processes,     // the processes holding the socket
};

class AttributionFailures {
  public:
    explicit AttributionFailures(SteadyClock& clock, std::size_t namedPerBurst = 3,
                                 std::chrono::seconds summaryEvery = std::chrono::seconds(60));

    // The gate's threads: `flow` was refused because `step` failed with errno `error`.
    void Note(const Flow& flow, AttributionStep step, int error);
    // Called on the gate's thread when a burst begins (set before the gate
    // runs): it wakes the service's loop and must never wait.
    void SetBurstBegins(std::function<void()> begins) { burstBegins_ = std::move(begins); }
    // The service's thread: the lines for the security log since the last call.
    std::vector<std::string> TakeLines();
    // True while a burst is under way: TakeLines, about once a second, has
    // lines to give or the burst's end to find.
    bool Busy() const;
    uint64_t total() const;

    // "TCP, odchozí, 192.0.2.1:40000 -> 198.51.100.7:443": how a line names a flow.
    static std::string FlowText(const Flow& flow);

  private:
    struct Failure {
        Flow flow;
        AttributionStep step;
        int error;
    };
    static std::string Reason(AttributionStep step, int error);

    SteadyClock& clock_;
    std::function<void()> burstBegins_;
    const std::size_t namedPerBurst_;
    const std::chrono::seconds summaryEvery_;
    mutable std::mutex lock_;
    std::vector<Failure> named_;    // to be written one by one
    std::size_t namedInBurst_ = 0;  // named since the burst began
    uint64_t unnamed_ = 0;          // counted since the last summary
    AttributionStep lastStep_ = AttributionStep::SocketLookup;
    int lastError_ = 0;
    bool newSinceTake_ = false;  // a failure since the last TakeLines
    std::chrono::steady_clock::time_point lastSummary_{};
    uint64_t total_ = 0;
};

}  // namespace ov
