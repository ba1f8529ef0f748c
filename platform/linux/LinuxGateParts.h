// The gate's parts on Linux: the netfilter queues (one per core unless told
// otherwise), the kernel rules, the socket owners from sock_diag and /proc,
// and the system's monotonic clock.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/GateParts.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/LinuxSocketOwners.h"
#include "platform/linux/NfQueue.h"

namespace ov {

class LinuxGateParts {
  public:
    explicit LinuxGateParts(std::string procDir = "/proc", std::size_t queues = QueuesForCores())
        : sockets_(std::move(procDir)) {
        for (std::size_t i = 0; i < std::max<std::size_t>(1, queues); ++i)
            queues_.push_back(std::make_unique<NfQueue>());
    }
    LinuxGateParts(const LinuxGateParts&) = delete;
    LinuxGateParts& operator=(const LinuxGateParts&) = delete;

    GateParts parts() {
        GateParts p{{}, rules_, sockets_, clock_};
        for (auto& q : queues_) p.queues.push_back(q.get());
        return p;
    }
    // The rules' own counters (runs the tools: not for the gate's thread).
    const KernelRules& rules() const { return rules_; }

  private:
    std::vector<std::unique_ptr<NfQueue>> queues_;
    KernelRules rules_;
    LinuxSocketOwners sockets_;
    SystemSteadyClock clock_;
};

}  // namespace ov
