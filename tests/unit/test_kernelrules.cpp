// The kernel rules as commands (never run here), the readers of the rule
// counters and of the kernel's queue table, and the start time of a
// process from its stat line.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/linux/KernelRules.h"
#include "platform/linux/NfQueue.h"
#include "platform/linux/OwnerCache.h"

namespace ov {
namespace {

using Args = std::vector<std::string>;

// Only the queue number and the refusal mark are set, and each test adds the options it is about.
// With the other fields left alone, no trust mark, listener mark or answer copy rule is made.
RulesConfig Config() {
    RulesConfig c;
    c.queueNum = 7;
    c.refuseMark = 0x4f560001;
    return c;
}

// The first chain is compared word for word. The other three are checked only by shape and by the
// words that differ, so a change to a shared rule shows up in the first comparison.
TEST(KernelRules, XtablesCommandsForBothFamiliesAndHooks) {
    const auto cmds = XtablesInstallCommands(Config());
    // 2 chains x 2 families: 9 commands for an outbound chain, 8 for an inbound one.
    ASSERT_EQ(cmds.size(), 34u);
    const std::string v4 = "/usr/sbin/iptables-nft", v6 = "/usr/sbin/ip6tables-nft";
    const Args head = {"-w", "-t", "filter"};
    // Puts the common three words before a rule. The action is therefore at index 3 of the
    // arguments and the chain or hook at index 4, which the index checks in these tests rely on.
    auto with = [&](Args rest) {
        Args a = head;
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    // The first chain in full; the others differ only where they must.
    const std::vector<RuleCommand> out4 = {
        {v4, with({"-N", "ORVANTA_FW_OUT"}), {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-p", "tcp", "-m", "mark", "--mark", "0x4f560001", "-j",
               "REJECT", "--reject-with", "tcp-reset"}),
         {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-m", "mark", "--mark", "0x4f560001", "-j", "REJECT",
               "--reject-with", "icmp-port-unreachable"}),
         {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-p", "tcp", "-m", "conntrack", "--ctstate", "NEW", "-j",
               "NFQUEUE", "--queue-num", "7", "--queue-bypass"}),
         {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-p", "udp", "-m", "conntrack", "--ctstate", "NEW", "-j",
               "NFQUEUE", "--queue-num", "7", "--queue-bypass"}),
         {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-p", "136", "-m", "conntrack", "--ctstate", "NEW", "-j",
               "NFQUEUE", "--queue-num", "7", "--queue-bypass"}),
         {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-p", "132", "-m", "conntrack", "--ctstate", "NEW", "-j",
               "NFQUEUE", "--queue-num", "7", "--queue-bypass"}),
         {}},
        {v4,
         with({"-A", "ORVANTA_FW_OUT", "-p", "icmp", "--icmp-type", "echo-request", "-m",
               "conntrack", "--ctstate", "NEW", "-m", "owner", "--socket-exists", "-j", "NFQUEUE",
               "--queue-num", "7", "--queue-bypass"}),
         {}},
        {v4, with({"-I", "OUTPUT", "1", "-j", "ORVANTA_FW_OUT"}), {}},
    };
    // Compares only the first nine commands; the count asserted above keeps the index in range.
    for (std::size_t i = 0; i < out4.size(); ++i) EXPECT_EQ(cmds[i], out4[i]) << i;

    // Inbound chains queue what reaches a listening or bound socket; only
    // outbound ones queue the echo requests a program sends.
    struct ChainCase {
        // Index of the chain's first command in the whole list. The blocks lie end to end: 0 to 8,
        // 9 to 16, 17 to 25 and 26 to 33, which makes 34.
        std::size_t first;
        std::size_t size;
        const std::string* tool;
        const char* chain;
        const char* hook;
        const char* unreachable;
        // Null for an inbound chain, which has no echo rule and so is one command shorter.
        const char* echo;
    } chains[] = {
        {9, 8, &v4, "ORVANTA_FW_IN", "INPUT", "icmp-port-unreachable", nullptr},
        {17, 9, &v6, "ORVANTA_FW_OUT", "OUTPUT", "icmp6-port-unreachable", "--icmpv6-type"},
        {26, 8, &v6, "ORVANTA_FW_IN", "INPUT", "icmp6-port-unreachable", nullptr},
    };
    for (const ChainCase& c : chains) {
        SCOPED_TRACE(c.chain);
        for (std::size_t i = 0; i < c.size; ++i) {
            const RuleCommand& cmd = cmds[c.first + i];
            EXPECT_EQ(cmd.program, *c.tool);
            EXPECT_TRUE(cmd.input.empty());
            // Guards the reads of the first three words and of index 4 below. The shortest
            // command, the one making a chain, has exactly five words.
            ASSERT_GT(cmd.args.size(), 4u);
            EXPECT_EQ(Args(cmd.args.begin(), cmd.args.begin() + 3), head);
        }
        EXPECT_EQ(cmds[c.first].args[4], c.chain);
        // Commands 1 and 2 of a block are the refusals: TCP by a reset, then everything else by an
        // unreachable message. Its name differs between the IP versions.
        EXPECT_EQ(cmds[c.first + 2].args.back(), c.unreachable);
        // The jump is the last command of the block, so packets enter the chain only when all its
        // rules are in place. It goes to position 1 of the hook, ahead of rules already there.
        EXPECT_EQ(cmds[c.first + c.size - 1].args, with({"-I", c.hook, "1", "-j", c.chain}));
        // Commands 3 to 6 are the queue rules, one per transport. Index 6 is the word after "-p",
        // which must follow the same order as in the first chain: tcp, udp, 136, 132.
        for (std::size_t i = 3; i < 7; ++i)
            EXPECT_EQ(cmds[c.first + i].args[6], out4[i].args[6]) << "queued transport " << i;
        if (c.echo) {
            // Index 7 is the option naming the ICMP type, which ip6tables spells differently from
            // iptables.
            EXPECT_EQ(cmds[c.first + 7].args[7], c.echo);
        }
    }
}

// The copies are made by log rules, which hand a packet to a netlink group and let it go on
// through the chain, so they decide nothing about it.
TEST(KernelRules, AnswerCopiesAreAddedToTheInputChainOfEachForm) {
    RulesConfig c = Config();
    EXPECT_TRUE(AnswerCopyCommands(c, RulesMode::Xtables).empty());  // not asked for
    c.answerLogGroup = 7311;
    // With no rules installed there is no input chain to append to, so a log group alone gives no
    // commands.
    EXPECT_TRUE(AnswerCopyCommands(c, RulesMode::None).empty());
    const auto x = AnswerCopyCommands(c, RulesMode::Xtables);
    ASSERT_EQ(x.size(), 4u);  // UDP and TCP, for both families
    // Matches only packets from port 53 that belong to a flow already seen in both directions, and
    // copies at most 4096 bytes of each.
    const Args udp = {"-w",
                      "-t",
                      "filter",
                      "-A",
                      "ORVANTA_FW_IN",
                      "-p",
                      "udp",
                      "--sport",
                      "53",
                      "-m",
                      "conntrack",
                      "--ctstate",
                      "ESTABLISHED",
                      "-j",
                      "NFLOG",
                      "--nflog-group",
                      "7311",
                      "--nflog-size",
                      "4096"};
    EXPECT_EQ(x[0], (RuleCommand{"/usr/sbin/iptables-nft", udp, {}}));
    Args tcp = udp;
    // Index 6 is the word after "-p", the only one in which the TCP rule differs from the UDP one.
    tcp[6] = "tcp";
    EXPECT_EQ(x[1], (RuleCommand{"/usr/sbin/iptables-nft", tcp, {}}));
    EXPECT_EQ(x[2], (RuleCommand{"/usr/sbin/ip6tables-nft", udp, {}}));
    EXPECT_EQ(x[3], (RuleCommand{"/usr/sbin/ip6tables-nft", tcp, {}}));
    const auto n = AnswerCopyCommands(c, RulesMode::Nftables);
    // One rule is enough here: an inet table sees both IP versions, and the set in braces names
    // both transports.
    ASSERT_EQ(n.size(), 1u);
    // Passed as separate words and not as a script; nft joins its arguments into one command line,
    // so the comma may stay attached to "tcp".
    const Args nft = {"add",     "rule", "inet",    "orvanta_fw", "in",          "meta",
                      "l4proto", "{",    "tcp,",    "udp",        "}",           "th",
                      "sport",   "53",   "ct",      "state",      "established", "log",
                      "group",   "7311", "snaplen", "4096"};
    EXPECT_EQ(n[0], (RuleCommand{"/usr/sbin/nft", nft, {}}));
}

TEST(KernelRules, RemovalTakesOnlyOurs) {
    const auto cmds = XtablesRemoveCommands(Config());
    // The jumps and chains, and the listener chains a run with the fast path
    // may have left, each once the input chain that goes to them is gone.
    ASSERT_EQ(cmds.size(), 20u);
    std::vector<std::string> deleted;
    for (const RuleCommand& c : cmds) {
        SCOPED_TRACE(c.args[3]);
        // Deleting a jump takes seven words, with the hook at index 4 and the chain at index 6.
        // The other commands take five and end with the chain, so the place of our name depends on
        // the action.
        ASSERT_EQ(c.args.size(), c.args[3] == "-D" ? 7u : 5u);
        const std::string& ours = c.args[3] == "-D" ? c.args[6] : c.args[4];
        EXPECT_TRUE(ours == "ORVANTA_FW_OUT" || ours == "ORVANTA_FW_IN" ||
                    ours == "ORVANTA_FW_LSN" || ours == "ORVANTA_FW_LSN_T")
            << ours;
        if (c.args[3] == "-D") {
            // A jump must be taken out of the hook it was put into, or the chain stays in use and
            // cannot be deleted.
            EXPECT_EQ(c.args[4], ours == "ORVANTA_FW_OUT" ? "OUTPUT" : "INPUT");
        }
        // Keeps the deletions in command order as "tool chain", so that comparing positions in
        // this list compares the order in which the chains go.
        if (c.args[3] == "-X") deleted.push_back(c.program + " " + ours);
    }
    for (const char* tool : {"/usr/sbin/iptables-nft ", "/usr/sbin/ip6tables-nft "}) {
        // The rules of the input chain go to the listener chains, and iptables refuses to delete a
        // chain that a rule still names. The input chain must therefore go first, for each tool by
        // itself.
        const auto in = std::find(deleted.begin(), deleted.end(), tool + std::string(kInChain));
        for (const char* chain : {kListenChain, kListenTrustChain})
            EXPECT_LT(in, std::find(deleted.begin(), deleted.end(), tool + std::string(chain)));
    }
    // Deleting the table takes its chains, rules and sets along, so one command does it.
    EXPECT_EQ(NftRemoveCommands(Config()),
              (std::vector<RuleCommand>{
                  {"/usr/sbin/nft", {"delete", "table", "inet", "orvanta_fw"}, {}}}));
}

// The whole script goes to a single nft process on its standard input. nft applies a file as one
// transaction, so either all of it takes effect or none.
TEST(KernelRules, NftablesScriptIsOneTransactionOfOurTable) {
    RulesConfig c = Config();
    c.queueNum = 65535;
    c.refuseMark = 0xabc;
    const auto cmds = NftInstallCommands(c);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].program, "/usr/sbin/nft");
    EXPECT_EQ(cmds[0].args, (Args{"-f", "-"}));
    const std::string& s = cmds[0].input;
    // The first line makes the table if it is absent, so that the delete after it cannot fail on a
    // first run. What follows then starts from an empty table, whatever an earlier run left. The
    // search bound of 0 makes this a test of the script's beginning.
    EXPECT_EQ(s.rfind("table inet orvanta_fw\ndelete table inet orvanta_fw\n", 0), 0u);
    for (const char* hook : {"hook output", "hook input"})
        EXPECT_NE(s.find(hook), std::string::npos);
    auto count = [&](const std::string& what) {
        int n = 0;
        for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
        return n;
    };
    // Marks are written with eight hex digits, so 0xabc becomes 0x00000abc. The count of 2 is one
    // rule in each chain.
    EXPECT_EQ(count("meta mark 0x00000abc meta l4proto tcp reject with tcp reset"), 2);
    // The line break after "reject" keeps the TCP form, which goes on with "with tcp reset", out
    // of this count.
    EXPECT_EQ(count("meta mark 0x00000abc reject\n"), 2);
    EXPECT_EQ(
        count("meta l4proto { tcp, udp, 136, 132 } ct state new counter queue num 65535 bypass"),
        2);
    // Echo requests are queued on the way out only, so each form occurs once. Both are in the same
    // chain, since an inet chain sees both IP versions.
    EXPECT_EQ(count("icmp type echo-request ct state new counter queue num 65535 bypass"), 1);
    EXPECT_EQ(count("icmpv6 type echo-request ct state new counter queue num 65535 bypass"), 1);
    // The refusal comes before the queue in each chain.
    EXPECT_LT(s.find("reject"), s.find("queue num"));
}

// One queue per core: every queue rule of both forms spreads over the range
// by the core the packet was made on, and keeps the bypass.
TEST(KernelRules, OneQueuePerCoreByTheKernelsCpuFanout) {
    RulesConfig c = Config();
    c.queueCount = 4;
    const std::string nft = NftInstallCommands(c)[0].input;
    // Four queues from number 7 on are 7, 8, 9 and 10; the range names its last queue, not the one
    // after it.
    const std::string want = "queue num 7-10 fanout,bypass\n";
    int nftQueues = 0;
    // Visits every place where the word occurs and not just the wanted text, so a queue rule
    // written in another form fails the comparison.
    for (auto at = nft.find("queue"); at != std::string::npos; at = nft.find("queue", at + 1)) {
        ++nftQueues;
        EXPECT_EQ(nft.compare(at, want.size(), want), 0) << nft.substr(at, 40);
    }
    EXPECT_EQ(nftQueues, 4);  // two chains, and the echoes in the output chain
    int xtQueues = 0;
    for (const RuleCommand& cmd : XtablesInstallCommands(c)) {
        const auto at = std::find(cmd.args.begin(), cmd.args.end(), "NFQUEUE");
        if (at == cmd.args.end()) continue;
        ++xtQueues;
        // Compares everything after the target name, so a leftover "--queue-num" would fail too.
        EXPECT_EQ(Args(at + 1, cmd.args.end()),
                  (Args{"--queue-balance", "7:10", "--queue-cpu-fanout", "--queue-bypass"}));
    }
    // Per tool: four transports going out, four coming in and one echo rule, which makes 9, and 18
    // for both tools.
    EXPECT_EQ(xtQueues, 2 * (4 + 4 + 1));
}

// The trust mark of the kernel's fast path: outbound packets bearing it are
// not queued, in the output chains alone (an inbound packet's mark is its
// sender's, and the receiving program is judged apart), and only when set.
TEST(KernelRules, TheTrustMarkSkipsTheOutputQueueOnly) {
    RulesConfig c = Config();
    c.trustMark = 0x4f560002;
    const std::string nft = NftInstallCommands(c)[0].input;
    const auto out = nft.find("chain out"), in = nft.find("chain in");
    ASSERT_NE(out, std::string::npos);
    ASSERT_NE(in, std::string::npos);
    ASSERT_LT(out, in);
    const auto accept = nft.find("meta mark 0x4f560002 accept\n");
    ASSERT_NE(accept, std::string::npos);
    EXPECT_LT(accept, in) << "in the output chain";
    EXPECT_LT(accept, nft.find("queue num", out)) << "before its queue rule";
    // The matched text is 28 characters long, so this search starts just after it and finds any
    // later use of the mark.
    EXPECT_EQ(nft.find("0x4f560002", accept + 28), std::string::npos) << "once";

    std::vector<std::string> returns;
    // Positions are counted from 1, so that 0 can mean "not found yet". Both are set at the first
    // hit only and so compare rules of the tool that comes first.
    std::size_t firstQueueOut = 0, returnAt = 0, i = 0;
    for (const RuleCommand& cmd : XtablesInstallCommands(c)) {
        ++i;
        const bool isReturn =
            std::find(cmd.args.begin(), cmd.args.end(), "RETURN") != cmd.args.end();
        const bool outChain = cmd.args.size() > 4 && cmd.args[4] == kOutChain;
        if (isReturn) {
            EXPECT_TRUE(outChain);
            // RETURN goes back to the rule after the jump in OUTPUT, so the packet skips our queue
            // but still meets the rules that others have there.
            EXPECT_EQ(cmd.args, (Args{"-w", "-t", "filter", "-A", kOutChain, "-m", "mark", "--mark",
                                      "0x4f560002", "-j", "RETURN"}));
            returns.push_back(cmd.program);
            if (returnAt == 0) returnAt = i;
        }
        if (outChain && firstQueueOut == 0 &&
            std::find(cmd.args.begin(), cmd.args.end(), "NFQUEUE") != cmd.args.end())
            firstQueueOut = i;
    }
    // Exactly one return rule for each tool, in this order.
    EXPECT_EQ(returns, (std::vector<std::string>{c.iptables, c.ip6tables}));
    EXPECT_LT(returnAt, firstQueueOut);

    // A mark of 0 turns the fast path off. It must give no rule at all, as a match on 0 would let
    // every unmarked packet past the queue.
    c.trustMark = 0;
    EXPECT_EQ(NftInstallCommands(c)[0].input.find(" accept\n"), std::string::npos);
    for (const RuleCommand& cmd : XtablesInstallCommands(c))
        EXPECT_EQ(std::find(cmd.args.begin(), cmd.args.end(), "RETURN"), cmd.args.end());
}

// The listener mark: new inbound TCP and UDP flows to a socket bearing it
// skip the input queue (the socket looked up, not the packet's mark, which
// loopback keeps from the sender), and so do outbound packets bearing it;
// it is replaced in place, one rule for one rule.
TEST(KernelRules, TheListenerMarkSkipsTheQueueForItsSockets) {
    RulesConfig c = Config();
    c.trustMark = 0x4f560002;
    c.listenerMark = 0x4f561001;
    const std::string nft = NftInstallCommands(c)[0].input;
    const auto out = nft.find("chain out"), in = nft.find("chain in");
    // The mark is kept in a named set that the rules refer to. A new mark then changes one element
    // and leaves the rules alone.
    EXPECT_NE(nft.find("set listen {\n    type mark\n    elements = { 0x4f561001 }\n  }\n"),
              std::string::npos)
        << nft;
    const auto outRule = nft.find("    meta mark @listen accept\n", out);
    EXPECT_LT(outRule, in);
    // The order in the chain is refusal, listener mark, queue. A refused packet must not be let
    // through by a later rule, and a rule behind the queue would save nothing.
    EXPECT_LT(nft.find("reject\n", out), outRule);
    EXPECT_LT(outRule, nft.find("queue num", out));
    const auto inRule =
        nft.find("    meta l4proto { tcp, udp } ct state new socket mark @listen accept\n", in);
    ASSERT_NE(inRule, std::string::npos) << nft;
    EXPECT_LT(nft.find("reject\n", in), inRule) << "after the refusals";
    EXPECT_LT(inRule, nft.find("queue num", in)) << "before the queue";
    // Flush and add go in one script, so no packet ever meets an empty set between the old mark
    // and the new one.
    EXPECT_EQ(NftListenerCommands(c, 0x4f561002),
              (std::vector<RuleCommand>{{"/usr/sbin/nft",
                                         {"-f", "-"},
                                         "flush set inet orvanta_fw listen\n"
                                         "add element inet orvanta_fw listen { 0x4f561002 }\n"}}))
        << "one transaction";

    // xtables: per tool, the rules of each chain in order.
    const auto install = XtablesInstallCommands(c);
    // Both tools use the same chain names, so their commands are sorted apart before the chains
    // are rebuilt from them.
    for (const std::string& tool : {c.iptables, c.ip6tables}) {
        SCOPED_TRACE(tool);
        std::map<std::string, std::vector<Args>> chains;
        std::vector<std::string> made;
        for (const RuleCommand& cmd : install) {
            if (cmd.program != tool) continue;
            if (cmd.args[3] == "-N") made.push_back(cmd.args[4]);
            if (cmd.args[3] != "-A") continue;
            // iptables appends only to a chain that exists, so the command making it must have
            // come earlier.
            EXPECT_NE(std::find(made.begin(), made.end(), cmd.args[4]), made.end())
                << "appended to after it was made";
            // Drops the five words up to the chain name. What is left is the bare rule, at the
            // index it has in its chain.
            chains[cmd.args[4]].push_back(Args(cmd.args.begin() + 5, cmd.args.end()));
            // "-g" goes to a chain without coming back: at its end the packet goes on in the hook,
            // not in the input chain, whose queue rules it thus skips.
            const auto go = std::find(cmd.args.begin(), cmd.args.end(), "-g");
            if (go != cmd.args.end()) {
                EXPECT_EQ(cmd.args[4], kInChain);
                EXPECT_NE(std::find(made.begin(), made.end(), *(go + 1)), made.end())
                    << "made before it is named";
            }
        }
        // Entered by unmarked packets and by those with the trust mark; each
        // writes the packet's own mark back before it queues.
        for (auto [chain, arrives] :
             {std::pair{kListenChain, "0x00000000"}, std::pair{kListenTrustChain, "0x4f560002"}}) {
            // The first rule puts the socket's mark on the packet, and 0x4f560000 then means "a
            // listener's". For an unmarked packet to such a socket, rules 2 and 3 do not match and
            // rule 4 writes 0x00000000 back, so it leaves unqueued. For another socket, rule 2
            // writes the old mark back first and rule 3 queues the packet. That mark is a constant
            // in the rules, hence one chain for each mark a packet may arrive with.
            EXPECT_EQ(chains[chain],
                      (std::vector<Args>{
                          {"-m", "socket", "--nowildcard", "--restore-skmark", "-m", "mark",
                           "--mark", "0x4f561001", "-j", "MARK", "--set-mark", "0x4f560000"},
                          {"-m", "mark", "!", "--mark", "0x4f560000", "-j", "MARK", "--set-mark",
                           arrives},
                          {"-m", "mark", "!", "--mark", "0x4f560000", "-j", "NFQUEUE",
                           "--queue-num", "7", "--queue-bypass"},
                          {"-j", "MARK", "--set-mark", arrives}}))
                << "a packet leaves with its own mark, passed or queued";
            for (const char* proto : {"tcp", "udp"}) {
                const Args entry{"-p", proto,  "-m",     "conntrack", "--ctstate", "NEW",
                                 "-m", "mark", "--mark", arrives,     "-g",        chain};
                const auto& inRules = chains[kInChain];
                const auto at = std::find(inRules.begin(), inRules.end(), entry);
                ASSERT_NE(at, inRules.end()) << chain << " " << proto;
                // Places 0 and 1 are the two refusals, which a listener's mark must not get round.
                EXPECT_GE(at - inRules.begin(), 2) << "after the refusals";
                const auto firstQueue =
                    std::find_if(inRules.begin(), inRules.end(), [](const Args& a) {
                        return std::find(a.begin(), a.end(), "NFQUEUE") != a.end();
                    });
                EXPECT_LT(at, firstQueue);
            }
        }
        // The replacements name the rules the install made, at their places.
        const auto& outRules = chains[kOutChain];
        for (const RuleCommand& cmd : XtablesListenerCommands(c, 0x4f561002)) {
            if (cmd.program != tool) continue;
            ASSERT_EQ(cmd.args[3], "-R");
            // "-R" is followed by the chain and a rule number that counts from 1, while the
            // rebuilt list counts from 0.
            const std::size_t at = std::stoul(cmd.args[5]) - 1;
            const auto& installed = chains[cmd.args[4]];
            ASSERT_LT(at, installed.size()) << cmd.args[4];
            // The replacement must be the installed rule with only the mark changed. If the number
            // were off by one, it would overwrite a neighbouring rule, and this comparison would
            // fail.
            Args want = installed[at];
            std::replace(want.begin(), want.end(), std::string("0x4f561001"),
                         std::string("0x4f561002"));
            EXPECT_EQ(Args(cmd.args.begin() + 6, cmd.args.end()), want) << cmd.args[4];
            // The rule being replaced must have borne the old mark, or the comparison above would
            // pass for a rule that needs no change.
            EXPECT_NE(std::find(installed[at].begin(), installed[at].end(), "0x4f561001"),
                      installed[at].end());
        }
        // Index 3 is rule 4 in the numbering that "-R" uses; a rule added before it would shift
        // that number.
        EXPECT_EQ(outRules[3], (Args{"-m", "mark", "--mark", "0x4f561001", "-j", "RETURN"}));
    }
    // Three rules per tool name the mark: the return in the output chain and the first rule of
    // each listener chain.
    EXPECT_EQ(XtablesListenerCommands(c, 0x4f561002).size(), 6u);

    // Without the fast path: none of it.
    c.listenerMark = 0;
    // The trust mark is still set here, so the listener parts must depend on their own mark alone.
    EXPECT_EQ(NftInstallCommands(c)[0].input.find("listen"), std::string::npos);
    for (const RuleCommand& cmd : XtablesInstallCommands(c)) {
        for (const std::string& a : cmd.args) {
            // This prefix covers both listener chains, as the name of the second only adds to that
            // of the first.
            EXPECT_EQ(a.find("ORVANTA_FW_LSN"), std::string::npos);
        }
    }
}

TEST(KernelRules, InstallRefusedUnlessAsked) {
    KernelRules rules;
    std::string error;
    RulesConfig c = Config();
    // The tools are paths that do not exist, so the expected "not asked" can only come from a
    // check made before any of them is run.
    c.nft = c.iptables = c.ip6tables = "/nonexistent/must-not-run";
    EXPECT_EQ(rules.Install(c, &error), RulesMode::None);
    EXPECT_NE(error.find("not asked"), std::string::npos);
    EXPECT_EQ(rules.mode(), RulesMode::None);
}

TEST(KernelRules, QueueRuleCounters) {
    const std::string nft =
        "table inet orvanta_fw {\n"
        "\tchain out {\n"
        "\t\tmeta mark 0x4f560001 meta l4proto tcp reject with tcp reset\n"
        "\t\tmeta l4proto { tcp, udp } ct state new counter packets 12 bytes 720 queue num 7 "
        "bypass\n"
        "\t}\n\tchain in {\n"
        "\t\tmeta l4proto { tcp, udp } ct state new counter packets 30 bytes 1800 queue num 7 "
        "bypass\n"
        "\t\tcounter packets 99 bytes 1 accept\n"
        "\t}\n}\n";
    // 12 and 30 from the two queue rules make 42. The 99 is left out, because its rule has a
    // counter but does not queue.
    EXPECT_EQ(ParseQueueRulePackets(nft, RulesMode::Nftables), 42u);
    const std::string xt =
        "Chain ORVANTA_FW_OUT (1 references)\n"
        "    pkts      bytes target     prot opt in     out     source               destination\n"
        "       4      240 REJECT     6    --  *      *       0.0.0.0/0            0.0.0.0/0   "
        "mark match 0x4f560001 reject-with tcp-reset\n"
        "      17     1020 NFQUEUE    6    --  *      *       0.0.0.0/0            0.0.0.0/0   "
        "ctstate NEW NFQUEUE num 7 bypass\n"
        "       5      300 NFQUEUE    17   --  *      *       0.0.0.0/0            0.0.0.0/0   "
        "ctstate NEW NFQUEUE num 7 bypass\n"
        "      xx      300 NFQUEUE    17   --  broken line\n";
    // 17 and 5 make 22. The 4 belongs to a REJECT rule, and the line with "xx" for its packets is
    // passed over without spoiling the sum.
    EXPECT_EQ(ParseQueueRulePackets(xt, RulesMode::Xtables), 22u);
    EXPECT_EQ(ParseQueueRulePackets("", RulesMode::Xtables), 0u);
}

TEST(QueueStats, ReadsTheLineOfItsQueue) {
    const std::string text =
        "    0  12345     0 2 65531     0     0        0  1\n"
        "    7  -4001     3 2   128     5     6     1234  1\n";
    // A line with a field that is no unsigned number is not read.
    EXPECT_FALSE(ParseQueueStats(text, 7).has_value());
    // The same table with the negative number put right, so that field alone decided the result
    // above.
    const std::string good =
        "    0  12345     0 2 65531     0     0        0  1\n"
        "    7   4001     3 2   128     5     6     1234  1\n";
    const auto s = ParseQueueStats(good, 7);
    ASSERT_TRUE(s.has_value());
    // The fields go by position: after the queue number come the port id and the packets waiting,
    // then two that are not checked here (2 and 128), then both drop counts and the sequence.
    EXPECT_EQ(s->portId, 4001u);
    EXPECT_EQ(s->waiting, 3u);
    EXPECT_EQ(s->dropped, 5u);
    EXPECT_EQ(s->userDropped, 6u);
    EXPECT_EQ(s->idSequence, 1234u);
    EXPECT_FALSE(ParseQueueStats(good, 8).has_value());
    // A line with the right queue number but too few fields gives no result, not a half-filled
    // one.
    EXPECT_FALSE(ParseQueueStats("    7  1 2 3\n", 7).has_value());
}

// The name in parentheses may itself hold spaces and parentheses, so fields can be counted only
// from the last ")". The state letter after it is field 3, which makes the start time the 20th
// word from there.
TEST(StatLine, StartTimeIsField22AfterTheName) {
    struct Case {
        const char* line;
        // 0 stands for "could not be read": the line is cut short, has no name, or its field 22 is
        // not a plain unsigned number, such as "-5" or "12x".
        uint64_t start;
    } cases[] = {
        {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 100 1", 987654},
        {"42 (a b) c) (d) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 55 100 1\n", 55},
        {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0", 0},  // cut before it
        {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 -5 1", 0},
        {"42 (sh) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12x 1", 0},
        {"no parenthesis", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(StatStartTime(c.line), c.start) << c.line;
}

}  // namespace
}  // namespace ov
