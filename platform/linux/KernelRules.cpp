/*
 * Installs, updates, counts and removes the packet rules by running command lists made by the
 * nftables and xtables backends. Install clears leftovers, tries nftables, falls back to xtables
 * and records the form taken in mode_; the answer copies, the listener mark and the counters then
 * pick their commands by it. config_ keeps the settings of the last permitted Install, since the
 * later lists are built from them too.
 */
#include "platform/linux/KernelRules.h"

#include <charconv>
#include <string_view>

#include "platform/linux/RuleBackends.h"

namespace ov {

namespace {
// Bounds the repeated deletion in Remove, so a command that keeps succeeding cannot hold it
// forever.
constexpr int kMaxJumpRemovals = 16;
}  // namespace

std::vector<RuleCommand> AnswerCopyCommands(const RulesConfig& c, RulesMode mode) {
    // The empty list is what CopyAnswers reports as "not asked for".
    if (c.answerLogGroup == 0) return {};
    const std::string group = std::to_string(c.answerLogGroup);
    switch (mode) {
        case RulesMode::Nftables:
            return NftAnswerCopyCommands(c, group);
        case RulesMode::Xtables:
            return XtablesAnswerCopyCommands(c, group);
        case RulesMode::None:
            break;
    }
    return {};
}

std::vector<RuleCommand> CounterCommands(const RulesConfig& c, RulesMode mode) {
    switch (mode) {
        case RulesMode::Nftables:
            return NftCounterCommands(c);
        case RulesMode::Xtables:
            return XtablesCounterCommands(c);
        case RulesMode::None:
            break;
    }
    return {};
}

uint64_t ParseQueueRulePackets(std::string_view listing, RulesMode mode) {
    uint64_t total = 0;
    while (!listing.empty()) {
        const std::size_t nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        // A last line without a newline leaves an empty listing, which ends the loop.
        listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
        const std::optional<std::string_view> number =
            mode == RulesMode::Nftables ? NftQueueRuleCount(line) : XtablesQueueRuleCount(line);
        if (!number) continue;
        uint64_t v = 0;
        auto r = std::from_chars(number->data(), number->data() + number->size(), v);
        // A number counts only when the whole text is digits and fits 64 bits: lines giving 12 and
        // 30 add up to 42, while "12K" would add nothing.
        if (r.ec == std::errc() && r.ptr == number->data() + number->size()) total += v;
    }
    return total;
}

RulesMode KernelRules::Install(const RulesConfig& config, std::string* error) {
    if (!config.allowInstall) {
        if (error) *error = "installing kernel rules was not asked for";
        return RulesMode::None;
    }
    // Stored before Remove, which reads allowInstall and builds its commands from config_.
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
    // The nftables list may have failed midway; what it made is taken away before the other form
    // goes in.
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
    // Stops at the first failure and leaves the queue rules and mode_ as they are, so Install
    // still succeeds; the reason stays in answerCopyError_.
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
    // Both forms are removed whatever mode_ says, because leftovers may come from an earlier
    // process. Results are ignored, as a rule that is absent makes its command fail.
    for (const RuleCommand& cmd : NftRemoveCommands(config_)) RunCommand(cmd);
    // A killed run may have left a jump twice; delete until there is none.
    for (const RuleCommand& cmd : XtablesRemoveCommands(config_)) {
        const bool isJump = !cmd.args.empty() && cmd.args.size() > 3 && cmd.args[3] == "-D";
        // Each successful run deletes one jump, so a jump present twice takes three runs: two
        // succeed and the third fails, ending the loop.
        for (int i = 0; i < (isJump ? kMaxJumpRemovals : 1); ++i)
            if (RunCommand(cmd).status != 0) break;
    }
    mode_ = RulesMode::None;
    copiesAnswers_ = false;
}

bool KernelRules::SetListenerMark(uint32_t mark, std::string* error) {
    // Needs a successful Install whose config had a nonzero listenerMark.
    if (config_.listenerMark == 0 || mode_ == RulesMode::None) {
        if (error) *error = "no listener rules are installed";
        return false;
    }
    const auto commands = mode_ == RulesMode::Nftables ? NftListenerCommands(config_, mark)
                                                       : XtablesListenerCommands(config_, mark);
    for (const RuleCommand& cmd : commands) {
        const CommandResult r = RunCommand(cmd);
        if (r.status != 0) {
            if (error) *error = cmd.program + ": " + r.output;
            return false;
        }
    }
    return true;
}

std::optional<uint64_t> KernelRules::QueueRulePackets() const {
    const auto commands = CounterCommands(config_, mode_);
    if (commands.empty()) return std::nullopt;
    uint64_t total = 0;
    for (const RuleCommand& cmd : commands) {
        CommandResult r = RunCommand(cmd);
        // One failed command voids the whole count, so a partial sum is never returned and 0 means
        // the listings were read but showed no packets.
        if (r.status != 0) return std::nullopt;
        total += ParseQueueRulePackets(r.output, mode_);
    }
    return total;
}

}  // namespace ov
