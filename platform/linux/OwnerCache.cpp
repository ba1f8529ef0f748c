#include "platform/linux/OwnerCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/ProcDescriptors.h"
#include "platform/linux/Support.h"

namespace ov {

namespace {
constexpr std::size_t kMaxCached = 4096;
}  // namespace

uint64_t StatStartTime(const std::string& line) {
    char state = 0;
    uint64_t start = 0;
    return sys::ParseStatLine(line.c_str(), state, start) ? start : 0;
}

uint64_t OwnerCache::StartTimeOf(int pid) const {
    char state = 0;
    uint64_t start = 0;
    const std::string path = procDir_ + "/" + std::to_string(pid) + "/stat";
    return sys::ParseStat(path.c_str(), state, start) ? start : 0;
}

OwnerCache::OwnerCache(std::string procDir, SteadyClock* clock)
    : procDir_(std::move(procDir)), clock_(clock ? *clock : machineClock_) {}

void OwnerCache::Clear() { cache_.clear(); }

bool OwnerCache::StillValid(const SocketHolders& h) {
    // Every holder must still be the same process (a pid reused by another
    // program would name the wrong owner) running the same file (an exec
    // keeps the pid and the socket).
    if (h.pids.empty() || h.exePaths.size() != h.pids.size()) return false;
    for (std::size_t i = 0; i < h.pids.size(); ++i) {
        const uint64_t start = StartTimeOf(h.pids[i]);
        if (start == 0 || start != h.startTimes[i]) return false;
        const std::string exe = procDir_ + "/" + std::to_string(h.pids[i]) + "/exe";
        if (sys::ReadLink(exe).value_or("") != h.exePaths[i]) return false;
    }
    return true;
}

void OwnerCache::Complete(SocketHolders& h) {
    std::sort(h.pids.begin(), h.pids.end());
    h.pids.erase(std::unique(h.pids.begin(), h.pids.end()), h.pids.end());
    h.startTimes.clear();
    std::vector<int> alive;
    for (int pid : h.pids) {
        const uint64_t start = StartTimeOf(pid);
        if (start == 0) continue;  // gone since the scan
        alive.push_back(pid);
        h.startTimes.push_back(start);
    }
    h.pids.swap(alive);
    h.exePath.clear();
    h.sameMounts = true;
    h.exePaths.clear();
    h.sameMountsEach.clear();
    if (h.pids.empty()) return;
    for (int pid : h.pids) {
        h.sameMountsEach.push_back(SameMountNamespace(pid, procDir_));
        h.exePaths.push_back(
            sys::ReadLink(procDir_ + "/" + std::to_string(pid) + "/exe").value_or(""));
    }
    h.sameMounts = h.sameMountsEach[0];
    h.exePath = h.exePaths[0];
}

void OwnerCache::Remember(uint32_t inode, const SocketHolders& h, std::chrono::seconds kept) {
    if (cache_.size() >= kMaxCached) cache_.clear();
    cache_[inode] = Cached{h, clock_.Now() + kept};
}

bool OwnerCache::FromRecord(int pid, uint64_t startTime, SocketHolders& out) {
    if (pid <= 0 || startTime == 0) return false;
    SocketHolders h;
    h.pids.push_back(pid);
    Complete(h);
    if (h.pids.empty() || h.startTimes[0] != startTime) return false;
    ++fromRecords_;
    out = std::move(h);
    return true;
}

bool OwnerCache::Find(uint32_t inode, SocketHolders& out, int* error, std::chrono::seconds kept) {
    if (error) *error = 0;
    if (inode == 0) return false;
    if (auto it = cache_.find(inode); it != cache_.end()) {
        if (clock_.Now() < it->second.until && StillValid(it->second.holders)) {
            ++hits_;
            out = it->second.holders;
            return true;
        }
        cache_.erase(it);
    }
    // Every holder counts (a socket shared with a child is the child's too),
    // so a miss reads every process's descriptors.
    SocketHolders h;
    ++fullScans_;
    const int failed = ForEachSocketHolder({inode}, procDir_, [&](uint32_t, int pid) {
        h.pids.push_back(pid);
        return true;
    });
    // A walk cut short may have missed a holder whose rule is the strictest:
    // no answer rather than part of one.
    if (failed != 0) {
        if (error) *error = failed;
        return false;
    }
    Complete(h);
    if (h.pids.empty()) return false;
    Remember(inode, h, kept);
    out = h;
    return true;
}

}  // namespace ov
