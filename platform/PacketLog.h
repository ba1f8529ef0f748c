// A log group of the kernel's packet filter: copies of the packets that the
// kernel rules log to it. The packets themselves go on at once; nothing here
// can delay them. When the reader falls behind, the kernel drops copies
// (counted as overruns), never packets. platform/linux reads a netfilter
// log group; platform/fake hands over what tests give it.
//
// Not thread-safe: one thread reads at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ov {

struct LoggedPacket {
    uint8_t hook = 0;               // NF_INET_LOCAL_IN (1), ...
    const uint8_t* data = nullptr;  // the copied bytes, from the IP header
    std::size_t size = 0;
};

class PacketLog {
  public:
    struct Options {
        uint16_t group = 0;
        uint32_t copyBytes = 4096;  // bytes of each packet copied to us
        int receiveBufferBytes = 2 << 20;
    };

    virtual ~PacketLog() = default;
    // Binds the group. False with a reason when the kernel refuses.
    virtual bool Open(const Options& options, std::string* error) = 0;
    virtual void Close() = 0;
    virtual bool isOpen() const = 0;
    // Readable when copies wait; for poll().
    virtual int fd() const = 0;
    // Reads every copy waiting, without blocking. False when the log failed
    // for good.
    virtual bool ReadPending(const std::function<void(const LoggedPacket&)>& onPacket) = 0;
    virtual uint64_t overruns() const = 0;
};

}  // namespace ov
