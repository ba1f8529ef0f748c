// The kernel rules that send the first packet of every new flow to the
// gate's queue and refuse a packet the gate marked. platform/linux has one
// backend per rule language; platform/fake records what it was asked.
//
// Installing changes the traffic of the whole network namespace: it happens
// only when the caller asks for it explicitly (RulesConfig::allowInstall).
#pragma once

#include <cstdint>
#include <string>

namespace ov {

enum class RulesMode { None, Nftables, Xtables };

inline const char* RulesModeName(RulesMode mode) {
    switch (mode) {
        case RulesMode::Nftables:
            return "nftables";
        case RulesMode::Xtables:
            return "xtables";
        case RulesMode::None:
            break;
    }
    return "none";
}

struct RulesConfig {
    uint16_t queueNum = 0;
    // Queues queueNum .. queueNum + queueCount - 1, one per core: a packet
    // goes to the queue of the core it was made on (the kernel's CPU
    // fanout), so that a flood fills its own core's queue.
    uint16_t queueCount = 1;
    uint32_t refuseMark = 0x4f560001;
    // When not 0: a copy of every DNS answer reaching a local program (UDP
    // and TCP from port 53, of a flow this machine began) goes to this
    // netfilter log group; the answers themselves pass on at once.
    uint16_t answerLogGroup = 0;
    // Outbound packets of sockets bearing this mark (given by the kernel's
    // fast path to trusted programs' sockets) are not queued; 0: none.
    uint32_t trustMark = 0;
    // When not 0: new inbound TCP and UDP flows to a socket bearing this mark
    // (given at bind() by the fast path to trusted programs' sockets) are
    // not queued, nor are outbound packets bearing it. The mark changes by
    // SetListenerMark; 0: no such rules at all.
    uint32_t listenerMark = 0;
    // Must be set to install anything: rules in the wrong namespace would
    // hold the machine's own traffic.
    bool allowInstall = false;
    std::string nft = "/usr/sbin/nft";
    std::string iptables = "/usr/sbin/iptables-nft";
    std::string ip6tables = "/usr/sbin/ip6tables-nft";
};

class KernelRuleSet {
  public:
    virtual ~KernelRuleSet() = default;
    // Removes whatever rules of ours are left (from a run that was killed),
    // then installs them in the first form the kernel takes. Returns the
    // form in use, None with a reason on failure (nothing stays installed).
    virtual RulesMode Install(const RulesConfig& config, std::string* error) = 0;
    // Removes our rules in every form; the network's other rules stay.
    virtual void Remove() = 0;
    virtual RulesMode mode() const = 0;
    // Replaces the listener mark of the installed rules (see
    // RulesConfig::listenerMark) by `mark`; sockets bearing the old one are
    // queued again. Runs the tools: for the service's loop, never for the
    // gate's threads. False with a reason when the rules were not changed
    // as asked (or were installed without a listener mark).
    virtual bool SetListenerMark(uint32_t mark, std::string* error) = 0;
    // The DNS answers are copied (asked for and installed); otherwise why not.
    virtual bool copiesAnswers() const = 0;
    virtual const std::string& answerCopyError() const = 0;
};

}  // namespace ov
