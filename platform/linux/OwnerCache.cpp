#include "platform/linux/OwnerCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/Listing.h"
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

OwnerCache::OwnerCache(std::string procDir) : procDir_(std::move(procDir)) {}

void OwnerCache::Clear() { cache_.clear(); }

bool OwnerCache::StillValid(const SocketHolders& h) {
    // The first holder must still be the same process: a pid reused by
    // another program would name the wrong owner.
    if (h.pids.empty()) return false;
    const uint64_t start = StartTimeOf(h.pids[0]);
    return start != 0 && start == h.startTimes[0];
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
    if (h.pids.empty()) return;
    h.sameMounts = SameMountNamespace(h.pids[0], procDir_);
    h.exePath = sys::ReadLink(procDir_ + "/" + std::to_string(h.pids[0]) + "/exe").value_or("");
}

void OwnerCache::Remember(uint32_t inode, const SocketHolders& h) {
    if (cache_.size() >= kMaxCached) cache_.clear();
    cache_[inode] = h;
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

bool OwnerCache::Find(uint32_t inode, SocketHolders& out) {
    if (inode == 0) return false;
    if (auto it = cache_.find(inode); it != cache_.end()) {
        if (StillValid(it->second)) {
            ++hits_;
            out = it->second;
            return true;
        }
        cache_.erase(it);
    }
    // Every holder counts (a socket shared with a child is the child's too),
    // so a miss reads every process's descriptors.
    SocketHolders h;
    ++fullScans_;
    ForEachSocketHolder({inode}, procDir_, [&](uint32_t, int pid) {
        h.pids.push_back(pid);
        return true;
    });
    Complete(h);
    if (h.pids.empty()) return false;
    Remember(inode, h);
    out = h;
    return true;
}

}  // namespace ov
