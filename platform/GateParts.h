// What the gate needs of the machine: the queue, the kernel rules feeding
// it, the socket owners and a clock. Not owned: they outlive the gate.
#pragma once

#include "platform/KernelRuleSet.h"
#include "platform/PacketQueue.h"
#include "platform/SocketOwners.h"
#include "platform/SteadyClock.h"

namespace ov {

struct GateParts {
    PacketQueue& queue;
    KernelRuleSet& rules;
    SocketOwnerLookup& sockets;
    SteadyClock& clock;
};

}  // namespace ov
