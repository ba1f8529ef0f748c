// The meaning of the security levels and of the program rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Policy.h"
#include "store/RuleStore.h"

namespace ov {
namespace {

// Pins down how a security level and a program's rule combine into a verdict, how rules rank by
// strictness, and how they are read from and written to their text codes. Judge and ParseRule are
// checked against tables of exact results. RuleCode is checked by a round trip through ParseRule,
// so a code changed on one side only fails here.
TEST(Policy, EveryLevelAndRule) {
    struct Case {
        SecurityLevel level;
        ProgramRule rule;
        Verdict verdict;
    };
    using L = SecurityLevel;
    using R = ProgramRule;
    using V = Verdict;
    // The table pairs three levels with five rules. Only under Normal does the rule matter:
    // BlockAll refuses even Trust, and refuses a Terminate program instead of terminating it,
    // while AllowAll accepts both.
    const std::vector<Case> cases = {
        {L::Normal, R::Ask, V::Ask},
        {L::Normal, R::Block, V::Refuse},
        {L::Normal, R::Trust, V::Accept},
        {L::Normal, R::Terminate, V::Terminate},
        {L::Normal, R::Unknown, V::Accept},
        {L::BlockAll, R::Ask, V::Refuse},
        {L::BlockAll, R::Block, V::Refuse},
        {L::BlockAll, R::Trust, V::Refuse},
        {L::BlockAll, R::Terminate, V::Refuse},
        {L::BlockAll, R::Unknown, V::Refuse},
        {L::AllowAll, R::Ask, V::Accept},
        {L::AllowAll, R::Block, V::Accept},
        {L::AllowAll, R::Trust, V::Accept},
        {L::AllowAll, R::Terminate, V::Accept},
        {L::AllowAll, R::Unknown, V::Accept},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Judge(c.level, c.rule), c.verdict)
            << "level " << static_cast<int>(c.level) << ", rule " << static_cast<int>(c.rule);
    }
}

TEST(Policy, StrictestRuleOrder) {
    // Terminate over Block over Ask over Trust; an unknown rule is no stricter than Trust.
    EXPECT_GT(Strictness(ProgramRule::Terminate), Strictness(ProgramRule::Block));
    EXPECT_GT(Strictness(ProgramRule::Block), Strictness(ProgramRule::Ask));
    EXPECT_GT(Strictness(ProgramRule::Ask), Strictness(ProgramRule::Trust));
    EXPECT_EQ(Strictness(ProgramRule::Unknown), Strictness(ProgramRule::Trust));
}

TEST(Policy, CodesOfTheRuleFile) {
    struct Case {
        std::string code;
        ProgramRule rule;
    };
    // The whole text must match, so a blank, a leading zero or a sign makes the rule Unknown,
    // while empty text means Ask. The last code is given its length of 2, as a plain literal would
    // end at the NUL and read as Block.
    const std::vector<Case> cases = {
        {"0", ProgramRule::Ask},       {"", ProgramRule::Ask},
        {"1", ProgramRule::Block},     {"2", ProgramRule::Trust},
        {"3", ProgramRule::Terminate}, {"4", ProgramRule::Unknown},
        {" 1", ProgramRule::Unknown},  {"1 ", ProgramRule::Unknown},
        {"01", ProgramRule::Unknown},  {"Block", ProgramRule::Unknown},
        {"-1", ProgramRule::Unknown},  {std::string("1\0", 2), ProgramRule::Unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseRule(c.code), c.rule) << "code \"" << c.code << "\"";
    // Every known rule is written as the code it is read from; an unknown one is never written.
    for (ProgramRule r :
         {ProgramRule::Ask, ProgramRule::Block, ProgramRule::Trust, ProgramRule::Terminate}) {
        // ASSERT ends the test on null, before the code is used as text below.
        ASSERT_NE(RuleCode(r), nullptr);
        EXPECT_TRUE(rules::IsCode(RuleCode(r)));
        EXPECT_EQ(ParseRule(RuleCode(r)), r);
    }
    EXPECT_EQ(RuleCode(ProgramRule::Unknown), nullptr);
}

}  // namespace
}  // namespace ov
