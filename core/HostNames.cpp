/*
 * Remembers which host name led to an address, so that an address seen later can be shown with its
 * name. Learn stores the addresses of a parsed answer with an expiry time, and NameOf looks one up
 * and drops it if that time has passed. Both build the key the same way and hold the one mutex
 * while they use the map. MakeRoom runs only when a new address meets a full map.
 */
#include "core/HostNames.h"

#include <sys/socket.h>

#include "core/Address.h"

namespace ov {

std::string NamedAddress(const std::string& name, const std::string& address) {
    return name.empty() ? address : name + " (" + address + ")";
}

// A capacity of zero becomes one; otherwise MakeRoom would go on to erase from an empty map.
HostNames::HostNames(SteadyClock& clock, std::size_t capacity)
    : clock_(clock), capacity_(capacity == 0 ? 1 : capacity) {}

std::size_t HostNames::KeyHash::operator()(const Key& k) const {
    // FNV-1a over the family and the bytes.
    uint64_t h = 1469598103934665603ull ^ k.family;
    for (uint8_t b : k.bytes) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

// The caller must hold `lock_`. On return there is room for at least one more entry.
void HostNames::MakeRoom(std::chrono::steady_clock::time_point now) {
    for (auto it = names_.begin(); it != names_.end();)
        it = it->second.until <= now ? names_.erase(it) : std::next(it);
    while (names_.size() >= capacity_) {
        auto soonest = names_.begin();
        for (auto it = names_.begin(); it != names_.end(); ++it)
            if (it->second.until < soonest->second.until) soonest = it;
        names_.erase(soonest);
    }
}

void HostNames::Learn(const DnsAnswer& answer) {
    // A failed parse leaves the name empty, and so does a question for the root.
    if (answer.name.empty()) return;
    const auto now = clock_.Now();
    std::lock_guard lock(lock_);
    for (const DnsAddress& a : answer.addresses) {
        if (a.ttl == 0) continue;  // not to be kept at all
        // The bytes start as zero and only four are copied for IPv4, so leftovers in the rest
        // cannot make two keys of one address.
        Key k{a.family, {}};
        const std::size_t n = a.family == AF_INET ? 4 : 16;
        std::copy(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                  k.bytes.begin());
        auto it = names_.find(k);
        if (it == names_.end()) {
            // Only a new address needs room; a known one is overwritten in place, even when the
            // new expiry is sooner.
            if (names_.size() >= capacity_) MakeRoom(now);
            it = names_.emplace(k, Entry{}).first;
        }
        it->second.name = answer.name;
        it->second.until = now + std::chrono::seconds(a.ttl);
    }
}

std::string HostNames::NameOf(uint8_t family, const std::array<uint8_t, 16>& bytes) {
    Key k{family, {}};
    const std::size_t n = family == AF_INET ? 4 : 16;
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), k.bytes.begin());
    const auto now = clock_.Now();
    std::lock_guard lock(lock_);
    auto it = names_.find(k);
    if (it == names_.end()) return {};
    // An entry is already expired at the exact moment of `until`, the same test as in MakeRoom.
    if (it->second.until <= now) {
        names_.erase(it);
        return {};
    }
    return it->second.name;
}

std::string HostNames::NameOf(const std::string& addressText) {
    const std::optional<ParsedAddress> a = ParseAddress(addressText);
    if (!a) return {};
    // Called without the lock, since the other overload takes it and a std::mutex must not be
    // locked twice by one thread.
    return NameOf(a->family, a->bytes);
}

// Counts expired entries too, until a lookup or MakeRoom removes them.
std::size_t HostNames::size() const {
    std::lock_guard lock(lock_);
    return names_.size();
}

}  // namespace ov
