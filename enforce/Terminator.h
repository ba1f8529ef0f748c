// Killing a program under the rule Terminate.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

namespace ov {

// Kills pid only if it still has startTime, so that a reused pid never kills
// another program. Returns what happened.
KillResult TerminateProgram(Platform& os, int pid, uint64_t startTime);

}  // namespace ov
