// The gate's policy in the service with a fake machine: its verdicts, what
// it counts as a change of the TCP table for the monitor's loop, what it
// carries out on the service's thread, and when its copy of the rules is new.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "service/GateKeeper.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using test::LogEntries;

constexpr const char* kProgram = "/usr/bin/client";

GateFlow Flow(uint8_t proto) {
    GateFlow f;
    f.family = AF_INET;
    f.proto = proto;
    f.localAddr = {127, 0, 0, 1};
    f.remoteAddr = {127, 0, 0, 1};
    f.localPort = 40000;
    f.remotePort = 8080;
    return f;
}

// A program of two processes sharing the socket (a fork after socket()).
GateOwner Owner() {
    GateOwner o;
    o.inode = 77;
    o.uid = 1000;
    o.pids = {4242, 4243};
    o.startTimes = {11, 12};
    o.exePath = kProgram;
    return o;
}

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

class GateKeeperTest : public test::FakeMachineTest {
  protected:
    GateKeeperTest() {
        fw.StartUp();
        os.processes[4242] = {kProgram, 11, {}, false};
        os.processes[4243] = {kProgram, 12, {}, false};
    }
    Firewall fw{folder.path(), os, clock};
};

TEST_F(GateKeeperTest, EveryDecidedTcpConnectionCountsAsATableChange) {
    struct Case {
        const char* name;
        const char* rule;  // nullptr: no rule
        SecurityLevel level;
        uint8_t proto;
        GateDecision decision;
        bool counted;
    } cases[] = {
        {"trusted tcp", "2", SecurityLevel::Normal, IPPROTO_TCP, GateDecision::Accept, true},
        {"blocked tcp", "1", SecurityLevel::Normal, IPPROTO_TCP, GateDecision::Refuse, true},
        {"terminated tcp", "3", SecurityLevel::Normal, IPPROTO_TCP, GateDecision::Refuse, true},
        {"unknown tcp", nullptr, SecurityLevel::Normal, IPPROTO_TCP, GateDecision::Hold, true},
        {"all allowed tcp", "1", SecurityLevel::AllowAll, IPPROTO_TCP, GateDecision::Accept, true},
        {"all blocked tcp", "2", SecurityLevel::BlockAll, IPPROTO_TCP, GateDecision::Refuse, true},
        // The listing holds TCP alone: a datagram changes nothing it shows.
        {"trusted udp", "2", SecurityLevel::Normal, IPPROTO_UDP, GateDecision::Accept, false},
        {"blocked udp", "1", SecurityLevel::Normal, IPPROTO_UDP, GateDecision::Refuse, false},
        {"unknown udp", nullptr, SecurityLevel::Normal, IPPROTO_UDP, GateDecision::Hold, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rule) {
            fw.Rules().SetRule(kProgram, c.rule);
        } else {
            fw.Rules().DeleteRule(kProgram);
        }
        GateKeeper keeper(fw);
        keeper.SetLevel(c.level);
        const uint64_t before = keeper.TableEvents();
        EXPECT_EQ(keeper.Decide(Flow(c.proto), Owner(), 1), c.decision);
        EXPECT_EQ(keeper.TableEvents() - before, c.counted ? 1u : 0u);
    }
}

// The service's own connections pass unasked, and still change the table.
TEST_F(GateKeeperTest, OwnConnectionsPassAndCount) {
    fw.Rules().SetRule(kProgram, "1");
    GateKeeper keeper(fw);
    GateOwner own = Owner();
    own.pids = {static_cast<int>(::getpid())};
    EXPECT_EQ(keeper.Decide(Flow(IPPROTO_TCP), own, 1), GateDecision::Accept);
    EXPECT_EQ(keeper.TableEvents(), 1u);
    EXPECT_FALSE(Readable(keeper.EventFd())) << "nothing to carry out";
}

// Rule Terminate on a program that forked after making its socket: every
// process holding it is killed, each only as the process it was.
TEST_F(GateKeeperTest, TerminateKillsEveryProcessHoldingTheSocket) {
    fw.Rules().SetRule(kProgram, "3");
    os.processes[4244] = {kProgram, 99, {}, false};  // a pid taken again since
    GateKeeper keeper(fw);
    GateOwner owner = Owner();
    owner.pids.push_back(4244);
    owner.startTimes.push_back(13);
    EXPECT_EQ(keeper.Decide(Flow(IPPROTO_TCP), owner, 1), GateDecision::Refuse);
    EXPECT_TRUE(os.killed.empty()) << "the gate thread kills nothing itself";
    ASSERT_TRUE(Readable(keeper.EventFd()));
    keeper.Drain();
    EXPECT_EQ(os.killed, (std::vector<int>{4242, 4243}));
    EXPECT_FALSE(Readable(keeper.EventFd()));
}

// Flows that passed a full queue unseen are logged as a warning and make the
// monitor look at the table.
TEST_F(GateKeeperTest, FlowsPassedUnseenAreCountedAndLogged) {
    GateKeeper keeper(fw);
    keeper.FailOpen(3);
    EXPECT_EQ(keeper.TableEvents(), 1u);
    EXPECT_TRUE(LogEntries(fw.Log().SecurityFolder()).empty()) << "not written by the caller";
    ASSERT_TRUE(Readable(keeper.EventFd()));
    keeper.Drain();
    EXPECT_EQ(LogEntries(fw.Log().SecurityFolder()),
              (std::vector<std::string>{"Warning - Fronta brány firewallu byla plná: 3 nová "
                                        "spojení prošla bez kontroly."}));
}

// The loop runs a cycle when the rules changed: only a copy that differs
// from the last one says so.
TEST(GateKeeperText, PassedUnseenCountsInCzech) {
    const std::pair<uint64_t, const char*> cases[] = {
        {1, "1 nové spojení prošlo"},     {2, "2 nová spojení prošla"},
        {4, "4 nová spojení prošla"},     {5, "5 nových spojení prošlo"},
        {11, "11 nových spojení prošlo"}, {22, "22 nových spojení prošlo"},
        {0, "0 nových spojení prošlo"},
    };
    for (const auto& [n, words] : cases) {
        EXPECT_EQ(GateKeeper::PassedUnseenText(n),
                  std::string("Fronta brány firewallu byla plná: ") + words + " bez kontroly.");
    }
}

TEST_F(GateKeeperTest, TellsWhenTheRulesReallyChanged) {
    const std::string file = folder.path() + "/Firewall.dat";
    test::WriteFile(file, "[RULES]\r\n/usr/bin/a=2\r\n");
    GateKeeper keeper(fw);
    struct Step {
        const char* name;
        std::string content;  // written by hand; empty: through the rule store
        bool onDisk;          // RulesChangedOnDisk, else RulesChanged
        bool changed;
    } steps[] = {
        {"nothing happened (asked after a request)", "", false, false},
        {"nothing happened (the file checked)", "", true, false},
        {"a rule changed by hand", "[RULES]\r\n/usr/bin/a=1\r\n", true, true},
        {"the same file read again", "", true, false},
        {"rewritten by hand with the same rules", "[RULES]\r\n/usr/bin/a=1\r\n", true, false},
        {"a rule added by hand, seen by a request first", "[RULES]\r\n/usr/bin/a=1\r\n/b=3\r\n",
         false, true},
        {"then the file is checked", "", true, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (!s.content.empty()) {
            // Another size or time: the one stat tells the file apart.
            ::usleep(10000);
            test::WriteFile(file, s.content);
        }
        EXPECT_EQ(s.onDisk ? keeper.RulesChangedOnDisk() : keeper.RulesChanged(), s.changed);
    }
    fw.Rules().SetRule("/usr/bin/c", "2");
    EXPECT_TRUE(keeper.RulesChanged()) << "a rule stored through the rule store";
    EXPECT_FALSE(keeper.RulesChanged());
}

}  // namespace
}  // namespace ov
