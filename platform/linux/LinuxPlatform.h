// The platform layer on Linux: the TCP table and socket destroy over
// NETLINK_SOCK_DIAG, child processes through posix_spawn, processes through
// /proc and pidfds, capabilities and point-to-point links through /proc and
// /sys.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/Listing.h"
#include "platform/linux/SockDiag.h"

namespace ov {

class LinuxPlatform : public Platform {
  public:
    LinuxPlatform();
    ~LinuxPlatform() override;
    LinuxPlatform(const LinuxPlatform&) = delete;
    LinuxPlatform& operator=(const LinuxPlatform&) = delete;

    bool ReadTcpTable(std::vector<TcpRow>& rows) override;
    CutResult DestroySocket(const TcpRow& row) override;
    CaptureResult Capture(const std::string& program, const std::vector<std::string>& args,
                          std::size_t limit, std::chrono::milliseconds timeout,
                          const std::function<void()>& whileWaiting = {}) override;
    bool SpawnDetached(const std::string& program) override;
    std::vector<int> ListProcesses() override;
    std::optional<std::string> ExePath(int pid) override;
    std::optional<uint64_t> StartTime(int pid) override;
    std::vector<std::string> ProcessArgs(int pid) override;
    std::string ProcessCwd(int pid) override;
    std::optional<uint32_t> ProcessUid(int pid) override;
    std::vector<int> ListThreads(int pid) override;
    bool IsStopped(int pid) override;
    bool StopProcess(int pid) override;
    bool ContinueProcess(int pid) override;
    KillResult KillProcess(int pid, uint64_t startTime) override;
    int SelfPid() override;
    int PeerPid(int socketFd) override;
    std::vector<int> UnixSocketListeners(const std::string& path) override;
    bool SharesMountNamespace(int pid) override { return SameMountNamespace(pid, "/proc"); }
    Capabilities ProbeCapabilities() override;
    std::string BootId() override;
    std::vector<std::string> PointToPointLinks() override;

  private:
    // One dump appended to `rows`: of one address family, or of both at once
    // (AF_UNSPEC, the older request form). 0 when complete, the kernel's
    // error number when it refused the request, -1 on other failures.
    int Dump(uint8_t family, std::vector<TcpRow>& rows);
    // Sends a destroy request; returns 0 or the kernel's error number.
    int SendDestroy(const TcpRow& row);
    // Reaps children of SpawnDetached that have ended, without blocking.
    void ReapDetached();

    SockDiagClient diag_;
    bool legacyDump_ = true;       // until the kernel refuses the older request form
    std::vector<TcpRow> scratch_;  // swapped with the caller's rows after a good read
    std::vector<pid_t> detached_;
};

// Reads one datagram of the answers to TCP table dump `seq`, appending a row
// for each IPv4 or IPv6 socket in a message of `replyType`. kDumpMore when
// the dump goes on in a later datagram, 0 when it is complete, the kernel's
// error number when it refused the request, kDumpMalformed when the datagram
// cannot be read. The datagram is untrusted; every length is checked.
constexpr int kDumpMore = -1;
constexpr int kDumpMalformed = -2;
int ParseTcpDump(const uint8_t* buf, std::size_t len, uint32_t seq, uint16_t replyType,
                 std::vector<TcpRow>& rows);

// Point-to-point (type 512) interfaces with IFF_UP set, from a folder laid out
// like /sys/class/net, sorted by name.
std::vector<std::string> PointToPointLinksIn(const std::string& netClassDir);

// The state letter of /proc/PID/stat (or /proc/PID/task/TID/stat), parsed
// after the last ')'; 0 when the file cannot be read.
char ProcStatState(const std::string& statPath);

}  // namespace ov
