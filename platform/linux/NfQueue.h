// One netfilter queue of the kernel (nfnetlink_queue): the packets that the
// kernel rules send to queue number N arrive here, each waiting in the
// kernel for its verdict. Packets are copied up to a fixed number of bytes
// (enough for the network and transport headers). A full queue drops new
// packets (no fail-open), and the socket's uid and gid come with each packet.
//
// One thread reads; verdicts may be given from any thread meanwhile (each is
// one datagram sent from a buffer of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/PacketQueue.h"

struct mnl_socket;

namespace ov {

// Reads the line of `queueNum` from the text of the kernel's queue table.
std::optional<QueueKernelStats> ParseQueueStats(std::string_view text, uint16_t queueNum);
// The same from /proc/net/netfilter/nfnetlink_queue.
std::optional<QueueKernelStats> ReadQueueStats(uint16_t queueNum);
// One queue per core this machine has (at most 64): the kernel's CPU fanout
// hands each core's packets to a queue of its own.
std::size_t QueuesForCores();

class NfQueue final : public PacketQueue {
  public:
    NfQueue() = default;
    ~NfQueue() override;
    NfQueue(const NfQueue&) = delete;
    NfQueue& operator=(const NfQueue&) = delete;

    // Binds the queue. False with a reason when the kernel refuses (no
    // CAP_NET_ADMIN, or another reader has it).
    bool Open(const Options& options, std::string* error) override;
    void Close() override;
    bool isOpen() const override { return nl_ != nullptr; }
    // Readable when packets wait; for poll().
    int fd() const override;

    // Reads every message waiting, without blocking, and calls `onPacket`
    // for each packet (its bytes are valid only during the call). False
    // when the socket failed for good.
    bool ReadPending(const std::function<void(const QueuedPacket&)>& onPacket) override;

    // Lets the packet go on (NF_ACCEPT) or drops it (NF_DROP).
    bool Verdict(uint32_t id, bool accept) override;
    // Sends the packet through the hook's rules again with `mark` set
    // (NF_REPEAT): the kernel rules refuse packets bearing the refusal mark.
    bool RepeatWithMark(uint32_t id, uint32_t mark) override;

    // Times the kernel could not hand packets over because our socket was
    // full (ENOBUFS); those packets were dropped.
    uint64_t overruns() const override { return overruns_; }
    std::optional<QueueKernelStats> KernelStats() const override {
        return ReadQueueStats(queueNum_);
    }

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
