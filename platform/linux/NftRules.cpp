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
    std::string chains;
    for (const char* hook : {"output", "input"}) {
        chains += std::string("  chain ") + (hook[0] == 'o' ? "out" : "in") + " {\n" +
                  "    type filter hook " + hook + " priority filter; policy accept;\n" +
                  "    meta mark " + mark + " meta l4proto tcp reject with tcp reset\n" +
                  "    meta mark " + mark + " reject\n" +
                  (hook[0] == 'o' && c.trustMark != 0
                       ? "    meta mark " + HexMark(c.trustMark) + " accept\n"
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
