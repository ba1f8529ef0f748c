// The host names of remote addresses, as this machine's programs looked them
// up: address -> the name asked, learned from the DNS answers that reached
// them, each kept for its answer's time to live. The newest answer for an
// address wins. Bounded: at most `capacity` addresses; when full, the
// expired ones go first, then the one that would expire soonest.
//
// Thread-safe: answers are learned on one thread and names read on others.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/DnsAnswer.h"
#include "platform/SteadyClock.h"

namespace ov {

// What the question and the list need: the name of an address text as the
// connection listing prints it ("93.184.215.14", "::1", "[::1]"), empty when
// none is known.
class HostNamer {
  public:
    virtual ~HostNamer() = default;
    virtual std::string NameOf(const std::string& addressText) = 0;
};

// The address as shown with its name: "name (address)", or the address
// alone when the name is empty.
std::string NamedAddress(const std::string& name, const std::string& address);

class HostNames final : public HostNamer {
  public:
    explicit HostNames(SteadyClock& clock, std::size_t capacity = 8192);

    void Learn(const DnsAnswer& answer);
    // Empty when unknown or expired.
    std::string NameOf(uint8_t family, const std::array<uint8_t, 16>& bytes);
    std::string NameOf(const std::string& addressText) override;
    std::size_t size() const;

  private:
    struct Key {
        uint8_t family = 0;
        std::array<uint8_t, 16> bytes{};
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct Entry {
        std::string name;
        std::chrono::steady_clock::time_point until;
    };
    void MakeRoom(std::chrono::steady_clock::time_point now);

    SteadyClock& clock_;
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::unordered_map<Key, Entry, KeyHash> names_;
};

}  // namespace ov
