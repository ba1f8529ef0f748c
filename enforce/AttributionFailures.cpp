/*
 * Gathers refused flows from the gate and turns them into log lines for the service. Note only
 * stores or counts under the lock; TakeLines moves that state out under the same lock and builds
 * the texts after releasing it, so formatting never holds up a gate thread. Only TakeLines ends a
 * burst, when no failure came since its previous call, so it has to be called repeatedly.
 */
#include "enforce/AttributionFailures.h"

#include <cstring>

#include "core/Connection.h"

namespace ov {

AttributionFailures::AttributionFailures(SteadyClock& clock, std::size_t namedPerBurst,
                                         std::chrono::seconds summaryEvery)
    : clock_(clock), namedPerBurst_(namedPerBurst), summaryEvery_(summaryEvery) {
    named_.reserve(namedPerBurst_);
}

std::string AttributionFailures::FlowText(const Flow& f) {
    const bool ports = HasPorts(f.protocol);
    auto end = [&](const std::array<uint8_t, 16>& a, uint16_t port) {
        return ports ? EndpointText(f.family, a, port) : AddressText(f.family, a);
    };
    // Written in the direction the flow goes.
    const std::string local = end(f.localAddress, f.localPort);
    const std::string remote = end(f.remoteAddress, f.remotePort);
    return TransportName(f.family, f.protocol) + (f.inbound ? ", příchozí, " : ", odchozí, ") +
           (f.inbound ? remote + " -> " + local : local + " -> " + remote);
}

std::string AttributionFailures::Reason(AttributionStep step, int error) {
    std::string what;
    switch (step) {
        case AttributionStep::SocketLookup:
            what = "dotaz na soket v jádře (sock_diag) selhal";
            break;
        case AttributionStep::SocketTables:
            what = "tabulky soketů v /proc/net nelze číst";
            break;
        case AttributionStep::Processes:
            what = "procesy v /proc nelze projít";
            break;
    }
    return error != 0 ? what + ": " + std::strerror(error) : what;
}

void AttributionFailures::Note(const Flow& flow, AttributionStep step, int error) {
    bool begins = false;
    {
        std::lock_guard lock(lock_);
        ++total_;
        newSinceTake_ = true;
        if (namedInBurst_ < namedPerBurst_) {
            if (namedInBurst_ == 0) {
                // The summary interval runs from the burst's first failure, so a long burst is
                // first summed up one whole interval after it began.
                lastSummary_ = clock_.Now();
                begins = true;
            }
            ++namedInBurst_;
            named_.push_back({flow, step, error});
        } else {
            ++unnamed_;
            lastStep_ = step;
            lastError_ = error;
        }
    }
    // Called after the lock is released: a callback that reached Busy or TakeLines would otherwise
    // lock the same mutex twice.
    if (begins && burstBegins_) burstBegins_();
}

bool AttributionFailures::Busy() const {
    std::lock_guard lock(lock_);
    // namedInBurst_ stays set after the lines are taken, so this holds until a quiet TakeLines
    // ends the burst.
    return namedInBurst_ != 0 || unnamed_ != 0 || !named_.empty();
}

std::vector<std::string> AttributionFailures::TakeLines() {
    std::vector<Failure> named;
    uint64_t summed = 0;
    AttributionStep step;
    int error;
    {
        std::lock_guard lock(lock_);
        named.swap(named_);
        // The swap gave the reserved buffer away. With it renewed, Note's push_back never has to
        // grow the vector, as a burst names at most namedPerBurst_ flows.
        named_.reserve(namedPerBurst_);
        const bool burstOver = !newSinceTake_;
        const auto now = clock_.Now();
        // With the defaults, ten quick failures give three named lines at the first call; the
        // other seven wait for a call that finds nothing new, or until 60 seconds have passed
        // since lastSummary_.
        if (unnamed_ != 0 && (burstOver || now - lastSummary_ >= summaryEvery_)) {
            summed = unnamed_;
            unnamed_ = 0;
            lastSummary_ = now;
        }
        step = lastStep_;
        error = lastError_;
        // A quiet second ends the burst: the next failure is named again.
        if (burstOver && unnamed_ == 0) namedInBurst_ = 0;
        newSinceTake_ = false;
    }
    std::vector<std::string> lines;
    for (const Failure& f : named)
        lines.push_back("Spojení (" + FlowText(f.flow) +
                        ") bylo odmítnuto: služba nemohla zjistit jeho aplikaci, protože " +
                        Reason(f.step, f.error) + ".");
    if (summed != 0)
        lines.push_back("Dalších " + std::to_string(summed) +
                        " spojení bylo odmítnuto: služba nemohla zjistit jejich aplikaci "
                        "(naposledy proto, že " +
                        Reason(step, error) + ").");
    return lines;
}

uint64_t AttributionFailures::total() const {
    std::lock_guard lock(lock_);
    return total_;
}

}  // namespace ov
