#include "platform/linux/ProcDescriptors.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ov {

std::vector<int> NumericEntries(const std::string& dir, int* error) {
    std::vector<int> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (error) *error = errno;
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        // Only positive decimal names ("1234").
        long value = 0;
        const char* p = e->d_name;
        for (; *p >= '0' && *p <= '9' && value <= INT32_MAX; ++p) value = value * 10 + (*p - '0');
        if (p != e->d_name && *p == 0 && value > 0 && value <= INT32_MAX) {
            out.push_back(static_cast<int>(value));
        }
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

int ForEachSocketHolder(const std::vector<uint32_t>& inodes, const std::string& procDir,
                        const std::function<bool(uint32_t, int)>& visit) {
    std::vector<uint32_t> wanted = inodes;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) return 0;
    static constexpr char kPrefix[] = "socket:[";
    constexpr std::size_t kPrefixLen = sizeof kPrefix - 1;
    int error = 0;
    const std::vector<int> pids = NumericEntries(procDir, &error);
    if (error != 0) return error;
    for (int pid : pids) {
        const std::string fdDir = procDir + "/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fdDir.c_str());
        if (!dir) {
            // Gone, or not ours to read: passed over. Out of descriptors or
            // memory: every later process would fail the same way.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return errno;
            continue;
        }
        bool more = true;
        while (more) {
            dirent* e = ::readdir(dir);
            if (!e) break;
            if (e->d_name[0] == '.') continue;
            char link[64];
            ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link - 1);
            if (n <= static_cast<ssize_t>(kPrefixLen) || link[n - 1] != ']') continue;
            link[n] = 0;
            if (std::memcmp(link, kPrefix, kPrefixLen) != 0) continue;
            char* end = nullptr;
            unsigned long inode = std::strtoul(link + kPrefixLen, &end, 10);
            if (end != link + n - 1 || inode > UINT32_MAX) continue;
            const auto ino = static_cast<uint32_t>(inode);
            if (std::binary_search(wanted.begin(), wanted.end(), ino)) more = visit(ino, pid);
        }
        ::closedir(dir);
        if (!more) return 0;
    }
    return 0;
}

namespace {

// The target of a link, empty when it cannot be read.
std::string LinkText(const std::string& path) {
    char buf[128];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool SameMountNamespace(int pid, const std::string& procDir) {
    if (pid <= 0) return false;
    // The machine's mounts are those of its first process. The service itself
    // may run in a mount namespace of its own (a unit that makes the system
    // read-only for it gets one): its own would set every desktop program apart.
    std::string own = LinkText(procDir + "/1/ns/mnt");
    if (own.empty()) own = LinkText(procDir + "/self/ns/mnt");
    const std::string theirs = LinkText(procDir + "/" + std::to_string(pid) + "/ns/mnt");
    // A kernel without namespaces shows neither link: everything shares the one.
    if (own.empty()) return theirs.empty();
    return theirs == own;
}

}  // namespace ov
