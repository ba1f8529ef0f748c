// The kernel's fast path on Linux: cgroup BPF socket hooks (see
// platform/KernelFastPath.h), built from bpf/FastPath.bpf.c at build time
// and embedded in the program.
#pragma once

#include <memory>
#include <string>

#include "platform/KernelFastPath.h"

namespace ov {

std::unique_ptr<KernelFastPath> MakeLinuxFastPath();

// The mount point of the cgroup v2 hierarchy in a /proc/self/mountinfo
// text; empty when there is none. On a hybrid layout it is the unified
// mount next to the v1 ones.
std::string FindCgroup2Mount(const std::string& mountinfo);

}  // namespace ov
