#include "platform/linux/KernelRules.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/linux/Support.h"

namespace ov {

namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr int kMaxJumpRemovals = 16;
constexpr auto kCommandTimeout = std::chrono::seconds(20);

std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// The rules of one xtables chain; `v6` picks the ICMPv6 refusal.
void AppendChain(std::vector<RuleCommand>& out, const std::string& tool, const RulesConfig& c,
                 const char* chain, const char* hookChain, bool v6) {
    const std::string mark = Hex(c.refuseMark);
    const std::string queue = std::to_string(c.queueNum);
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
        add({"-A", chain, "-m", "mark", "--mark", Hex(c.trustMark), "-j", "RETURN"});
    // TCP, UDP, UDP-Lite (136) and SCTP (132): whatever reaches or leaves a
    // socket of a program, listening ones included.
    for (const char* proto : {"tcp", "udp", "136", "132"})
        add({"-A", chain, "-p", proto, "-m", "conntrack", "--ctstate", "NEW", "-j", "NFQUEUE",
             "--queue-num", queue, "--queue-bypass"});
    // An echo request a program sends (a ping socket, or a raw socket). The
    // kernel's own ICMP (errors, neighbour discovery) is never new, and the
    // echo replies it gives are not requests.
    if (std::string_view(hookChain) == "OUTPUT") {
        if (v6) {
            add({"-A", chain, "-p", "ipv6-icmp", "--icmpv6-type", "echo-request", "-m", "conntrack",
                 "--ctstate", "NEW", "-m", "owner", "--socket-exists", "-j", "NFQUEUE",
                 "--queue-num", queue, "--queue-bypass"});
        } else {
            add({"-A", chain, "-p", "icmp", "--icmp-type", "echo-request", "-m", "conntrack",
                 "--ctstate", "NEW", "-m", "owner", "--socket-exists", "-j", "NFQUEUE",
                 "--queue-num", queue, "--queue-bypass"});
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

const char* RulesModeName(RulesMode mode) {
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

std::vector<RuleCommand> NftInstallCommands(const RulesConfig& c) {
    const std::string mark = Hex(c.refuseMark);
    std::string chains;
    for (const char* hook : {"output", "input"}) {
        chains +=
            std::string("  chain ") + (hook[0] == 'o' ? "out" : "in") + " {\n" +
            "    type filter hook " + hook + " priority filter; policy accept;\n" +
            "    meta mark " + mark + " meta l4proto tcp reject with tcp reset\n" +
            "    meta mark " + mark + " reject\n" +
            (hook[0] == 'o' && c.trustMark != 0 ? "    meta mark " + Hex(c.trustMark) + " accept\n"
                                                : std::string()) +
            "    meta l4proto { tcp, udp, 136, 132 } ct state new counter queue num " +
            std::to_string(c.queueNum) + " bypass\n" +
            (hook[0] == 'o' ? "    icmp type echo-request ct state new counter queue num " +
                                  std::to_string(c.queueNum) +
                                  " bypass\n"
                                  "    icmpv6 type echo-request ct state new counter queue "
                                  "num " +
                                  std::to_string(c.queueNum) + " bypass\n"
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

std::vector<RuleCommand> AnswerCopyCommands(const RulesConfig& c, RulesMode mode) {
    if (c.answerLogGroup == 0) return {};
    const std::string group = std::to_string(c.answerLogGroup);
    if (mode == RulesMode::Nftables) {
        return {{c.nft,
                 {"add",         "rule", "inet",  kNftTable, "in",      "meta", "l4proto", "{",
                  "tcp,",        "udp",  "}",     "th",      "sport",   "53",   "ct",      "state",
                  "established", "log",  "group", group,     "snaplen", "4096"},
                 {}}};
    }
    if (mode != RulesMode::Xtables) return {};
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

std::vector<RuleCommand> CounterCommands(const RulesConfig& c, RulesMode mode) {
    if (mode == RulesMode::Nftables) return {{c.nft, {"list", "table", "inet", kNftTable}, {}}};
    if (mode != RulesMode::Xtables) return {};
    std::vector<RuleCommand> out;
    for (const std::string* tool : {&c.iptables, &c.ip6tables})
        for (const char* chain : {kOutChain, kInChain})
            out.push_back({*tool, {"-w", "-t", "filter", "-L", chain, "-n", "-v", "-x"}, {}});
    return out;
}

uint64_t ParseQueueRulePackets(std::string_view listing, RulesMode mode) {
    uint64_t total = 0;
    while (!listing.empty()) {
        const std::size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        std::string_view number;
        if (mode == RulesMode::Nftables) {
            static constexpr std::string_view kCounter = "counter packets ";
            const std::size_t at = line.find(kCounter);
            if (at == std::string_view::npos || line.find(" queue ", at) == std::string_view::npos)
                continue;
            number = line.substr(at + kCounter.size());
            number = number.substr(0, number.find(' '));
        } else {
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
            if (n < 3 || fields[2] != "NFQUEUE") continue;
            number = fields[0];
        }
        uint64_t v = 0;
        auto r = std::from_chars(number.data(), number.data() + number.size(), v);
        if (r.ec == std::errc() && r.ptr == number.data() + number.size()) total += v;
    }
    return total;
}

CommandResult RunCommand(const RuleCommand& command) {
    CommandResult result;
    int in[2], out[2];
    // The input end is a socket so that a tool that exits without reading
    // gives EPIPE (MSG_NOSIGNAL), not SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char locale[] = "LC_ALL=C";
    char* env[] = {path, locale, nullptr};
    pid_t pid = -1;
    const int rc = sys::Spawn(pid, command.program, command.args, in[0], out[1], out[1], env);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        result.output = std::string("cannot run ") + command.program + ": " + std::strerror(rc);
        return result;
    }
    // The input is a short rule text: written whole before reading.
    std::size_t written = 0;
    while (written < command.input.size()) {
        ssize_t n = ::send(in[1], command.input.data() + written, command.input.size() - written,
                           MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Read until the tool has exited and its output is drained. The end of
    // the output alone is not enough: a process forked elsewhere in this
    // program meanwhile holds a copy of the write end until it execs or
    // exits. A tool that hangs is killed.
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + kCommandTimeout;
    char chunk[4096];
    int status = 0;
    bool exited = false, eof = false;
    while (!eof) {
        ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) {
            const std::size_t room = kOutputLimit - result.output.size();
            result.output.append(chunk, std::min(room, static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) {
            eof = true;
            break;
        }
        if (errno == EINTR) continue;
        if (exited) break;  // exited and nothing more to read
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            continue;  // one more read for what it wrote last
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    ::close(out[0]);
    if (!exited) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

RulesMode KernelRules::Install(const RulesConfig& config, std::string* error) {
    if (!config.allowInstall) {
        if (error) *error = "installing kernel rules was not asked for";
        return RulesMode::None;
    }
    config_ = config;
    Remove();
    std::string why;
    bool ok = true;
    for (const RuleCommand& cmd : NftInstallCommands(config_)) {
        CommandResult r = RunCommand(cmd);
        if (r.status != 0) {
            ok = false;
            why = "nftables: " + r.output;
            break;
        }
    }
    if (ok) {
        mode_ = RulesMode::Nftables;
        CopyAnswers();
        return mode_;
    }
    for (const RuleCommand& cmd : NftRemoveCommands(config_)) RunCommand(cmd);

    for (const RuleCommand& cmd : XtablesInstallCommands(config_)) {
        CommandResult r = RunCommand(cmd);
        if (r.status != 0) {
            if (error) *error = why + "xtables: " + cmd.program + ": " + r.output;
            mode_ = RulesMode::Xtables;  // so that Remove() takes away what was made
            Remove();
            return RulesMode::None;
        }
    }
    mode_ = RulesMode::Xtables;
    CopyAnswers();
    return mode_;
}

void KernelRules::CopyAnswers() {
    // Without them the windows show addresses alone; the gate works on.
    copiesAnswers_ = false;
    answerCopyError_.clear();
    const auto commands = AnswerCopyCommands(config_, mode_);
    if (commands.empty()) {
        answerCopyError_ = "not asked for";
        return;
    }
    for (const RuleCommand& cmd : commands) {
        CommandResult r = RunCommand(cmd);
        if (r.status != 0) {
            answerCopyError_ = cmd.program + ": " + r.output;
            return;
        }
    }
    copiesAnswers_ = true;
}

void KernelRules::Remove() {
    if (!config_.allowInstall) return;  // nothing was ever installed by us
    for (const RuleCommand& cmd : NftRemoveCommands(config_)) RunCommand(cmd);
    // A killed run may have left a jump twice; delete until there is none.
    for (const RuleCommand& cmd : XtablesRemoveCommands(config_)) {
        const bool isJump = !cmd.args.empty() && cmd.args.size() > 3 && cmd.args[3] == "-D";
        for (int i = 0; i < (isJump ? kMaxJumpRemovals : 1); ++i)
            if (RunCommand(cmd).status != 0) break;
    }
    mode_ = RulesMode::None;
    copiesAnswers_ = false;
}

std::optional<uint64_t> KernelRules::QueueRulePackets() const {
    const auto commands = CounterCommands(config_, mode_);
    if (commands.empty()) return std::nullopt;
    uint64_t total = 0;
    for (const RuleCommand& cmd : commands) {
        CommandResult r = RunCommand(cmd);
        if (r.status != 0) return std::nullopt;
        total += ParseQueueRulePackets(r.output, mode_);
    }
    return total;
}

}  // namespace ov
