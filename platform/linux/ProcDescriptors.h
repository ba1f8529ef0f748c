// The /proc descriptor scanner: the processes, and which of them hold a
// socket (links "socket:[inode]" in /proc/PID/fd), and whether a process
// sees this process's mounts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ov {

// The positive decimal names in a folder ("/proc", "/proc/PID/task"), in
// ascending order; empty when the folder cannot be read (`*error` gets the
// errno then).
std::vector<int> NumericEntries(const std::string& dir, int* error = nullptr);

// Visits (inode, pid) for every link "socket:[inode]" to one of `inodes` in
// the fd folders `procDir`/PID/fd, in ascending pid order; stops as soon as
// `visit` returns false. 0, or the errno of a failure of this process's own
// (`procDir` unreadable, no descriptor or memory left to read a process's
// descriptors): the answer may then be incomplete. A process that is gone
// or hides its descriptors is passed over.
int ForEachSocketHolder(const std::vector<uint32_t>& inodes, const std::string& procDir,
                        const std::function<bool(uint32_t, int)>& visit);

// True when `procDir`/PID/ns/mnt names the machine's mount namespace: that of
// `procDir`/1, or of `procDir`/self when the first process cannot be read;
// false when it names another, or either cannot be read while the other can.
bool SameMountNamespace(int pid, const std::string& procDir);

}  // namespace ov
