// How many control-socket connections each user keeps, and what the
// security log is told when some are refused.
#include <gtest/gtest.h>

#include <string>

#include "service/PeerLimits.h"

namespace ov {
namespace {

PeerLimits::Options Small() {
    PeerLimits::Options o;
    o.perUser = 2;
    o.total = 6;
    o.adminReserve = 2;
    o.burstQuietSeconds = 10;
    return o;
}

TEST(PeerLimits, ANonAdministratorGetsAHandfulAndTheAdministratorsKeepTheirRoom) {
    PeerLimits limits(Small());
    // One user: two, then refused.
    EXPECT_TRUE(limits.Admit(1000, false));
    EXPECT_TRUE(limits.Admit(1000, false));
    EXPECT_FALSE(limits.Admit(1000, false));
    // Other users together fill what is not reserved (6 - 2 = 4).
    EXPECT_TRUE(limits.Admit(1001, false));
    EXPECT_TRUE(limits.Admit(1001, false));
    EXPECT_FALSE(limits.Admit(1002, false)) << "the administrators' room was taken";
    // Administrators still get theirs, then nobody gets more.
    EXPECT_TRUE(limits.Admit(0, true));
    EXPECT_TRUE(limits.Admit(4501, true));
    EXPECT_FALSE(limits.Admit(4501, true));
    EXPECT_EQ(limits.Count(), 6u);
    // A closed connection gives its place back to its user.
    limits.Release(1000, false);
    EXPECT_TRUE(limits.Admit(1000, false));
    EXPECT_FALSE(limits.Admit(1000, false));
    // Releasing what was never admitted changes nothing.
    limits.Release(1002, false);
    EXPECT_EQ(limits.Count(), 6u);
}

TEST(PeerLimits, ABurstOfRefusalsIsAnnouncedOnceAndSummedUpWhenItEnds) {
    PeerLimits limits(Small());
    EXPECT_FALSE(limits.Report(100).has_value()) << "nothing refused, nothing to say";
    limits.Admit(1000, false);
    limits.Admit(1000, false);
    for (int i = 0; i < 500; ++i) limits.Admit(1000, false);
    const auto first = limits.Report(100);
    ASSERT_TRUE(first.has_value());
    EXPECT_NE(first->find("1000 (500)"), std::string::npos) << *first;
    // While the burst goes on, nothing more is written.
    for (std::time_t t = 101; t < 130; ++t) {
        limits.Admit(1000, false);
        EXPECT_FALSE(limits.Report(t).has_value()) << t;
    }
    EXPECT_FALSE(limits.Report(135).has_value()) << "the burst has not been quiet long enough";
    const auto sum = limits.Report(140);
    ASSERT_TRUE(sum.has_value());
    EXPECT_NE(sum->find("celkem 529"), std::string::npos) << *sum;
    EXPECT_FALSE(limits.Report(200).has_value());
    // The next burst is announced again.
    limits.RefusedUnknown();
    EXPECT_TRUE(limits.Report(300).has_value());
}

TEST(PeerLimits, RoomFollowsTheDescriptorLimit) {
    struct Case {
        uint64_t descriptors;
        std::size_t maxTotal;
    } cases[] = {{64, 32}, {1024, 256}, {65536, 256}, {UINT64_MAX, 256}};
    for (const Case& c : cases) {
        const auto o = PeerLimits::ForDescriptorLimit(c.descriptors);
        EXPECT_LE(o.total, c.maxTotal) << c.descriptors;
        // Half of the descriptors at least stay for the gate and the monitor.
        EXPECT_LE(o.total, c.descriptors / 2) << c.descriptors;
        EXPECT_GE(o.perUser, 1u);
        EXPECT_LT(o.adminReserve, o.total);
        EXPECT_LE(o.perUser, o.total - o.adminReserve);
    }
}

}  // namespace
}  // namespace ov
