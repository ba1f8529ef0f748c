// The gate's parts in memory: a queue that tests feed packets and whose
// verdicts they read back, kernel rules that only record, socket owners
// answered from tables, a clock that moves only when told, and a log group
// that hands over what tests give it.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/GateParts.h"
#include "platform/PacketLog.h"

namespace ov {

class FakeSteadyClock final : public SteadyClock {
  public:
    std::chrono::steady_clock::time_point Now() override { return now_.load(); }
    void Advance(std::chrono::steady_clock::duration d) { now_.store(now_.load() + d); }

  private:
    std::atomic<std::chrono::steady_clock::time_point> now_{
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1)};
};

// A verdict the gate gave a packet.
struct FakeVerdict {
    enum Kind { Accept, Drop, Repeat } kind = Accept;
    uint32_t id = 0;
    uint32_t mark = 0;  // Repeat only
};

class FakePacketQueue final : public PacketQueue {
  public:
    FakePacketQueue() = default;
    ~FakePacketQueue() override;
    bool Open(const Options& options, std::string* error) override;
    void Close() override;
    bool isOpen() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    bool ReadPending(const std::function<void(const QueuedPacket&)>& onPacket) override;
    bool Verdict(uint32_t id, bool accept) override;
    bool RepeatWithMark(uint32_t id, uint32_t mark) override;
    uint64_t overruns() const override { return 0; }
    std::optional<QueueKernelStats> KernelStats() const override;

    // --- for tests (any thread) ----------------------------------------------
    // Queues a packet (its bytes from the IP header) and returns its id.
    uint32_t Push(std::vector<uint8_t> bytes, uint8_t hook = QueuedPacket::kHookLocalOut,
                  uint32_t mark = 0);
    std::vector<FakeVerdict> verdicts() const;
    // The verdict of packet `id`, when it has one.
    std::optional<FakeVerdict> VerdictOf(uint32_t id) const;
    void SetKernelDrops(uint64_t dropped);
    std::string openError;  // Open fails with it when not empty
    Options opened;         // what Open was given
    // The next `failReads` reads fail as a broken socket's would (errno
    // `readErrno`; -1: every read from now on). Closing the queue loses the
    // packets waiting in it, as the kernel's does, and a new binding numbers
    // its packets from 1 again.
    std::atomic<int> failReads{0};
    int readErrno = EBADF;
    std::atomic<int> opens{0}, failedReads{0};

  private:
    struct Waiting {
        uint32_t id;
        uint8_t hook;
        uint32_t mark;
        std::vector<uint8_t> bytes;
    };
    mutable std::mutex lock_;
    int fd_ = -1;
    uint32_t nextId_ = 1;
    std::deque<Waiting> waiting_;
    std::vector<FakeVerdict> verdicts_;
    uint64_t kernelDrops_ = 0;
};

class FakeKernelRules final : public KernelRuleSet {
  public:
    RulesMode Install(const RulesConfig& config, std::string* error) override;
    void Remove() override;
    RulesMode mode() const override { return mode_; }
    bool SetListenerMark(uint32_t mark, std::string* error) override;
    bool copiesAnswers() const override {
        return mode_ != RulesMode::None && config.answerLogGroup;
    }
    const std::string& answerCopyError() const override { return copyError_; }

    // --- for tests -------------------------------------------------------------
    RulesMode offer = RulesMode::Nftables;  // what Install installs (None: it fails)
    RulesConfig config;                     // what Install was given last
    int installs = 0, removals = 0;
    // The listener marks given by SetListenerMark, in order; with
    // refuseListenerMarks it fails (and records nothing).
    std::vector<uint32_t> listenerMarks;
    bool refuseListenerMarks = false;

  private:
    RulesMode mode_ = RulesMode::None;
    std::string copyError_ = "not asked for";
};

// Sockets and their holders from tables the tests fill. Thread-safe.
class FakeSocketOwners final : public SocketOwnerLookup {
  public:
    DiagAnswer FindSocket(uint8_t family, uint8_t proto, const std::array<uint8_t, 16>& localAddr,
                          uint16_t localPort, const std::array<uint8_t, 16>& remoteAddr,
                          uint16_t remotePort, SocketIdentity& out, int* error) override;
    bool FindOtherSockets(const Flow& flow, bool isEcho, std::vector<uint32_t>& inodes,
                          int* error) override;
    HoldersAnswer Holders(uint32_t inode, bool listening, SocketHolders& out, int* error) override;
    bool HoldersFromRecord(int pid, uint64_t startTime, SocketHolders& out) override;
    bool ProcessUser(int pid, uint32_t& uid) override;

    // --- for tests -------------------------------------------------------------
    // The socket the kernel finds for a flow of `proto` by its local and
    // remote port (remote port 0: the listening or bound socket).
    void SetSocket(uint8_t proto, uint16_t localPort, uint16_t remotePort, SocketIdentity s);
    void RemoveSocket(uint8_t proto, uint16_t localPort, uint16_t remotePort);
    // The candidate inodes of another transport's flow by its local port.
    void SetOtherSockets(uint8_t proto, uint16_t localPort, std::vector<uint32_t> inodes);
    // The holders of a socket; a process each, with its program file.
    void SetHolders(uint32_t inode, std::vector<int> pids, const std::string& exePath);
    void SetProcess(int pid, uint64_t startTime, uint32_t uid, const std::string& exePath);
    // Failures of the machine's own: every lookup of that kind fails with
    // this errno (0: none).
    std::atomic<int> socketLookupError{0}, tableError{0}, holdersError{0};
    std::atomic<int> socketLookups{0}, holderReads{0};
    // The reads of holders asked for as a TCP listener's.
    std::atomic<int> listenerHolderReads{0};
    // A slow walk of every process's descriptors: while blocked, Holders
    // waits (at most 30 s) until UnblockHolders; holdersWaiting counts the
    // calls waiting now.
    void BlockHolders();
    void UnblockHolders();
    std::atomic<int> holdersWaiting{0};

  private:
    struct Process {
        uint64_t startTime = 0;
        uint32_t uid = 0;
        std::string exePath;
    };
    void Fill(const std::vector<int>& pids, SocketHolders& out);
    std::mutex lock_;
    std::map<std::tuple<uint8_t, uint16_t, uint16_t>, SocketIdentity> sockets_;
    std::map<std::pair<uint8_t, uint16_t>, std::vector<uint32_t>> others_;
    std::map<uint32_t, std::vector<int>> holders_;
    std::map<int, Process> processes_;
    std::condition_variable unblocked_;
    bool holdersBlocked_ = false;
};

class FakePacketLog final : public PacketLog {
  public:
    ~FakePacketLog() override;
    bool Open(const Options& options, std::string* error) override;
    void Close() override;
    bool isOpen() const override { return fd_ >= 0; }
    int fd() const override { return fd_; }
    bool ReadPending(const std::function<void(const LoggedPacket&)>& onPacket) override;
    uint64_t overruns() const override { return 0; }

    // A copied packet for the reader (any thread).
    void Push(std::vector<uint8_t> bytes);

  private:
    std::mutex lock_;
    int fd_ = -1;
    std::deque<std::vector<uint8_t>> waiting_;
};

}  // namespace ov
