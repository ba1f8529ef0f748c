// The machine's own DNS resolvers: the nameservers of /etc/resolv.conf and
// the local stub 127.0.0.53. A lookup sent to one of them on port 53 is the
// first step of a connection, not a connection of its own.
//
// Thread-safe: replaced on the service's thread, read on the gate's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/Address.h"
#include "core/Types.h"

namespace ov {

inline constexpr const char* kLocalStubResolver = "127.0.0.53";
inline constexpr uint16_t kDnsPort = 53;

// The "nameserver" lines of a resolv.conf text, in order, without repeats;
// lines that do not hold an address are skipped. A zone ("%eth0") is dropped.
std::vector<std::string> ParseResolvConf(std::string_view text);

class ResolverSet {
  public:
    // Starts with the local stub alone.
    ResolverSet();
    // The stub and these addresses (texts as ParseResolvConf gives them).
    void Set(const std::vector<std::string>& nameservers);
    bool Contains(uint8_t family, const std::array<uint8_t, 16>& bytes) const;
    // The addresses, the stub first, for the security log.
    std::vector<std::string> Texts() const;

    // An outgoing lookup: to port 53 of one of the resolvers.
    bool IsLookup(const Flow& flow) const;

  private:
    struct Snapshot {
        std::vector<std::string> texts;
        std::vector<ParsedAddress> addresses;
    };
    mutable std::mutex lock_;
    std::shared_ptr<const Snapshot> now_;
};

}  // namespace ov
