// The kernel rules in nftables: a table of our own, `table inet orvanta_fw`.
#include "platform/linux/RuleBackends.h"

namespace ov {

namespace {
// The queue statement: one queue, or one per core by the kernel's CPU fanout;
// bypass lets traffic through while no program reads the queue.
std::string QueueStatement(const RulesConfig& c) {
    if (c.queueCount <= 1) return "queue num " + std::to_string(c.queueNum) + " bypass";
    return "queue num " + std::to_string(c.queueNum) + "-" +
           std::to_string(c.queueNum + c.queueCount - 1) + " fanout,bypass";
}
}  // namespace

std::vector<RuleCommand> NftInstallCommands(const RulesConfig& c) {
    const std::string mark = HexMark(c.refuseMark);
    const std::string queue = QueueStatement(c);
    // The listener mark, one element of a set of its own: replaced in one
    // transaction (NftListenerCommands). In the input chain the socket a new
    // flow goes to is looked up (listening or bound, to an address or to
    // any), and its mark decides, not the packet's (loopback keeps the
    // sender's).
    const bool listeners = c.listenerMark != 0;
    std::string chains = listeners ? std::string("  set listen {\n    type mark\n") +
                                         "    elements = { " + HexMark(c.listenerMark) + " }\n  }\n"
                                   : std::string();
    for (const char* hook : {"output", "input"}) {
        const bool out = hook[0] == 'o';
        chains += std::string("  chain ") + (out ? "out" : "in") + " {\n" +
                  "    type filter hook " + hook + " priority filter; policy accept;\n" +
                  "    meta mark " + mark + " meta l4proto tcp reject with tcp reset\n" +
                  "    meta mark " + mark + " reject\n" +
                  (out && c.trustMark != 0 ? "    meta mark " + HexMark(c.trustMark) + " accept\n"
                                           : std::string()) +
                  (listeners ? (out ? "    meta mark @listen accept\n"
                                    : "    meta l4proto { tcp, udp } ct state new socket mark "
                                      "@listen accept\n")
                             : std::string()) +
                  "    meta l4proto { tcp, udp, 136, 132 } ct state new counter " + queue + "\n" +
                  (hook[0] == 'o'
                       ? "    icmp type echo-request ct state new counter " + queue +
                             "\n    icmpv6 type echo-request ct state new counter " + queue + "\n"
                       : std::string()) +
                  "  }\n";
    }
    // Declaring the table before deleting it makes the deletion succeed
    // whether or not one was left behind; the file is one transaction.
    std::string script = std::string("table inet ") + kNftTable + "\ndelete table inet " +
                         kNftTable + "\ntable inet " + kNftTable + " {\n" + chains + "}\n";
    return {{c.nft, {"-f", "-"}, std::move(script)}};
}

std::vector<RuleCommand> NftListenerCommands(const RulesConfig& c, uint32_t mark) {
    const std::string set = std::string("inet ") + kNftTable + " listen";
    return {{c.nft,
             {"-f", "-"},
             "flush set " + set + "\nadd element " + set + " { " + HexMark(mark) + " }\n"}};
}

std::vector<RuleCommand> NftRemoveCommands(const RulesConfig& c) {
    return {{c.nft, {"delete", "table", "inet", kNftTable}, {}}};
}

std::vector<RuleCommand> NftAnswerCopyCommands(const RulesConfig& c, const std::string& group) {
    return {{c.nft,
             {"add",         "rule", "inet",  kNftTable, "in",      "meta", "l4proto", "{",
              "tcp,",        "udp",  "}",     "th",      "sport",   "53",   "ct",      "state",
              "established", "log",  "group", group,     "snaplen", "4096"},
             {}}};
}

std::vector<RuleCommand> NftCounterCommands(const RulesConfig& c) {
    return {{c.nft, {"list", "table", "inet", kNftTable}, {}}};
}

std::optional<std::string_view> NftQueueRuleCount(std::string_view line) {
    static constexpr std::string_view kCounter = "counter packets ";
    const std::size_t at = line.find(kCounter);
    if (at == std::string_view::npos || line.find(" queue ", at) == std::string_view::npos)
        return std::nullopt;
    std::string_view number = line.substr(at + kCounter.size());
    return number.substr(0, number.find(' '));
}

}  // namespace ov
