// The processes holding a socket, by its inode: /proc/PID/fd/* links
// "socket:[inode]", with each holder's start time and program file. Answers
// come from a cache keyed by inode (a listening socket is asked about for
// every connection it takes); a miss reads the descriptors of every process.
// A cached answer is used only while every holder is still the same process
// running the same program file (whether each still holds the socket is not
// looked at, and a new holder cannot be seen), and for at most a second, a
// listener's for five: a socket that reached another process since (a fork,
// a descriptor passed over a unix socket) is seen with its new holders
// within that time. A listener is asked about for every connection it
// takes, and a busy one opened before the service would otherwise cost a
// walk every second; a connection it hands to a new holder meanwhile is
// judged by that holder's rule at the service's next listing (where the
// kernel reports connections, its sweep, when that holder is a process
// started, or running another program, since the last listing).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/SocketOwners.h"
#include "platform/SteadyClock.h"

namespace ov {

// Find and Clear from one thread; FromRecord from any thread meanwhile.
class OwnerCache {
  public:
    // How long an answer found by a walk is used: any socket's, a listener's.
    static constexpr std::chrono::seconds kKept{1};
    static constexpr std::chrono::seconds kListenerKept{5};

    // `clock`: the time the answers are kept by (the machine's when null).
    explicit OwnerCache(std::string procDir = "/proc", SteadyClock* clock = nullptr);

    // Fills `out` with the holders of socket `inode`; false when no process
    // holds it (the socket is being closed, or was passed to no one), or
    // when the processes could not be read: then `*error` gets the errno
    // (0 otherwise). An answer found by a walk is used for `kept`.
    bool Find(uint32_t inode, SocketHolders& out, int* error = nullptr,
              std::chrono::seconds kept = kKept);

    // The holder named by the kernel's record of the socket (its maker or
    // last user), without reading anyone's descriptors: false when that
    // process is gone or is another process now (its start time differs).
    bool FromRecord(int pid, uint64_t startTime, SocketHolders& out);

    // Forgets every cached answer.
    void Clear();

    uint64_t hits() const { return hits_.load(); }
    uint64_t fullScans() const { return fullScans_.load(); }
    uint64_t fromRecords() const { return fromRecords_.load(); }

  private:
    // Field 22 of procDir/PID/stat; 0 when it cannot be read.
    uint64_t StartTimeOf(int pid) const;
    bool StillValid(const SocketHolders& h);
    void Complete(SocketHolders& h);
    void Remember(uint32_t inode, const SocketHolders& h, std::chrono::seconds kept);

    struct Cached {
        SocketHolders holders;
        std::chrono::steady_clock::time_point until;
    };
    std::string procDir_;
    SystemSteadyClock machineClock_;
    SteadyClock& clock_;
    std::unordered_map<uint32_t, Cached> cache_;
    // Counted from any thread: FromRecord runs on every reader of the gate.
    std::atomic<uint64_t> hits_{0}, fullScans_{0}, fromRecords_{0};
};

// Field 22 of a /proc/PID/stat line (the start time in clock ticks), read
// after the last ')' so that a command name with spaces or parentheses
// cannot shift the fields. nullopt-like 0 when the line is malformed.
uint64_t StatStartTime(const std::string& statLine);

}  // namespace ov
