// The operating-system boundary. Everything the firewall asks of the machine
// goes through this interface; platform/linux implements it for real and
// platform/fake implements it in memory for tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov {

// One socket of the kernel's TCP table. Addresses are raw network-order bytes
// (IPv4 uses the first four bytes), ports are in host order.
struct TcpRow {
    uint8_t family = 0;  // AF_INET or AF_INET6
    uint8_t state = 0;   // kernel TCP state: 1 ESTABLISHED ... 10 LISTEN
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    std::array<uint8_t, 16> localAddr{};
    std::array<uint8_t, 16> remoteAddr{};
    uint32_t inode = 0;
    std::array<uint32_t, 2> cookie{};  // kernel socket cookie, needed to destroy it
    uint32_t ifIndex = 0;              // interface the socket is bound to (0: any)

    static constexpr uint8_t kListen = 10;
};

enum class CutResult {
    Cut,      // the kernel destroyed the socket
    Gone,     // no such socket any more: nothing left to cut
    Refused,  // the kernel refused (no CAP_NET_ADMIN, or no socket destroy support)
};

enum class SpawnError { None, Pipe, Spawn, Read };

struct CaptureResult {
    SpawnError error = SpawnError::None;
    int errorNumber = 0;    // errno of the failed step
    std::string output;     // the bytes kept (at most the limit)
    bool timedOut = false;  // the child was killed at the time limit
};

enum class KillResult { Killed, NoProcess, WrongProcess, Refused };

// What this machine lets the program do, found once at start-up.
struct Capabilities {
    bool canCut = false;           // kernel socket destroy and CAP_NET_ADMIN
    bool canSignalOthers = false;  // CAP_KILL (or root): freeze and kill other users' programs
    bool canReadOthers = false;    // CAP_SYS_PTRACE (or root): other users' /proc/PID/fd and exe
};

class Platform {
  public:
    virtual ~Platform() = default;

    // --- TCP table --------------------------------------------------------
    // Fills `rows` with every TCP socket (IPv4 and IPv6, all states). The
    // vector is reused between calls; on failure it is left unchanged and
    // false is returned.
    virtual bool ReadTcpTable(std::vector<TcpRow>& rows) = 0;
    // Destroys the socket described by `row` (SOCK_DESTROY).
    virtual CutResult DestroySocket(const TcpRow& row) = 0;

    // --- child processes ---------------------------------------------------
    // Runs `program` with `args`, its standard output on a pipe. Reads to the
    // end of the output, keeping at most `limit` bytes and dropping the rest;
    // kills the child when it runs longer than `timeout`. While the child
    // keeps it waiting, `whileWaiting` (when set) is called every few
    // milliseconds, so that the caller's other work goes on meanwhile.
    virtual CaptureResult Capture(const std::string& program, const std::vector<std::string>& args,
                                  std::size_t limit, std::chrono::milliseconds timeout,
                                  const std::function<void()>& whileWaiting = {}) = 0;
    // Starts `program` with its standard streams on /dev/null and does not
    // wait for it (it is reaped when it ends). False when it could not start.
    virtual bool SpawnDetached(const std::string& program) = 0;

    // --- processes ---------------------------------------------------------
    virtual std::vector<int> ListProcesses() = 0;
    // The program file of the process, exactly as the kernel reports it.
    virtual std::optional<std::string> ExePath(int pid) = 0;
    // Start time of the process (field 22 of /proc/PID/stat); nullopt when gone.
    virtual std::optional<uint64_t> StartTime(int pid) = 0;
    // The command line of the process (at most 64 KiB of it), empty when gone.
    virtual std::vector<std::string> ProcessArgs(int pid) = 0;
    // The working folder of the process, empty when unknown.
    virtual std::string ProcessCwd(int pid) = 0;
    // The real user id of the process; nullopt when gone.
    virtual std::optional<uint32_t> ProcessUid(int pid) = 0;
    // Thread ids of the process (/proc/PID/task).
    virtual std::vector<int> ListThreads(int pid) = 0;
    // True when the process is stopped (state T).
    virtual bool IsStopped(int pid) = 0;
    virtual bool StopProcess(int pid) = 0;      // SIGSTOP
    virtual bool ContinueProcess(int pid) = 0;  // SIGCONT
    // SIGKILL through a pidfd, only when the pid still has `startTime`.
    virtual KillResult KillProcess(int pid, uint64_t startTime) = 0;
    virtual int SelfPid() = 0;
    // The process at the other end of a connected unix socket (SO_PEERCRED), 0 if unknown.
    virtual int PeerPid(int socketFd) = 0;
    // Every process holding a listening unix socket bound to `path`, ascending.
    virtual std::vector<int> UnixSocketListeners(const std::string& path) = 0;
    // True when the process sees the mounts this process sees (the same mount
    // namespace); false when it lives in another or that cannot be told.
    virtual bool SharesMountNamespace(int pid) = 0;

    // --- machine -----------------------------------------------------------
    // Names this boot of the machine; empty when unknown.
    virtual std::string BootId() = 0;
    virtual Capabilities ProbeCapabilities() = 0;
    // Names of the point-to-point (PPP) interfaces that are up, in order.
    virtual std::vector<std::string> PointToPointLinks() = 0;
};

// Notices that the entries of one folder changed (a file written, created,
// removed, renamed or given other rights, or the folder itself replaced).
class FolderWatch {
  public:
    virtual ~FolderWatch() = default;
    // Readable when a notice waits; -1 while there is nothing to wait on.
    virtual int Fd() const = 0;
    // Starts watching the folder (again); false when it cannot be watched
    // now (it does not exist).
    virtual bool Arm() = 0;
    virtual bool Armed() const = 0;
    // Takes every notice waiting; true when the folder may have changed.
    // A folder removed or replaced leaves the watch unarmed.
    virtual bool Drain() = 0;
};

}  // namespace ov
