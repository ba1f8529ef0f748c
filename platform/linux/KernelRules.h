// The kernel rules that send the first packet of every new TCP or UDP flow,
// outbound and inbound, IPv4 and IPv6, loopback included, to the service's
// netfilter queue, and that refuse a packet the service marked.
//
// Two forms, the first the kernel takes:
//  - nftables: a table of our own, `table inet orvanta_fw`, with an output
//    and an input chain;
//  - xtables through iptables-nft and ip6tables-nft, where the kernel lacks
//    nftables' queue statement: chains of our own, ORVANTA_FW_OUT and
//    ORVANTA_FW_IN, jumped to first from OUTPUT and INPUT.
// Each chain: a packet bearing the refusal mark is refused (TCP with a
// reset, anything else with "port unreachable"), in the output chain a
// packet bearing the trust mark (when one is set) goes on, then a new flow's packet
// (conntrack state NEW) goes to the queue with bypass: when no program reads
// the queue, traffic passes, so a stopped or dead service never cuts the
// machine off.
//
// The tools are started by absolute path with fixed argument vectors (no
// shell); the only variable parts are the queue number and the mark.
//
// Installing changes the traffic of the whole network namespace: it happens
// only when the caller asks for it explicitly (RulesConfig::allowInstall).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KernelRuleSet.h"

namespace ov {

// One run of a tool: its absolute path, its arguments (without argv[0]),
// and what it reads on its standard input.
struct RuleCommand {
    std::string program;
    std::vector<std::string> args;
    std::string input;

    bool operator==(const RuleCommand&) const = default;
};

inline constexpr const char* kNftTable = "orvanta_fw";
inline constexpr const char* kOutChain = "ORVANTA_FW_OUT";
inline constexpr const char* kInChain = "ORVANTA_FW_IN";
// xtables: where new inbound flows look up their listener's mark; one chain
// for packets that arrive unmarked, one for packets bearing the trust mark
// (loopback keeps the sender's mark).
// The listener mark's generation, in its low bits; generation 0 is never
// given to a socket.
inline constexpr uint32_t kListenerGenerationBits = 0xffff;
inline constexpr const char* kListenChain = "ORVANTA_FW_LSN";
inline constexpr const char* kListenTrustChain = "ORVANTA_FW_LSN_T";

// The commands of each form. Removal commands may fail (nothing to remove).
std::vector<RuleCommand> NftInstallCommands(const RulesConfig& c);
std::vector<RuleCommand> NftRemoveCommands(const RulesConfig& c);
std::vector<RuleCommand> XtablesInstallCommands(const RulesConfig& c);
// One pass; a jump left twice by older runs needs the pass repeated.
std::vector<RuleCommand> XtablesRemoveCommands(const RulesConfig& c);
// The commands that replace the listener mark of installed rules.
std::vector<RuleCommand> NftListenerCommands(const RulesConfig& c, uint32_t mark);
std::vector<RuleCommand> XtablesListenerCommands(const RulesConfig& c, uint32_t mark);
// The rules that copy DNS answers to the log group, for the form in use
// (none when the group is 0). Added after the form's own rules; they go with
// its chains or table.
std::vector<RuleCommand> AnswerCopyCommands(const RulesConfig& c, RulesMode mode);
// The commands that print the queue rules with their packet counters.
std::vector<RuleCommand> CounterCommands(const RulesConfig& c, RulesMode mode);

// The packets counted by the queue rules in one listing: `nft list table`
// lines "... counter packets N bytes M queue ..." or the NFQUEUE lines of
// `iptables -L -n -v -x`.
uint64_t ParseQueueRulePackets(std::string_view listing, RulesMode mode);

struct CommandResult {
    int status = -1;     // exit status, -1 when it could not run or was killed
    std::string output;  // standard output and error, at most 64 KiB
};
// Runs one command (posix_spawn, no shell) and waits for it.
CommandResult RunCommand(const RuleCommand& command);

class KernelRules final : public KernelRuleSet {
  public:
    KernelRules() = default;
    ~KernelRules() override = default;  // the rules outlive the object on purpose: call Remove()

    // Removes whatever rules of ours are left (from a run that was killed),
    // then installs them: nftables when its queue statement works, xtables
    // otherwise. Returns the form in use, None with a reason on failure.
    RulesMode Install(const RulesConfig& config, std::string* error) override;
    // Removes our rules in both forms; the network's other rules stay.
    void Remove() override;
    RulesMode mode() const override { return mode_; }
    bool SetListenerMark(uint32_t mark, std::string* error) override;
    // The DNS answers are copied (asked for and installed); otherwise why not.
    bool copiesAnswers() const override { return copiesAnswers_; }
    const std::string& answerCopyError() const override { return answerCopyError_; }

    // The packets the queue rules have sent to the queue (or let through
    // with bypass/fail-open) since they were installed; nullopt when they
    // could not be read. Runs the tools: not for the gate's thread.
    std::optional<uint64_t> QueueRulePackets() const;

  private:
    RulesConfig config_;
    RulesMode mode_ = RulesMode::None;
    bool copiesAnswers_ = false;
    std::string answerCopyError_;

    void CopyAnswers();
};

}  // namespace ov
