/*
 * Cuts the calling thread's capabilities down to a given list and reads back the effective set.
 * Threads already running keep theirs, so the cut belongs before they start.
 */
#include "service/Privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ov {

namespace {

int LastCapability() {
    std::ifstream in("/proc/sys/kernel/cap_last_cap");
    int last = 0;
    // Staying below 64 keeps cap / 32 within the two words passed to capset.
    if (in >> last && last > 0 && last < 64) return last;
    return CAP_LAST_CAP;
}

}  // namespace

std::vector<int> ServiceCapabilities() {
    // CAP_BPF loads the socket hooks and CAP_PERFMON lets them read the
    // caller's program file; attaching them takes CAP_NET_ADMIN.
    return {CAP_NET_ADMIN, CAP_KILL, CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH, CAP_BPF, CAP_PERFMON};
}

bool KeepOnlyCapabilities(const std::vector<int>& keep, std::string* error) {
    const int last = LastCapability();
    // The bounding set goes first: dropping from it takes CAP_SETPCAP, which the capset below
    // removes unless it is in `keep`. EINVAL means the kernel does not know that capability, so
    // there is nothing to drop.
    for (int cap = 0; cap <= last; ++cap) {
        if (std::find(keep.begin(), keep.end(), cap) != keep.end()) continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
            if (error) *error = std::string("PR_CAPBSET_DROP: ") + std::strerror(errno);
            return false;
        }
    }
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2]{};
    for (int cap : keep) {
        if (cap < 0 || cap > last) continue;
        // Capability 39, for example, is bit 7 of data[1].
        data[cap / 32].permitted |= 1u << (cap % 32);
        data[cap / 32].effective |= 1u << (cap % 32);
    }
    if (::syscall(SYS_capset, &header, data) != 0) {
        if (error) *error = std::string("capset: ") + std::strerror(errno);
        return false;
    }
    return true;
}

unsigned long long EffectiveCapabilityMask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The mask is hexadecimal and follows the 7 characters of "CapEff:"; without such a line
        // the result is 0.
        if (line.rfind("CapEff:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
    }
    return 0;
}

}  // namespace ov
