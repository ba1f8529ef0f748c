// What the gate needs of the machine: the queues, the kernel rules feeding
// them, the socket owners and a clock. Not owned: they outlive the gate.
#pragma once

#include <vector>

#include "platform/KernelRuleSet.h"
#include "platform/PacketQueue.h"
#include "platform/SocketOwners.h"
#include "platform/SteadyClock.h"

namespace ov {

struct GateParts {
    // One queue per core, each with a reader of its own: queue i is bound to
    // the gate's first queue number + i.
    std::vector<PacketQueue*> queues;
    KernelRuleSet& rules;
    SocketOwnerLookup& sockets;
    SteadyClock& clock;
};

}  // namespace ov
