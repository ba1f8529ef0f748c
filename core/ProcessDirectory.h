// Attributing the parsed connections to the programs that own them.
#pragma once

#include <vector>

#include "core/Types.h"
#include "platform/Platform.h"

namespace ov {

// Walks every running process; the first entry of each process id gets the
// program file exactly as the kernel reports it, and the process's start
// time. Further entries of the same process keep an empty ExePath.
void ResolveProcessPaths(Platform& os, std::vector<ConnectionEntry>& connections);

}  // namespace ov
