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

struct mnl_socket;

namespace ov {

struct LoggedPacket {
    uint8_t hook = 0;               // NF_INET_LOCAL_IN (1), ...
    const uint8_t* data = nullptr;  // the copied bytes, from the IP header
    std::size_t size = 0;
};

class NfLog {
  public:
    struct Options {
        uint16_t group = 0;
        uint32_t copyBytes = 4096;  // bytes of each packet copied to us
        int receiveBufferBytes = 2 << 20;
    };

    NfLog() = default;
    ~NfLog();
    NfLog(const NfLog&) = delete;
    NfLog& operator=(const NfLog&) = delete;

    // Binds the group. False with a reason when the kernel refuses.
    bool Open(const Options& options, std::string* error);
    void Close();
    bool isOpen() const { return nl_ != nullptr; }
    int fd() const;

    // Reads every message waiting, without blocking. False when the socket
    // failed for good.
    bool ReadPending(const std::function<void(const LoggedPacket&)>& onPacket);
    uint64_t overruns() const { return overruns_; }

  private:
    bool Configure(const Options& o, std::string* error);

    mnl_socket* nl_ = nullptr;
    uint32_t portId_ = 0;
    char* buf_ = nullptr;
    std::size_t bufSize_ = 0;
    uint64_t overruns_ = 0;
};

}  // namespace ov
