/*
 * Finds the socket of a flow and the processes that hold a socket, passing each question on to a
 * lookup that does the real work. FindSocket picks one of several lanes, each a SockLookup behind
 * its own mutex, so several threads can search at once. FindOtherSockets yields inodes, which are
 * what Holders takes. The holder lookups share the single owners_ cache and take no lock here.
 */
#include "platform/linux/LinuxSocketOwners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/linux/ProcSockets.h"

namespace ov {

// owners_ must read the member procDir_, as the parameter has been moved from by then.
LinuxSocketOwners::LinuxSocketOwners(std::string procDir, SteadyClock* clock)
    : procDir_(std::move(procDir)), owners_(procDir_, clock) {
    const long cores = ::sysconf(_SC_NPROCESSORS_CONF);
    // A failed sysconf gives -1 and so one lane, and 96 cores give 64. The list is never empty,
    // which the modulo in FindSocket needs.
    const std::size_t lanes = cores < 1 ? 1 : cores > 64 ? 64 : static_cast<std::size_t>(cores);
    for (std::size_t i = 0; i < lanes; ++i) lanes_.push_back(std::make_unique<Lane>());
}

DiagAnswer LinuxSocketOwners::FindSocket(uint8_t family, uint8_t proto,
                                         const std::array<uint8_t, 16>& localAddr,
                                         uint16_t localPort,
                                         const std::array<uint8_t, 16>& remoteAddr,
                                         uint16_t remotePort, SocketIdentity& out, int* error) {
    // The first free lane; when every one is busy, this thread's own.
    const std::size_t home =
        std::hash<std::thread::id>()(std::this_thread::get_id()) % lanes_.size();
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
        // With 4 lanes and home 3, the order tried is 3, 0, 1, 2.
        Lane& lane = *lanes_[(home + i) % lanes_.size()];
        std::unique_lock lock(lane.lock, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        return lane.lookup.Find(family, proto, localAddr, localPort, remoteAddr, remotePort, out,
                                error);
    }
    Lane& lane = *lanes_[home];
    std::lock_guard lock(lane.lock);
    return lane.lookup.Find(family, proto, localAddr, localPort, remoteAddr, remotePort, out,
                            error);
}

bool LinuxSocketOwners::FindOtherSockets(const Flow& flow, bool isEcho,
                                         std::vector<uint32_t>& inodes, int* error) {
    int failed = 0;
    inodes = FindProcSockets(procDir_, flow, isEcho, &failed);
    // An empty list without a failure is still success.
    if (failed == 0) return true;
    if (error) *error = failed;
    return false;
}

HoldersAnswer LinuxSocketOwners::Holders(uint32_t inode, bool listening, SocketHolders& out,
                                         int* error) {
    int failed = 0;
    const auto kept = listening ? OwnerCache::kListenerKept : OwnerCache::kKept;
    if (owners_.Find(inode, out, &failed, kept)) return HoldersAnswer::Found;
    // No holder and no error code means that the search itself worked.
    if (failed == 0) return HoldersAnswer::NotFound;
    if (error) *error = failed;
    return HoldersAnswer::Error;
}

bool LinuxSocketOwners::HoldersFromRecord(int pid, uint64_t startTime, SocketHolders& out) {
    return owners_.FromRecord(pid, startTime, out);
}

bool LinuxSocketOwners::ProcessUser(int pid, uint32_t& uid) {
    struct stat st {};
    const std::string dir = procDir_ + "/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0) return false;
    uid = st.st_uid;
    return true;
}

}  // namespace ov
