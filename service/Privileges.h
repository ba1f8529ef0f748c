// The service runs as root but keeps only the capabilities it uses.
#pragma once

#include <string>
#include <vector>

namespace ov {

// Drops every other capability from the bounding set and from the
// permitted, effective and inheritable sets, for this process and whatever
// it starts. False, with the reason, when the kernel refused.
bool KeepOnlyCapabilities(const std::vector<int>& keep, std::string* error);

// The capabilities the service needs: cutting and the kernel's tables
// (CAP_NET_ADMIN), freezing, thawing and killing (CAP_KILL), and reading
// other users' processes (CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH).
std::vector<int> ServiceCapabilities();

// The process's effective capability mask (CapEff of /proc/self/status).
unsigned long long EffectiveCapabilityMask();

}  // namespace ov
