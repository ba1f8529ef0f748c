#include "enforce/Suspender.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "store/ReplaceFile.h"

namespace ov {

Suspender::Suspender(Platform& os, std::string stateFile)
    : os_(os), stateFile_(std::move(stateFile)) {}

void Suspender::AddProtectedPid(int pid) {
    if (pid > 0) protected_.insert(pid);
}

bool Suspender::IsProtected(int pid) {
    // Stopping any of these would leave the question window that should thaw
    // the program unanswerable.
    return pid <= 1 || pid == os_.SelfPid() || protected_.count(pid) != 0;
}

bool Suspender::SuspendProcess(int pid) { return SuspendProcess(pid, 0); }

bool Suspender::SuspendProcess(int pid, uint64_t expectedStartTime) {
    if (IsProtected(pid)) return false;
    auto start = os_.StartTime(pid);
    if (!start) return false;
    if (expectedStartTime != 0 && *start != expectedStartTime) return false;  // pid reused
    auto it = frozen_.find(pid);
    if (it != frozen_.end() && it->second.startTime != *start) {
        // The process we froze has gone and its pid names another one now.
        frozen_.erase(it);
        it = frozen_.end();
    }
    if (it != frozen_.end()) {
        ++it->second.count;
        return true;
    }
    if (!os_.StopProcess(pid)) return false;
    frozen_[pid] = Frozen{1, *start};
    Save();
    return true;
}

void Suspender::ResumeProcess(int pid) {
    auto it = frozen_.find(pid);
    if (it == frozen_.end()) return;
    auto start = os_.StartTime(pid);
    if (!start || *start != it->second.startTime) {
        // Gone, or the pid was reused: nothing of ours to continue.
        frozen_.erase(it);
        Save();
        return;
    }
    if (--it->second.count > 0) return;
    os_.ContinueProcess(pid);
    frozen_.erase(it);
    Save();
}

int Suspender::SuspendCount(int pid) const {
    auto it = frozen_.find(pid);
    return it == frozen_.end() ? 0 : it->second.count;
}

uint64_t Suspender::FrozenStartTime(int pid) const {
    auto it = frozen_.find(pid);
    return it == frozen_.end() ? 0 : it->second.startTime;
}

void Suspender::ThawAll() {
    for (const auto& [pid, f] : frozen_) {
        auto start = os_.StartTime(pid);
        if (start && *start == f.startTime) os_.ContinueProcess(pid);
    }
    frozen_.clear();
    Save();
}

void Suspender::RecoverFromDisk() {
    std::ifstream in(stateFile_);
    std::string line;
    const std::string boot = os_.BootId();
    while (std::getline(in, line)) {
        // A record of an earlier boot names processes that are long gone:
        // their numbers may belong to anything now.
        if (line.rfind("boot ", 0) == 0) {
            if (line.substr(5) != boot) break;
            continue;
        }
        std::istringstream fields(line);
        long long pid = 0;
        unsigned long long startTime = 0;
        if (!(fields >> pid >> startTime) || pid <= 1 || pid > 0x7fffffff) continue;
        const int p = static_cast<int>(pid);
        if (p == os_.SelfPid() || frozen_.count(p) != 0) continue;
        auto start = os_.StartTime(p);
        if (start && *start == startTime && os_.IsStopped(p)) os_.ContinueProcess(p);
    }
    in.close();
    Save();
}

int Suspender::SnapshotThreads(std::vector<int>& threadIds, int pid) {
    threadIds = os_.ListThreads(pid);
    return static_cast<int>(threadIds.size()) - 1;
}

int Suspender::OwnerOfThread(int tid) {
    std::vector<int> threads;
    // The main thread's id is the process id: the common case needs no search.
    if (SnapshotThreads(threads, tid) >= 0 &&
        std::find(threads.begin(), threads.end(), tid) != threads.end()) {
        return tid;
    }
    for (int pid : os_.ListProcesses()) {
        if (SnapshotThreads(threads, pid) >= 0 &&
            std::find(threads.begin(), threads.end(), tid) != threads.end()) {
            return pid;
        }
    }
    return 0;
}

void Suspender::SuspendOneThread(int tid) {
    if (int pid = OwnerOfThread(tid); pid > 0) SuspendProcess(pid);
}

void Suspender::ResumeOneThread(int tid) {
    if (int pid = OwnerOfThread(tid); pid > 0) ResumeProcess(pid);
}

void Suspender::Save() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (frozen_.empty()) {
        fs::remove(stateFile_, ec);
        return;
    }
    const fs::path target(stateFile_);
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    // Replaced in one step, so that a crash leaves either the old record or
    // the new one, never half of one.
    std::string content;
    if (const std::string boot = os_.BootId(); !boot.empty()) content = "boot " + boot + "\n";
    for (const auto& [pid, f] : frozen_) {
        content += std::to_string(pid);
        content += ' ';
        content += std::to_string(f.startTime);
        content += '\n';
    }
    ReplaceFile(stateFile_, content, nullptr, false);
}

}  // namespace ov
