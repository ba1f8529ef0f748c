// Learns the host names of remote addresses from the copies of DNS answers
// that the kernel rules hand over (a netfilter log group; the answers
// themselves are never held up). Only answers from the machine's own
// resolvers are read: a name then always is one that the machine's resolver
// gives for the address, never one that some other server claims.
//
// A UDP answer is its datagram's payload; a TCP answer is taken when a
// segment holds one whole message after its two-byte length (answers split
// over segments are not read).
//
// Its own thread reads the copies as they come. A name is wanted right
// after the answer reached the program (its connection follows at once), so
// NameOf first reads whatever copies still wait: the copy is in the log
// socket before the program even has its answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/HostNames.h"
#include "core/Resolvers.h"
#include "platform/PacketLog.h"

namespace ov {

struct AnswerWatchStats {
    uint64_t packets = 0;  // copies read
    uint64_t learned = 0;  // answers that named addresses
    uint64_t ignored = 0;  // not from a resolver, not an answer, malformed, split
    uint64_t overruns = 0;
};

// The DNS message in a copied packet from port 53: the UDP payload, or a
// whole length-prefixed message in one TCP segment. False otherwise.
// `source` gets the packet's sender.
bool AnswerInPacket(const uint8_t* packet, std::size_t size, uint8_t& family,
                    std::array<uint8_t, 16>& source, const uint8_t*& message, std::size_t& length);

class AnswerWatch final : public HostNamer {
  public:
    // `log` is read only between Start and Stop; not owned.
    AnswerWatch(HostNames& names, const ResolverSet& resolvers, PacketLog& log);
    ~AnswerWatch() override;  // Stop()
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;

    // Binds the log group and starts the thread. False with a reason.
    bool Start(uint16_t group, std::string* error);
    void Stop();

    // One copied packet: true when it named addresses.
    bool Take(const uint8_t* packet, std::size_t size);
    // The copies still waiting read first, then the cache.
    std::string NameOf(const std::string& addressText) override;
    AnswerWatchStats stats() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ov
