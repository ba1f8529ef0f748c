// The two forms of the kernel rules, one file each (NftRules.cpp,
// XtablesRules.cpp); KernelRules.cpp picks between them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/KernelRules.h"

namespace ov {

inline std::string HexMark(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::vector<RuleCommand> NftAnswerCopyCommands(const RulesConfig& c, const std::string& group);
std::vector<RuleCommand> NftCounterCommands(const RulesConfig& c);
// The packet count of one line of `nft list table`, when it is a queue rule's.
std::optional<std::string_view> NftQueueRuleCount(std::string_view line);

std::vector<RuleCommand> XtablesAnswerCopyCommands(const RulesConfig& c, const std::string& group);
std::vector<RuleCommand> XtablesCounterCommands(const RulesConfig& c);
// The packet count of one line of `iptables -L -n -v -x`, when it is an NFQUEUE rule's.
std::optional<std::string_view> XtablesQueueRuleCount(std::string_view line);

}  // namespace ov
