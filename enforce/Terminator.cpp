#include "enforce/Terminator.h"

namespace ov {

KillResult TerminateProgram(Platform& os, int pid, uint64_t startTime) {
    if (pid <= 1 || pid == os.SelfPid()) return KillResult::Refused;
    // The platform opens a pidfd, checks the start time through it and
    // signals through it, so a pid reused in between is never hit.
    return os.KillProcess(pid, startTime);
}

}  // namespace ov
