// The kernel rules in xtables (iptables-nft and ip6tables-nft): chains of
// our own, jumped to first from OUTPUT and INPUT.
#include <string_view>

#include "platform/linux/RuleBackends.h"

namespace ov {

namespace {

// The queue target: one queue, or one per core by the kernel's CPU fanout;
// bypass lets traffic through while no program reads the queue.
std::vector<std::string> QueueTarget(const RulesConfig& c) {
    if (c.queueCount <= 1)
        return {"NFQUEUE", "--queue-num", std::to_string(c.queueNum), "--queue-bypass"};
    return {"NFQUEUE", "--queue-balance",
            std::to_string(c.queueNum) + ":" + std::to_string(c.queueNum + c.queueCount - 1),
            "--queue-cpu-fanout", "--queue-bypass"};
}

std::vector<std::string> Filter(std::vector<std::string> args) {
    args.insert(args.begin(), {"-w", "-t", "filter"});
    return args;
}

// The listener chains, entered (by goto) for new inbound TCP and UDP flows,
// one per mark a packet may arrive with: 0, or the trust mark (loopback
// keeps the sender's). The socket's lookup writes the socket's mark into the
// packet; at the listener mark the packet is given the passing sign (a mark
// no socket is given), and then every packet gets its own mark back, so that
// nothing after us (the machine's own rules, a mark saved to the
// connection) sees ours. A packet without the sign is queued; one with it
// returns past our input chain, unqueued. Only the first rule names the
// generation.
struct ListenChain {
    const char* name;
    uint32_t arrivesWith;
};
std::vector<ListenChain> ListenChains(const RulesConfig& c) {
    if (c.listenerMark == 0) return {};
    std::vector<ListenChain> out{{kListenChain, 0}};
    if (c.trustMark != 0) out.push_back({kListenTrustChain, c.trustMark});
    return out;
}
// The passing sign: the listener mark's generation 0, which no socket is
// ever given.
uint32_t PassingSign(const RulesConfig& c) { return c.listenerMark & ~kListenerGenerationBits; }
// The first rule of a listener chain, the one that names the mark.
std::vector<std::string> ListenerTest(const RulesConfig& c, const char* chain, uint32_t mark) {
    return {chain,
            "-m",
            "socket",
            "--nowildcard",
            "--restore-skmark",
            "-m",
            "mark",
            "--mark",
            HexMark(mark),
            "-j",
            "MARK",
            "--set-mark",
            HexMark(PassingSign(c))};
}
// The output chain's rule for the listener mark: after the refusals and the
// trust mark's rule.
std::string OutListenerPosition(const RulesConfig& c) { return c.trustMark != 0 ? "4" : "3"; }

// The rules of one xtables chain; `v6` picks the ICMPv6 refusal.
void AppendChain(std::vector<RuleCommand>& out, const std::string& tool, const RulesConfig& c,
                 const char* chain, const char* hookChain, bool v6) {
    const std::string mark = HexMark(c.refuseMark);
    std::vector<std::string> queue = QueueTarget(c);
    queue.erase(queue.begin());  // after "NFQUEUE"
    auto add = [&](std::vector<std::string> args) {
        out.push_back({tool, Filter(std::move(args)), {}});
    };
    const bool input = std::string_view(hookChain) == "INPUT";
    if (input) {
        for (const ListenChain& l : ListenChains(c)) {
            add({"-N", l.name});
            std::vector<std::string> test = ListenerTest(c, l.name, c.listenerMark);
            test.insert(test.begin(), "-A");
            add(std::move(test));
            const std::string sign = HexMark(PassingSign(c)), own = HexMark(l.arrivesWith);
            add({"-A", l.name, "-m", "mark", "!", "--mark", sign, "-j", "MARK", "--set-mark", own});
            std::vector<std::string> toQueue{"-A", l.name, "-m", "mark", "!", "--mark", sign, "-j"};
            for (std::string& a : QueueTarget(c)) toQueue.push_back(std::move(a));
            add(std::move(toQueue));
            add({"-A", l.name, "-j", "MARK", "--set-mark", own});
        }
    }
    add({"-N", chain});
    add({"-A", chain, "-p", "tcp", "-m", "mark", "--mark", mark, "-j", "REJECT", "--reject-with",
         "tcp-reset"});
    add({"-A", chain, "-m", "mark", "--mark", mark, "-j", "REJECT", "--reject-with",
         v6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"});
    if (c.trustMark != 0 && !input)
        add({"-A", chain, "-m", "mark", "--mark", HexMark(c.trustMark), "-j", "RETURN"});
    if (c.listenerMark != 0 && !input)
        add({"-A", chain, "-m", "mark", "--mark", HexMark(c.listenerMark), "-j", "RETURN"});
    for (const ListenChain& l : input ? ListenChains(c) : std::vector<ListenChain>{})
        for (const char* proto : {"tcp", "udp"})
            add({"-A", chain, "-p", proto, "-m", "conntrack", "--ctstate", "NEW", "-m", "mark",
                 "--mark", HexMark(l.arrivesWith), "-g", l.name});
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
        // Once nothing goes to them; whether or not this run made them.
        for (const char* chain : {kListenChain, kListenTrustChain}) {
            out.push_back({*tool, Filter({"-F", chain}), {}});
            out.push_back({*tool, Filter({"-X", chain}), {}});
        }
    }
    return out;
}

std::vector<RuleCommand> XtablesListenerCommands(const RulesConfig& c, uint32_t mark) {
    // Each step leaves rules that let through the old mark, the new one or
    // neither (the queue decides), never another.
    std::vector<RuleCommand> out;
    if (c.listenerMark == 0) return out;
    for (const std::string* tool : {&c.iptables, &c.ip6tables}) {
        for (const ListenChain& l : ListenChains(c)) {
            std::vector<std::string> test = ListenerTest(c, l.name, mark);
            test.insert(test.begin(), "-R");
            test.insert(test.begin() + 2, "1");
            out.push_back({*tool, Filter(std::move(test)), {}});
        }
        out.push_back({*tool,
                       Filter({"-R", kOutChain, OutListenerPosition(c), "-m", "mark", "--mark",
                               HexMark(mark), "-j", "RETURN"}),
                       {}});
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
    for (const std::string* tool : {&c.iptables, &c.ip6tables}) {
        for (const ListenChain& l : ListenChains(c))
            out.push_back({*tool, Filter({"-L", l.name, "-n", "-v", "-x"}), {}});
        for (const char* chain : {kOutChain, kInChain})
            out.push_back({*tool, {"-w", "-t", "filter", "-L", chain, "-n", "-v", "-x"}, {}});
    }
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
