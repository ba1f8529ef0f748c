// The gate's parts on Linux: the netfilter queue, the kernel rules, the
// socket owners from sock_diag and /proc, and the system's monotonic clock.
#pragma once

#include <string>

#include "platform/GateParts.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/LinuxSocketOwners.h"
#include "platform/linux/NfQueue.h"

namespace ov {

class LinuxGateParts {
  public:
    explicit LinuxGateParts(std::string procDir = "/proc") : sockets_(std::move(procDir)) {}
    LinuxGateParts(const LinuxGateParts&) = delete;
    LinuxGateParts& operator=(const LinuxGateParts&) = delete;

    GateParts parts() { return {queue_, rules_, sockets_, clock_}; }
    // The rules' own counters (runs the tools: not for the gate's thread).
    const KernelRules& rules() const { return rules_; }

  private:
    NfQueue queue_;
    KernelRules rules_;
    LinuxSocketOwners sockets_;
    SystemSteadyClock clock_;
};

}  // namespace ov
