/*
 * Answers platform calls from public fields that a test fills in, and writes the effects of
 * requests back into them. Sockets live in one vector: AddRow fills it, ReadTcpTable copies it out
 * and DestroySocket moves rows to the destroyed list. Processes live in one map keyed by pid,
 * which the stop, continue and kill calls change and the queries read. Nothing here takes a lock.
 */
#include "platform/fake/FakePlatform.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace ov {

namespace {
void ParseAddress(const std::string& text, uint8_t& family, std::array<uint8_t, 16>& out) {
    out.fill(0);
    if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
        family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) {
        family = AF_INET6;
    }
}
}  // namespace

// The row's family comes from the local address alone. The returned reference points into tcpRows,
// so a later AddRow or a cut can invalidate it.
TcpRow& FakePlatform::AddRow(const std::string& local, uint16_t lport, const std::string& remote,
                             uint16_t rport, uint8_t state) {
    TcpRow r;
    ParseAddress(local, r.family, r.localAddr);
    uint8_t remoteFamily = r.family;
    ParseAddress(remote, remoteFamily, r.remoteAddr);
    r.localPort = lport;
    r.remotePort = rport;
    r.state = state;
    r.inode = static_cast<uint32_t>(tcpRows.size() + 1000);
    r.cookie = {r.inode, 0};
    tcpRows.push_back(r);
    return tcpRows.back();
}

bool FakePlatform::ReadTcpTable(std::vector<TcpRow>& rows) {
    // A failing read is counted too, and leaves the caller's rows untouched.
    ++tcpReads;
    if (tcpReadFails) return false;
    rows.assign(tcpRows.begin(), tcpRows.end());
    return true;
}

CutResult FakePlatform::DestroySocket(const TcpRow& row) {
    if (refuseCuts) return CutResult::Refused;
    // Matches by cookie alone, so the caller's copy may differ in its other fields, such as the
    // state.
    auto it = std::find_if(tcpRows.begin(), tcpRows.end(),
                           [&](const TcpRow& r) { return r.cookie == row.cookie; });
    if (it == tcpRows.end()) return CutResult::Gone;
    destroyed.push_back(*it);
    tcpRows.erase(it);
    return CutResult::Cut;
}

CaptureResult FakePlatform::Capture(const std::string& program,
                                    const std::vector<std::string>& args, std::size_t limit,
                                    std::chrono::milliseconds,
                                    const std::function<void()>& whileWaiting) {
    captures.emplace_back(program, args);
    // A listing child that keeps the caller waiting.
    for (int i = 0; i < captureWaits && whileWaiting; ++i) whileWaiting();
    // Works on a copy, so cutting the output to the limit leaves the scripted result whole for the
    // next call.
    CaptureResult r = captureResult;
    if (r.output.size() > limit) r.output.resize(limit);
    return r;
}

bool FakePlatform::SpawnDetached(const std::string& program) {
    if (failSpawn) return false;
    spawned.push_back(program);
    return true;
}

std::vector<int> FakePlatform::ListProcesses() {
    std::vector<int> pids;
    for (const auto& [pid, p] : processes) pids.push_back(pid);
    return pids;
}

std::optional<std::string> FakePlatform::ExePath(int pid) {
    auto it = processes.find(pid);
    if (it == processes.end() || it->second.exe.empty()) return std::nullopt;
    return it->second.exe;
}

std::optional<uint64_t> FakePlatform::StartTime(int pid) {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::nullopt;
    return it->second.startTime;
}

std::vector<int> FakePlatform::ListThreads(int pid) {
    auto it = processes.find(pid);
    if (it == processes.end()) return {};
    // A process set up without threads still has its main one, whose id is the pid.
    return it->second.threads.empty() ? std::vector<int>{pid} : it->second.threads;
}

bool FakePlatform::IsStopped(int pid) {
    auto it = processes.find(pid);
    return it != processes.end() && it->second.stopped;
}

bool FakePlatform::StopProcess(int pid) {
    // Recorded before the lookup, so a call for an unknown pid shows up as well; killed, in
    // contrast, lists successes only.
    stopCalls.push_back(pid);
    auto it = processes.find(pid);
    if (it == processes.end()) return false;
    it->second.stopped = true;
    return true;
}

bool FakePlatform::ContinueProcess(int pid) {
    continueCalls.push_back(pid);
    auto it = processes.find(pid);
    if (it == processes.end()) return false;
    it->second.stopped = false;
    return true;
}

KillResult FakePlatform::KillProcess(int pid, uint64_t startTime) {
    auto it = processes.find(pid);
    if (it == processes.end()) return KillResult::NoProcess;
    // The start time tells a reused pid from the process that was meant: with pid 42 started at 1,
    // a kill for 42 started at 2 changes nothing.
    if (it->second.startTime != startTime) return KillResult::WrongProcess;
    if (!caps.canSignalOthers) return KillResult::Refused;
    killed.push_back(pid);
    processes.erase(it);
    return KillResult::Killed;
}

}  // namespace ov
