// Fuzzes the DNS answer reader: any bytes must read without a fault or a
// hang (compression loops), and what it reports must hold together: names in
// printable ASCII, addresses only for a message read whole, and the cache
// bounded whatever it is fed.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/DnsAnswer.h"
#include "core/HostNames.h"

namespace {
struct StillClock final : ov::SteadyClock {
    std::chrono::steady_clock::time_point Now() override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read one byte past the end is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    ov::DnsAnswer answer;
    const ov::DnsError e = ov::ParseDnsAnswer(size ? copy.get() : nullptr, size, answer);
    if (e != ov::DnsError::None && !answer.addresses.empty()) std::abort();
    if (answer.addresses.size() > ov::kDnsMaxRecords) std::abort();
    for (const char c : answer.name)
        if (c <= 0x20 || c >= 0x7F) std::abort();
    for (const ov::DnsAddress& a : answer.addresses)
        if (a.family != AF_INET && a.family != AF_INET6) std::abort();
    static StillClock clock;
    static ov::HostNames names(clock, 64);
    names.Learn(answer);
    if (names.size() > 64) std::abort();
    return 0;
}
