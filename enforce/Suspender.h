// Freezing and thawing programs while the user is asked about them.
//
// A process is stopped and continued as a whole (SIGSTOP, SIGCONT). Each
// process has a suspend count: every SuspendProcess is undone by exactly one
// ResumeProcess, and the process runs again when its count is back at zero.
// Every frozen process is recorded on disk (pid and start time) until it is
// thawed, so that a later start can continue what a killed run left stopped.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace ov {

class Suspender {
  public:
    Suspender(Platform& os, std::string stateFile);

    // Never frozen (the display server and the like). The own process and
    // process 1 are always protected.
    void AddProtectedPid(int pid);
    bool IsProtected(int pid);

    // False when the process is protected, gone, or the stop was refused;
    // the count is then unchanged. Otherwise count+1, SIGSTOP at 0 -> 1.
    bool SuspendProcess(int pid);
    // The same, and only while the pid still names the process that had
    // expectedStartTime (0: not checked).
    bool SuspendProcess(int pid, uint64_t expectedStartTime);
    // count-1, SIGCONT when it reaches 0. Nothing for a process we never froze;
    // when the pid no longer names the process we froze, only our record goes.
    void ResumeProcess(int pid);
    int SuspendCount(int pid) const;
    // The start time recorded when the process was first frozen (0 when not frozen).
    uint64_t FrozenStartTime(int pid) const;

    // Every process we froze runs again (exit).
    void ThawAll();
    // Start-up: continues each recorded process that still runs with the
    // recorded start time and is stopped; then clears the record file.
    void RecoverFromDisk();

    // The thread ids of the process; returns the last index (count - 1), -1 when none.
    int SnapshotThreads(std::vector<int>& threadIds, int pid);
    // A single thread cannot be stopped alone with SIGSTOP: these act on the
    // whole process owning the thread, through its suspend count.
    void SuspendOneThread(int tid);
    void ResumeOneThread(int tid);

    const std::string& StateFile() const { return stateFile_; }

  private:
    struct Frozen {
        int count = 0;
        uint64_t startTime = 0;
    };
    void Save();
    int OwnerOfThread(int tid);

    Platform& os_;
    std::string stateFile_;
    std::set<int> protected_;
    std::map<int, Frozen> frozen_;
};

}  // namespace ov
