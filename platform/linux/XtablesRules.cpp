// The kernel rules in xtables (iptables-nft and ip6tables-nft): chains of
// our own, jumped to first from OUTPUT and INPUT.
#include <string_view>

#include "platform/linux/RuleBackends.h"

namespace ov {

namespace {

// The rules of one xtables chain; `v6` picks the ICMPv6 refusal.
void AppendChain(std::vector<RuleCommand>& out, const std::string& tool, const RulesConfig& c,
                 const char* chain, const char* hookChain, bool v6) {
    const std::string mark = HexMark(c.refuseMark);
    // One queue, or one per core by the kernel's CPU fanout; bypass lets
    // traffic through while no program reads the queue.
    const std::vector<std::string> queue =
        c.queueCount <= 1
            ? std::vector<std::string>{"--queue-num", std::to_string(c.queueNum), "--queue-bypass"}
            : std::vector<std::string>{
                  "--queue-balance",
                  std::to_string(c.queueNum) + ":" + std::to_string(c.queueNum + c.queueCount - 1),
                  "--queue-cpu-fanout", "--queue-bypass"};
    auto add = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-w", "-t", "filter"});
        out.push_back({tool, std::move(args), {}});
    };
    add({"-N", chain});
    add({"-A", chain, "-p", "tcp", "-m", "mark", "--mark", mark, "-j", "REJECT", "--reject-with",
         "tcp-reset"});
    add({"-A", chain, "-m", "mark", "--mark", mark, "-j", "REJECT", "--reject-with",
         v6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"});
    if (c.trustMark != 0 && std::string(hookChain) == "OUTPUT")
        add({"-A", chain, "-m", "mark", "--mark", HexMark(c.trustMark), "-j", "RETURN"});
    // TCP, UDP, UDP-Lite (136) and SCTP (132): whatever reaches or leaves a
    // socket of a program, listening ones included.
    auto toQueue = [&queue](std::vector<std::string> args) {
        args.insert(args.end(), queue.begin(), queue.end());
        return args;
    };
    for (const char* proto : {"tcp", "udp", "136", "132"})
        add(toQueue(
            {"-A", chain, "-p", proto, "-m", "conntrack", "--ctstate", "NEW", "-j", "NFQUEUE"}));
    // An echo request a program sends (a ping socket, or a raw socket). The
    // kernel's own ICMP (errors, neighbour discovery) is never new, and the
    // echo replies it gives are not requests.
    if (std::string_view(hookChain) == "OUTPUT") {
        if (v6) {
            add(toQueue({"-A", chain, "-p", "ipv6-icmp", "--icmpv6-type", "echo-request", "-m",
                         "conntrack", "--ctstate", "NEW", "-m", "owner", "--socket-exists", "-j",
                         "NFQUEUE"}));
        } else {
            add(toQueue({"-A", chain, "-p", "icmp", "--icmp-type", "echo-request", "-m",
                         "conntrack", "--ctstate", "NEW", "-m", "owner", "--socket-exists", "-j",
                         "NFQUEUE"}));
        }
    }
    add({"-I", hookChain, "1", "-j", chain});
}

std::vector<RuleCommand> RemoveChain(const std::string& tool, const char* chain,
                                     const char* hookChain) {
    auto cmd = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"-w", "-t", "filter"});
        return RuleCommand{tool, std::move(args), {}};
    };
    return {cmd({"-D", hookChain, "-j", chain}), cmd({"-F", chain}), cmd({"-X", chain})};
}

}  // namespace

std::vector<RuleCommand> XtablesInstallCommands(const RulesConfig& c) {
    std::vector<RuleCommand> out;
    AppendChain(out, c.iptables, c, kOutChain, "OUTPUT", false);
    AppendChain(out, c.iptables, c, kInChain, "INPUT", false);
    AppendChain(out, c.ip6tables, c, kOutChain, "OUTPUT", true);
    AppendChain(out, c.ip6tables, c, kInChain, "INPUT", true);
    return out;
}

std::vector<RuleCommand> XtablesRemoveCommands(const RulesConfig& c) {
    std::vector<RuleCommand> out;
    for (const std::string* tool : {&c.iptables, &c.ip6tables}) {
        for (auto& cmd : RemoveChain(*tool, kOutChain, "OUTPUT")) out.push_back(std::move(cmd));
        for (auto& cmd : RemoveChain(*tool, kInChain, "INPUT")) out.push_back(std::move(cmd));
    }
    return out;
}

std::vector<RuleCommand> XtablesAnswerCopyCommands(const RulesConfig& c, const std::string& group) {
    std::vector<RuleCommand> out;
    for (const std::string* tool : {&c.iptables, &c.ip6tables})
        for (const char* proto : {"udp", "tcp"})
            out.push_back({*tool,
                           {"-w", "-t", "filter", "-A", kInChain, "-p", proto, "--sport", "53",
                            "-m", "conntrack", "--ctstate", "ESTABLISHED", "-j", "NFLOG",
                            "--nflog-group", group, "--nflog-size", "4096"},
                           {}});
    return out;
}

std::vector<RuleCommand> XtablesCounterCommands(const RulesConfig& c) {
    std::vector<RuleCommand> out;
    for (const std::string* tool : {&c.iptables, &c.ip6tables})
        for (const char* chain : {kOutChain, kInChain})
            out.push_back({*tool, {"-w", "-t", "filter", "-L", chain, "-n", "-v", "-x"}, {}});
    return out;
}

std::optional<std::string_view> XtablesQueueRuleCount(std::string_view line) {
    // "    pkts bytes target ...": the target is the third field.
    std::string_view fields[3];
    std::size_t n = 0;
    std::string_view rest = line;
    while (n < 3) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = rest.find(' ');
        fields[n++] = rest.substr(0, end);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (n < 3 || fields[2] != "NFQUEUE") return std::nullopt;
    return fields[0];
}

}  // namespace ov
