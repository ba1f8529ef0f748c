// The addresses a DNS answer gives for the name that was asked: A and AAAA
// records, reached from the question's name directly or through a chain of
// CNAME records in the answer section. Records for any other name (an answer
// may carry whatever its sender likes) are ignored.
//
// The message comes from the network and is hostile: every read is
// bounds-checked, a name is at most 255 bytes of at most 63-byte labels, a
// compression pointer must point backward, before every pointer followed
// earlier for the same name, so that no loop is ever followed, and the
// records and chain links read are limited.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ov {

struct DnsAddress {
    uint8_t family = 0;  // AF_INET (the first four bytes used) or AF_INET6
    std::array<uint8_t, 16> bytes{};
    // Seconds: the least of the address record's and of every CNAME's TTL
    // on the way to it.
    uint32_t ttl = 0;

    bool operator==(const DnsAddress&) const = default;
};

struct DnsAnswer {
    // The question's name in presentation form: lower-case ASCII, labels
    // joined by ".", no trailing dot; a byte outside the printable ASCII
    // range, and "." or "\" within a label, written as \DDD (decimal). Only
    // printable ASCII ever reaches the windows from here.
    std::string name;
    std::vector<DnsAddress> addresses;
};

enum class DnsError {
    None,
    Truncated,    // shorter than its header or records say
    NotAnAnswer,  // a query, not opcode QUERY, an error code, or not one question
    BadName,      // a label too long, a name too long, a forward or looping pointer
    NoAddress,    // well-formed, but no address for the name asked
};

inline constexpr std::size_t kDnsMaxRecords = 128;  // answer records read; the rest is ignored
inline constexpr std::size_t kDnsMaxChain = 16;     // CNAME links followed
inline constexpr std::size_t kDnsMaxPointers = 32;  // compression pointers per name

DnsError ParseDnsAnswer(const uint8_t* data, std::size_t size, DnsAnswer& out);

}  // namespace ov
