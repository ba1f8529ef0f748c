// One netfilter log group of the kernel (nfnetlink_log): copies of the
// packets that the kernel rules log to group N arrive here. The packets
// themselves go on at once; nothing here can delay them. When this reader
// falls behind, the kernel drops copies (counted as overruns), never packets.
//
// Not thread-safe: one thread reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/PacketLog.h"

struct mnl_socket;

namespace ov {

class NfLog final : public PacketLog {
  public:
    NfLog() = default;
    ~NfLog() override;
    NfLog(const NfLog&) = delete;
    NfLog& operator=(const NfLog&) = delete;

    // Binds the group. False with a reason when the kernel refuses.
    bool Open(const Options& options, std::string* error) override;
    void Close() override;
    bool isOpen() const override { return nl_ != nullptr; }
    int fd() const override;

    // Reads every message waiting, without blocking. False when the socket
    // failed for good.
    bool ReadPending(const std::function<void(const LoggedPacket&)>& onPacket) override;
    uint64_t overruns() const override { return overruns_; }

  private:
    bool Configure(const Options& o, std::string* error);

    mnl_socket* nl_ = nullptr;
    uint32_t portId_ = 0;
    char* buf_ = nullptr;
    std::size_t bufSize_ = 0;
    uint64_t overruns_ = 0;
};

}  // namespace ov
