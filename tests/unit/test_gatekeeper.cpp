// The gate's policy in the service with a fake machine: its verdicts, what
// it counts as a change of the TCP table for the monitor's loop, what it
// carries out on the service's thread, and when its copy of the rules is new.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "enforce/QuestionBook.h"
#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "service/GateKeeper.h"
#include "support/FakeView.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using test::LogEntries;

constexpr const char* kProgram = "/usr/bin/client";

Flow FlowOf(uint8_t proto) {
    Flow f;
    f.family = AF_INET;
    f.protocol = proto;
    f.localAddress = {127, 0, 0, 1};
    f.remoteAddress = {127, 0, 0, 1};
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
        fw.SetLevel(c.level);
        const uint64_t before = keeper.TableEvents();
        EXPECT_EQ(keeper.Decide(FlowOf(c.proto), Owner(), 1), c.decision);
        EXPECT_EQ(keeper.TableEvents() - before, c.counted ? 1u : 0u);
    }
}

TEST_F(GateKeeperTest, TheLevelIsTheFirewallsAtTheMomentOfEachDecision) {
    // One keeper across changes of the level: no copy of it goes stale.
    fw.Rules().SetRule(kProgram, ProgramRule::Trust);
    GateKeeper keeper(fw);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), Owner(), 1), GateDecision::Accept);
    fw.SetLevel(SecurityLevel::BlockAll);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), Owner(), 2), GateDecision::Refuse);
    fw.Rules().SetRule(kProgram, ProgramRule::Block);
    keeper.RulesChanged();
    fw.SetLevel(SecurityLevel::AllowAll);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), Owner(), 3), GateDecision::Accept);
    fw.SetLevel(SecurityLevel::Normal);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), Owner(), 4), GateDecision::Refuse);
    EXPECT_EQ(fw.Level(), SecurityLevel::Normal);
}

TEST_F(GateKeeperTest, LookupsThroughTheMachinesResolversPassUnaskedUnlessBlocked) {
    ResolverSet resolvers;
    resolvers.Set(ParseResolvConf("nameserver 10.0.0.1\nnameserver 2001:db8::53\n"));
    struct Case {
        const char* name;
        const char* rule;
        SecurityLevel level;
        Flow flow;
        GateDecision decision;
    };
    auto to = [](uint8_t proto, std::array<uint8_t, 16> addr, uint16_t port, bool v6 = false) {
        Flow f = FlowOf(proto);
        f.family = v6 ? AF_INET6 : AF_INET;
        f.remoteAddress = addr;
        f.remotePort = port;
        return f;
    };
    const std::array<uint8_t, 16> stub{127, 0, 0, 53}, listed{10, 0, 0, 1}, other{10, 0, 0, 2};
    std::array<uint8_t, 16> listed6{0x20, 0x01, 0x0d, 0xb8};
    listed6[15] = 0x53;
    Flow inbound = to(IPPROTO_UDP, stub, 53);
    inbound.inbound = true;
    const Case cases[] = {
        {"udp to the stub", nullptr, SecurityLevel::Normal, to(IPPROTO_UDP, stub, 53),
         GateDecision::Accept},
        {"tcp to a listed one", "0", SecurityLevel::Normal, to(IPPROTO_TCP, listed, 53),
         GateDecision::Accept},
        {"udp to a listed ipv6 one", nullptr, SecurityLevel::Normal,
         to(IPPROTO_UDP, listed6, 53, true), GateDecision::Accept},
        {"another server", nullptr, SecurityLevel::Normal, to(IPPROTO_UDP, other, 53),
         GateDecision::Hold},
        {"another port of the stub", nullptr, SecurityLevel::Normal, to(IPPROTO_TCP, stub, 80),
         GateDecision::Hold},
        {"inbound from port 53", nullptr, SecurityLevel::Normal, inbound, GateDecision::Hold},
        {"blocked program", "1", SecurityLevel::Normal, to(IPPROTO_UDP, stub, 53),
         GateDecision::Refuse},
        {"program to be ended", "3", SecurityLevel::Normal, to(IPPROTO_UDP, stub, 53),
         GateDecision::Refuse},
        {"everything blocked", nullptr, SecurityLevel::BlockAll, to(IPPROTO_UDP, stub, 53),
         GateDecision::Refuse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rule) {
            fw.Rules().SetRule(kProgram, c.rule);
        } else {
            fw.Rules().DeleteRule(kProgram);
        }
        GateKeeper keeper(fw);
        keeper.SetResolvers(&resolvers);
        fw.SetLevel(c.level);
        EXPECT_EQ(keeper.Decide(c.flow, Owner(), 1), c.decision);
    }
}

TEST(Resolvers, NameserversOfResolvConf) {
    EXPECT_EQ(ParseResolvConf("# comment\nsearch example.com\nnameserver 192.0.2.1\n"
                              "nameserver\t2001:db8::1%eth0  \nnameserver 192.0.2.1\n"
                              "  nameserver fe80::1%wlan0\r\nnameserver resolver.example\n"
                              "nameserver [::1]\nnameserver\noptions edns0"),
              (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "fe80::1"}));
    ResolverSet set;
    EXPECT_EQ(set.Texts(), std::vector<std::string>{"127.0.0.53"});
    set.Set({"127.0.0.53", "192.0.2.1"});
    EXPECT_EQ(set.Texts(), (std::vector<std::string>{"127.0.0.53", "192.0.2.1"}));
    ConnectionEntry e;
    e.LocalAddress = "192.0.2.9";
    e.LocalPort = "40000";
    e.RemoteAddress = "192.0.2.1";
    e.RemotePort = "53";
    Flow f = ConnectionOf(e).value().flow;
    EXPECT_TRUE(set.IsLookup(f));
    f.inbound = true;
    EXPECT_FALSE(set.IsLookup(f));
    // A port by its service name names no flow, so never a lookup.
    e.RemotePort = "domain";
    EXPECT_FALSE(ConnectionOf(e));
}

// The service's own connections pass unasked, and still change the table.
TEST_F(GateKeeperTest, OwnConnectionsPassAndCount) {
    fw.Rules().SetRule(kProgram, "1");
    GateKeeper keeper(fw);
    GateOwner own = Owner();
    own.pids = {static_cast<int>(::getpid())};
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), own, 1), GateDecision::Accept);
    EXPECT_EQ(keeper.TableEvents(), 1u);
    EXPECT_FALSE(Readable(keeper.EventFd())) << "nothing to carry out";
    // The count changed: the service's loop is woken to read it, once
    // however many decisions come before it does.
    EXPECT_TRUE(Readable(keeper.NudgeFd()));
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), own, 2), GateDecision::Accept);
    keeper.TakeNudge();
    EXPECT_FALSE(Readable(keeper.NudgeFd())) << "one wake for both";
    EXPECT_EQ(keeper.TableEvents(), 2u);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), own, 3), GateDecision::Accept);
    EXPECT_TRUE(Readable(keeper.NudgeFd())) << "a decision after the loop woke wakes it again";
    // Where the kernel reports every connection made, its report wakes the
    // loop: the count goes on without a wake of its own.
    keeper.TakeNudge();
    keeper.SetReported(true);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), own, 4), GateDecision::Accept);
    EXPECT_EQ(keeper.TableEvents(), 4u);
    EXPECT_FALSE(Readable(keeper.NudgeFd()));
    keeper.SetReported(false);
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), own, 5), GateDecision::Accept);
    EXPECT_TRUE(Readable(keeper.NudgeFd()));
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
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner, 1), GateDecision::Refuse);
    EXPECT_TRUE(os.killed.empty()) << "the gate thread kills nothing itself";
    ASSERT_TRUE(Readable(keeper.EventFd()));
    keeper.Drain();
    EXPECT_EQ(os.killed, (std::vector<int>{4242, 4243}));
    EXPECT_FALSE(Readable(keeper.EventFd()));
}

// A socket held by processes of several programs (a fork and an exec, a
// descriptor passed over a unix socket) is judged by the strictest rule
// among them, whichever process holds it first; the log names the program
// whose rule decided, and rule Terminate kills only that program's processes.
TEST_F(GateKeeperTest, ASharedSocketTakesTheStrictestRuleOfItsHolders) {
    const std::string self = "/opt/self";
    struct Holder {
        int pid;
        const char* program;
    };
    os.processes[10] = {"/usr/bin/trusted", 110, {}, false};
    os.processes[20] = {"/usr/bin/blocked", 120, {}, false};
    os.processes[30] = {"/usr/bin/ended", 130, {}, false};
    os.processes[40] = {"/usr/bin/unknown", 140, {}, false};
    fw.Rules().SetRule("/usr/bin/trusted", "2");
    fw.Rules().SetRule("/usr/bin/blocked", "1");
    fw.Rules().SetRule("/usr/bin/ended", "3");
    struct Case {
        const char* name;
        std::vector<Holder> holders;
        GateDecision decision;
        const char* logged;  // the program named by the "Blocked" line, if any
        std::vector<int> killed;
    } cases[] = {
        {"trusted first, blocked second",
         {{10, "/usr/bin/trusted"}, {20, "/usr/bin/blocked"}},
         GateDecision::Refuse,
         "/usr/bin/blocked",
         {}},
        {"trusted first, unknown second",
         {{10, "/usr/bin/trusted"}, {40, "/usr/bin/unknown"}},
         GateDecision::Hold,
         nullptr,
         {}},
        {"blocked and terminated behind a trusted holder",
         {{10, "/usr/bin/trusted"}, {20, "/usr/bin/blocked"}, {30, "/usr/bin/ended"}},
         GateDecision::Refuse,
         nullptr,
         {30}},
        {"the service itself and a blocked program",
         {{static_cast<int>(::getpid()), self.c_str()}, {20, "/usr/bin/blocked"}},
         GateDecision::Refuse,
         "/usr/bin/blocked",
         {}},
        {"trusted alone", {{10, "/usr/bin/trusted"}}, GateDecision::Accept, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fw.Log().TrafficFolder());
        std::filesystem::create_directories(fw.Log().TrafficFolder());
        os.killed.clear();
        GateKeeper keeper(fw);
        GateOwner owner;
        owner.inode = 5;
        owner.uid = 1000;
        for (const Holder& h : c.holders) {
            owner.pids.push_back(h.pid);
            owner.startTimes.push_back(
                h.pid == static_cast<int>(::getpid()) ? 1 : os.processes[h.pid].startTime);
            owner.programs.push_back(h.program);
        }
        owner.exePath = owner.programs.front();
        EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner, 1), c.decision);
        keeper.Drain();
        const std::vector<std::string> lines = LogEntries(fw.Log().TrafficFolder());
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(std::string("Blocked - ") + c.logged), std::string::npos)
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        EXPECT_EQ(os.killed, c.killed);
    }
}

// Held flows are bounded per program of one user, per user and in all:
// beyond, a new flow is dropped (its sender retries), never held or let
// through, and never for a program that is not asked about. Released flows
// free their places. The drops and a full queue are logged once per flush,
// one line per program and user, by the service's thread alone.
TEST_F(GateKeeperTest, HeldFlowsAreBoundedAndDropsLoggedInSummary) {
    os.processes[50] = {"/usr/bin/x", 1, {}, false, 1000};
    os.processes[51] = {"/usr/bin/y", 1, {}, false, 1000};
    os.processes[52] = {"/usr/bin/x", 1, {}, false, 2000};
    os.processes[53] = {"/usr/bin/z", 1, {}, false, 3000};
    os.processes[54] = {"/usr/bin/t", 1, {}, false, 1000};
    fw.Rules().SetRule("/usr/bin/t", "2");
    GateKeeper keeper(fw);
    keeper.SetHoldLimits({2, 3, 4});
    auto owner = [&](int pid) {
        GateOwner o;
        o.inode = 9;
        o.uid = os.processes[pid].uid;
        o.pids = {pid};
        o.startTimes = {1};
        o.exePath = os.processes[pid].exe;
        return o;
    };
    const std::pair<int, GateDecision> steps[] = {
        {50, GateDecision::Hold}, {50, GateDecision::Hold},   {50, GateDecision::Drop},
        {51, GateDecision::Hold}, {51, GateDecision::Drop},   {52, GateDecision::Hold},
        {53, GateDecision::Drop}, {54, GateDecision::Accept},
    };
    uint64_t id = 0;
    for (const auto& [pid, decision] : steps)
        EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner(pid), ++id), decision) << "step " << id;
    keeper.QueueDropped(5);
    keeper.QueueDropped(2);
    EXPECT_TRUE(LogEntries(fw.Log().SecurityFolder()).empty()) << "not written by the gate";

    // Nobody may answer: the held flows go on and free their places.
    keeper.Drain();
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner(50), ++id), GateDecision::Hold);
    keeper.FlushDrops();
    // The warnings alone (the flows asked about have their "Low" lines).
    const auto warnings = [&] {
        std::vector<std::string> out;
        for (const std::string& l : LogEntries(fw.Log().SecurityFolder()))
            if (l.rfind("Warning - ", 0) == 0) out.push_back(l);
        return out;
    };
    const auto line = [](const char* program, int uid) {
        return std::string("Warning - Aplikace \"") + program + "\" uživatele " +
               std::to_string(uid) +
               " čeká na odpověď a další její nová spojení byla zahozena (1); odesílatel je může "
               "zkusit znovu.";
    };
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  line("/usr/bin/x", 1000), line("/usr/bin/y", 1000), line("/usr/bin/z", 3000),
                  "Warning - Fronta brány firewallu byla plná: 7 paketů nových spojení bylo "
                  "zahozeno; odesílatelé je mohou zkusit znovu."}));
    keeper.FlushDrops();
    EXPECT_EQ(warnings().size(), 4u) << "each drop logged once";
}

// A gate's queue that fails is said in the security log from the service's
// thread, never from the reader's; one that cannot be bound again makes the
// gate failed, which the service's loop learns through the nudge.
TEST_F(GateKeeperTest, QueueTroubleIsLoggedAndAQueueGivenUpFailsTheGate) {
    GateKeeper keeper(fw);
    GateQueueTrouble t;
    t.queueNum = 7;
    t.error = EBADF;
    keeper.QueueTrouble(t);
    t.kind = GateQueueTrouble::Reopened;
    t.lostPackets = 2;
    keeper.QueueTrouble(t);
    EXPECT_TRUE(keeper.GateFailure().empty()) << "bound again: the gate goes on";
    EXPECT_TRUE(Readable(keeper.NudgeFd()));
    keeper.TakeNudge();
    t.kind = GateQueueTrouble::GaveUp;
    t.reason = "bound by another program";
    keeper.QueueTrouble(t);
    EXPECT_TRUE(Readable(keeper.NudgeFd()));
    EXPECT_EQ(keeper.GateFailure(), "frontu 7 nelze číst");
    EXPECT_TRUE(LogEntries(fw.Log().SecurityFolder()).empty()) << "not written by the gate";
    keeper.FlushDrops();
    const std::string bad = std::strerror(EBADF);
    EXPECT_EQ(LogEntries(fw.Log().SecurityFolder()),
              (std::vector<std::string>{
                  "Warning - Frontu 7 brány firewallu nelze číst (" + bad + "); otevírá se znovu.",
                  "Warning - Frontu 7 brány firewallu se podařilo znovu otevřít; pakety, které v "
                  "ní čekaly (2 z čekajících spojení), se ztratily a odesílatelé je mohou zkusit "
                  "znovu.",
                  "Warning - Frontu 7 brány firewallu nelze znovu otevřít (bound by another "
                  "program)."}));
    keeper.FlushDrops();
    EXPECT_EQ(LogEntries(fw.Log().SecurityFolder()).size(), 3u) << "each said once";
}

// One question per program and user: the administrator's flow of a program
// another user is asked about waits for a question of its own; the other
// user's "Ne" refuses only that user's flows. An administrator's answer
// decides every user's held flows of the program and takes the other
// questions off the screen. An unanswered question past its time limit
// refuses its flows and is logged.
TEST_F(GateKeeperTest, EachUsersFlowsWaitForTheirOwnQuestion) {
    constexpr const char* kTool = "/usr/bin/tool";
    os.processes[60] = {kTool, 1, {}, false, 1000};  // a user who is not an administrator
    os.processes[61] = {kTool, 2, {}, false, 0};     // the administrator
    os.processes[62] = {kTool, 3, {}, false, 1000};
    test::FakeView view;
    fw.AttachView(&view, nullptr);
    GateKeeper keeper(fw);
    auto owner = [&](int pid) {
        GateOwner o;
        o.inode = 9;
        o.uid = os.processes[pid].uid;
        o.pids = {pid};
        o.startTimes = {os.processes[pid].startTime};
        o.exePath = kTool;
        return o;
    };
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner(60), 1), GateDecision::Hold);
    keeper.Drain();
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner(61), 2), GateDecision::Hold);
    keeper.Drain();
    ASSERT_EQ(view.prompts.size(), 2u);
    EXPECT_EQ(view.prompts[0].Uid, 1000u);
    EXPECT_EQ(view.prompts[1].Uid, 0u);
    EXPECT_TRUE(os.IsStopped(61)) << "frozen for a question of its own";

    fw.AnswerConsent(view.prompts[0], ConsentAnswer::No, false, false);
    EXPECT_FALSE(fw.Book().Holds(kTool, 1000));
    EXPECT_TRUE(fw.Book().Holds(kTool, 0)) << "decided by another user's answer";
    EXPECT_TRUE(os.IsStopped(61));

    // The user's next flow: a new question, decided by the administrator's answer.
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner(62), 3), GateDecision::Hold);
    keeper.Drain();
    ASSERT_EQ(view.prompts.size(), 3u);
    fw.AnswerConsent(view.prompts[1], ConsentAnswer::Yes, false, true);
    EXPECT_FALSE(fw.Book().Holds(kTool, 0));
    EXPECT_FALSE(fw.Book().Holds(kTool, 1000));
    EXPECT_EQ(view.closedPrompts, std::vector<uint64_t>{view.prompts[2].Id});
    EXPECT_FALSE(os.IsStopped(61));
    EXPECT_FALSE(os.IsStopped(62));

    // Unanswered: refused after the time limit set in Firewall.dat, and logged.
    fw.RulesIni().setSection("SETTINGS");
    fw.RulesIni().setKey("QuestionLimitSeconds");
    fw.RulesIni().setValue("30");
    fw.StartUp();
    EXPECT_EQ(keeper.Decide(FlowOf(IPPROTO_TCP), owner(60), 4), GateDecision::Hold);
    keeper.Drain();
    ASSERT_EQ(view.prompts.size(), 4u);
    clock.now += 29;
    fw.ExpireQuestions();
    EXPECT_TRUE(fw.Book().Holds(kTool, 1000));
    clock.now += 1;
    fw.ExpireQuestions();
    EXPECT_FALSE(fw.Book().Holds(kTool, 1000));
    EXPECT_FALSE(os.IsStopped(60));
    EXPECT_EQ(view.closedPrompts.back(), view.prompts[3].Id);
    const std::vector<std::string> security = LogEntries(fw.Log().SecurityFolder());
    EXPECT_NE(std::find(security.begin(), security.end(),
                        "Warning - Na otázku o aplikaci \"/usr/bin/tool\" uživatele 1000 nikdo "
                        "neodpověděl do 30 s; její spojení bylo odmítnuto."),
              security.end());
    fw.AttachView(nullptr, nullptr);
}

// The loop runs a cycle when the rules changed: only a copy that differs
// from the last one says so.
TEST(GateKeeperText, QueueDropsCountInCzech) {
    const std::pair<uint64_t, const char*> cases[] = {
        {1, "1 paket nového spojení byl zahozen"},
        {2, "2 pakety nových spojení byly zahozeny"},
        {4, "4 pakety nových spojení byly zahozeny"},
        {5, "5 paketů nových spojení bylo zahozeno"},
        {11, "11 paketů nových spojení bylo zahozeno"},
        {22, "22 paketů nových spojení bylo zahozeno"},
    };
    for (const auto& [n, words] : cases) {
        EXPECT_EQ(GateKeeper::QueueDropsText(n), std::string("Fronta brány firewallu byla plná: ") +
                                                     words +
                                                     "; odesílatelé je mohou zkusit znovu.");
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
