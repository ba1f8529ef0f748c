// What the service does to its own process before anything else.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace ov {

// The folder of the running program (the program folder); "/" for one at
// the root, empty when it cannot be read.
std::string RunningProgramFolder();

// The soft descriptor limit raised to the hard one: the gate, the monitor
// and every window's connection all need descriptors. Returns the limit now
// in force.
uint64_t RaiseDescriptorLimit();

// The signals that end the service (TERM, INT, HUP) blocked and delivered
// through the returned descriptor, so that they arrive through the loop and
// never in the middle of a cycle; a broken pipe is ignored. -1 on failure.
int EndSignalsDescriptor();

}  // namespace ov
