// An in-memory machine for tests: a TCP table, processes with threads and
// start times, a scripted listing child, and a record of every action.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace ov {

class FakePlatform : public Platform {
  public:
    struct Process {
        std::string exe;  // empty: the path cannot be read
        uint64_t startTime = 1;
        std::vector<int> threads;
        bool stopped = false;
        uint32_t uid = 1000;
        std::vector<std::string> args;
        std::string cwd;
        bool otherMounts = false;  // lives in another mount namespace
    };

    // --- state the test sets up -------------------------------------------
    std::vector<TcpRow> tcpRows;
    bool tcpReadFails = false;
    std::map<int, Process> processes;
    CaptureResult captureResult;  // what the listing child "prints"
    int captureWaits = 0;         // times the child keeps the caller waiting
    std::vector<std::string> pppLinks;
    Capabilities caps{true, true, true};
    int selfPid = 1000;
    std::string bootId = "boot-1";
    bool refuseCuts = false;
    bool failSpawn = false;
    std::map<std::string, std::vector<int>> unixListeners;  // socket path -> pids

    // --- what the code under test did -------------------------------------
    std::vector<TcpRow> destroyed;
    std::vector<int> stopCalls, continueCalls, killed;
    std::vector<std::string> spawned;
    std::vector<std::pair<std::string, std::vector<std::string>>> captures;
    int tcpReads = 0;

    // Adds a socket of the kernel table from texts ("127.0.0.1", "::1").
    TcpRow& AddRow(const std::string& local, uint16_t lport, const std::string& remote,
                   uint16_t rport, uint8_t state = 1);

    bool ReadTcpTable(std::vector<TcpRow>& rows) override;
    CutResult DestroySocket(const TcpRow& row) override;
    CaptureResult Capture(const std::string& program, const std::vector<std::string>& args,
                          std::size_t limit, std::chrono::milliseconds timeout,
                          const std::function<void()>& whileWaiting = {}) override;
    bool SpawnDetached(const std::string& program) override;
    std::vector<int> ListProcesses() override;
    std::optional<std::string> ExePath(int pid) override;
    std::optional<uint64_t> StartTime(int pid) override;
    std::vector<std::string> ProcessArgs(int pid) override {
        auto it = processes.find(pid);
        return it == processes.end() ? std::vector<std::string>{} : it->second.args;
    }
    std::string ProcessCwd(int pid) override {
        auto it = processes.find(pid);
        return it == processes.end() ? std::string() : it->second.cwd;
    }
    std::optional<uint32_t> ProcessUid(int pid) override {
        auto it = processes.find(pid);
        if (it == processes.end()) return std::nullopt;
        return it->second.uid;
    }
    std::vector<int> ListThreads(int pid) override;
    bool IsStopped(int pid) override;
    bool StopProcess(int pid) override;
    bool ContinueProcess(int pid) override;
    KillResult KillProcess(int pid, uint64_t startTime) override;
    int SelfPid() override { return selfPid; }
    int PeerPid(int) override { return 0; }
    std::vector<int> UnixSocketListeners(const std::string& path) override {
        auto it = unixListeners.find(path);
        return it == unixListeners.end() ? std::vector<int>{} : it->second;
    }
    bool SharesMountNamespace(int pid) override {
        auto it = processes.find(pid);
        return it != processes.end() && !it->second.otherMounts;
    }
    Capabilities ProbeCapabilities() override { return caps; }
    std::string BootId() override { return bootId; }
    std::vector<std::string> PointToPointLinks() override { return pppLinks; }
};

}  // namespace ov
