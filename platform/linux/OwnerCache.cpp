#include "platform/linux/OwnerCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/Listing.h"

namespace ov {

namespace {
constexpr std::size_t kMaxCached = 4096;

std::string ReadSmall(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[1024];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

uint64_t StatStartTime(const std::string& line) {
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // After ") " come fields 3, 4, ...: field 22 is the 20th of them.
    std::size_t pos = close + 1;
    for (int field = 3; field < 22; ++field) {
        pos = line.find(' ', pos + 1);
        if (pos == std::string::npos) return 0;
    }
    const char* start = line.c_str() + pos + 1;
    if (*start < '0' || *start > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(start, &end, 10);
    if (errno != 0 || (*end != ' ' && *end != '\n' && *end != 0)) return 0;
    return v;
}

OwnerCache::OwnerCache(std::string procDir) : procDir_(std::move(procDir)) {}

void OwnerCache::Clear() { cache_.clear(); }

bool OwnerCache::StillValid(const SocketHolders& h) {
    // The first holder must still be the same process: a pid reused by
    // another program would name the wrong owner.
    if (h.pids.empty()) return false;
    const std::string stat = ReadSmall(procDir_ + "/" + std::to_string(h.pids[0]) + "/stat");
    return !stat.empty() && StatStartTime(stat) == h.startTimes[0];
}

void OwnerCache::Complete(SocketHolders& h) {
    std::sort(h.pids.begin(), h.pids.end());
    h.pids.erase(std::unique(h.pids.begin(), h.pids.end()), h.pids.end());
    h.startTimes.clear();
    std::vector<int> alive;
    for (int pid : h.pids) {
        const std::string stat = ReadSmall(procDir_ + "/" + std::to_string(pid) + "/stat");
        const uint64_t start = StatStartTime(stat);
        if (start == 0) continue;  // gone since the scan
        alive.push_back(pid);
        h.startTimes.push_back(start);
    }
    h.pids.swap(alive);
    h.exePath.clear();
    h.sameMounts = true;
    if (h.pids.empty()) return;
    h.sameMounts = SameMountNamespace(h.pids[0], procDir_);
    char buf[4096];
    const std::string exe = procDir_ + "/" + std::to_string(h.pids[0]) + "/exe";
    ssize_t n = ::readlink(exe.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
        h.exePath.assign(buf, static_cast<std::size_t>(n));
}

void OwnerCache::Remember(uint32_t inode, const SocketHolders& h) {
    if (cache_.size() >= kMaxCached) cache_.clear();
    cache_[inode] = h;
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
