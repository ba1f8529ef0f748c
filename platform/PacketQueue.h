// The queue through which the kernel hands the first packet of every new
// flow to the gate, each packet waiting in the kernel for its verdict.
// platform/linux implements it with a netfilter queue; platform/fake in
// memory, for tests.
//
// One thread reads (Open, ReadPending, Close); verdicts may be given from any
// thread while it reads, as a flow's packets wait on several queues and are
// decided together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// The kernel's counts for one queue.
struct QueueKernelStats {
    uint32_t queueNum = 0;
    uint32_t portId = 0;
    uint32_t waiting = 0;      // packets waiting for a verdict now
    uint64_t dropped = 0;      // dropped because the queue was full (without fail-open)
    uint64_t userDropped = 0;  // dropped because the reader's socket was full (without fail-open)
    uint64_t idSequence = 0;   // id of the last packet queued: the number queued so far
};

class PacketQueue {
  public:
    struct Options {
        uint16_t queueNum = 0;
        uint32_t copyBytes = 128;   // bytes of each packet copied to us
        uint32_t maxLength = 4096;  // packets the kernel keeps waiting before dropping
        int receiveBufferBytes = 4 << 20;
    };

    virtual ~PacketQueue() = default;

    // Binds the queue. False with a reason when the kernel refuses (no
    // CAP_NET_ADMIN, or another reader has it).
    virtual bool Open(const Options& options, std::string* error) = 0;
    virtual void Close() = 0;
    virtual bool isOpen() const = 0;
    // Readable when packets wait; for poll().
    virtual int fd() const = 0;

    // Reads every packet waiting, without blocking, and calls `onPacket`
    // for each (its bytes are valid only during the call). False when the
    // queue failed for good.
    virtual bool ReadPending(const std::function<void(const QueuedPacket&)>& onPacket) = 0;

    // Lets the packet go on, or drops it.
    virtual bool Verdict(uint32_t id, bool accept) = 0;
    // Sends the packet through the hook's rules again with `mark` set: the
    // kernel rules refuse packets bearing the refusal mark.
    virtual bool RepeatWithMark(uint32_t id, uint32_t mark) = 0;

    // Times the kernel could not hand packets over because our end was
    // full; those packets were dropped.
    virtual uint64_t overruns() const = 0;
    // The kernel's counts for the queue bound last; nullopt when they
    // cannot be read. Any thread.
    virtual std::optional<QueueKernelStats> KernelStats() const = 0;
};

}  // namespace ov
