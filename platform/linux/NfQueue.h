// One netfilter queue of the kernel (nfnetlink_queue): the packets that the
// kernel rules send to queue number N arrive here, each waiting in the
// kernel for its verdict. Packets are copied up to a fixed number of bytes
// (enough for the network and transport headers). A full queue drops new
// packets (no fail-open), and the socket's uid and gid come with each packet.
//
// Not thread-safe: one thread reads and gives verdicts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct mnl_socket;

namespace ov {

struct QueuedPacket {
    uint32_t id = 0;      // the kernel's packet id, for the verdict
    uint8_t hook = 0;     // NF_INET_LOCAL_IN (1), NF_INET_LOCAL_OUT (3), ...
    uint32_t mark = 0;    // the packet's mark (0 when the kernel sent none)
    bool hasUid = false;  // the packet's socket uid was reported
    uint32_t uid = 0;
    const uint8_t* data = nullptr;  // the copied bytes of the packet, from its IP header
    std::size_t size = 0;

    // The kernel's hook numbers (NF_INET_LOCAL_IN, NF_INET_LOCAL_OUT).
    static constexpr uint8_t kHookLocalIn = 1;
    static constexpr uint8_t kHookLocalOut = 3;
};

// The kernel's line for one queue in /proc/net/netfilter/nfnetlink_queue.
struct QueueKernelStats {
    uint32_t queueNum = 0;
    uint32_t portId = 0;
    uint32_t waiting = 0;      // packets waiting for a verdict now
    uint64_t dropped = 0;      // dropped because the queue was full (without fail-open)
    uint64_t userDropped = 0;  // dropped because the reader's socket was full (without fail-open)
    uint64_t idSequence = 0;   // id of the last packet queued: the number queued so far
};

// Reads the line of `queueNum` from the text of the kernel's queue table.
std::optional<QueueKernelStats> ParseQueueStats(std::string_view text, uint16_t queueNum);
// The same from /proc/net/netfilter/nfnetlink_queue.
std::optional<QueueKernelStats> ReadQueueStats(uint16_t queueNum);

class NfQueue {
  public:
    struct Options {
        uint16_t queueNum = 0;
        uint32_t copyBytes = 128;   // bytes of each packet copied to us
        uint32_t maxLength = 4096;  // packets the kernel keeps waiting before dropping
        int receiveBufferBytes = 4 << 20;
    };

    NfQueue() = default;
    ~NfQueue();
    NfQueue(const NfQueue&) = delete;
    NfQueue& operator=(const NfQueue&) = delete;

    // Binds the queue. False with a reason when the kernel refuses (no
    // CAP_NET_ADMIN, or another reader has it).
    bool Open(const Options& options, std::string* error);
    void Close();
    bool isOpen() const { return nl_ != nullptr; }
    // Readable when packets wait; for poll().
    int fd() const;

    // Reads every message waiting, without blocking, and calls `onPacket`
    // for each packet (its bytes are valid only during the call). False
    // when the socket failed for good.
    bool ReadPending(const std::function<void(const QueuedPacket&)>& onPacket);

    // Lets the packet go on (NF_ACCEPT) or drops it (NF_DROP).
    bool Verdict(uint32_t id, bool accept);
    // Sends the packet through the hook's rules again with `mark` set
    // (NF_REPEAT): the kernel rules refuse packets bearing the refusal mark.
    bool RepeatWithMark(uint32_t id, uint32_t mark);

    // Times the kernel could not hand packets over because our socket was
    // full (ENOBUFS); those packets were dropped.
    uint64_t overruns() const { return overruns_; }

  private:
    bool SendConfig(const Options& o, std::string* error);
    bool SendVerdict(uint32_t id, int verdict, const uint32_t* mark);

    mnl_socket* nl_ = nullptr;
    uint32_t portId_ = 0;
    uint16_t queueNum_ = 0;
    uint64_t overruns_ = 0;
    char* buf_ = nullptr;
    std::size_t bufSize_ = 0;
};

}  // namespace ov
