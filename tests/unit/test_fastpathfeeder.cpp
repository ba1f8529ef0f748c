// What the service gives the kernel's fast path (verdicts by program file,
// the level, the folders watched) and what it makes of the refusals (log
// lines summed up per program, the kills of rule Terminate), on a fake.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/fake/FakeFastPath.h"
#include "platform/fake/FakePlatform.h"
#include "service/FastPathFeeder.h"
#include "service/Firewall.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using test::LogEntries;

class FeederTest : public test::FakeMachineTest {
  protected:
    FeederTest() { fw.StartUp(); }
    FastRefusal Refusal(ExeId exe, int pid, uint16_t port, bool terminate = false) {
        FastRefusal r;
        r.exe = exe;
        r.pid = pid;
        r.startTime = 11;
        r.family = AF_INET;
        r.proto = IPPROTO_TCP;
        r.remoteAddr = {192, 0, 2, 7};
        r.remotePort = port;
        r.terminate = terminate;
        return r;
    }
    std::vector<std::string> Traffic() { return LogEntries(fw.Log().TrafficFolder()); }
    Firewall fw{folder.path(), os, clock};
    FakeFastPath fp;
    FastPathFeeder feeder{fw, fp};
};

TEST_F(FeederTest, TheKernelGetsTheFilesNowAtTheRulesPaths) {
    fp.files = {{"/usr/bin/a", {1, 10}},
                {"/usr/bin/b", {1, 11}},
                {"/opt/c/c", {2, 12}},
                {"/usr/bin/d", {1, 13}},
                {"/usr/bin/hard", {1, 10}}};
    fw.Rules().SetRule("/usr/bin/a", "2");
    fw.Rules().SetRule("/usr/bin/b", "1");
    fw.Rules().SetRule("/opt/c/c", "3");
    fw.Rules().SetRule("/usr/bin/d", "0");                   // Ask: the queue
    fw.Rules().SetRule("/usr/bin/gone", "1");                // no file there
    fw.Rules().SetRule("/usr/bin/x (smazaný soubor)", "1");  // names no file
    ASSERT_TRUE(feeder.Refresh());
    EXPECT_EQ(fp.verdicts, (std::map<ExeId, FastVerdict>{{{1, 10}, FastVerdict::Trust},
                                                         {{1, 11}, FastVerdict::Block},
                                                         {{2, 12}, FastVerdict::Terminate}}));
    EXPECT_EQ(fp.watched, (std::set<std::string>{"/usr/bin", "/opt/c"}));

    // A hard link of a trusted file, blocked: the stricter rule for the file.
    fw.Rules().SetRule("/usr/bin/hard", "1");
    // The program replaced under its path: the new file takes the rule, the
    // old one (still running, deleted) loses it.
    fp.files["/usr/bin/b"] = {1, 99};
    ASSERT_TRUE(feeder.Refresh());
    EXPECT_EQ(fp.verdicts, (std::map<ExeId, FastVerdict>{{{1, 10}, FastVerdict::Block},
                                                         {{1, 99}, FastVerdict::Block},
                                                         {{2, 12}, FastVerdict::Terminate}}));
    fp.refuseUpdates = true;
    EXPECT_FALSE(feeder.Refresh()) << "a map the kernel did not take is not reported as taken";
}

// The guard's dangerous ports go to the kernel with the verdicts: their
// listeners stay on the queue path. A key that is no port is none.
TEST_F(FeederTest, TheGuardsPortsKeepTheirListenersOnTheQueuePath) {
    test::WriteFile(folder.path() + "/Guard.dat",
                    "[HACKERS]\r\n31337=zadní vrátka\r\n12345=x\r\n0=x\r\n65536=x\r\n"
                    "80a=x\r\n-5=x\r\n65535=x\r\n");
    ASSERT_TRUE(feeder.Refresh());
    EXPECT_EQ(fp.guardedPorts, (std::set<uint16_t>{12345, 31337, 65535}));
    test::WriteFile(folder.path() + "/Guard.dat", "[HACKERS]\r\n12345=x\r\n");
    ASSERT_TRUE(feeder.Refresh());
    EXPECT_EQ(fp.guardedPorts, (std::set<uint16_t>{12345}));
}

TEST_F(FeederTest, LevelsGoToTheKernel) {
    for (auto [level, expected] : {std::pair{SecurityLevel::AllowAll, FastLevel::AllowAll},
                                   std::pair{SecurityLevel::BlockAll, FastLevel::BlockAll},
                                   std::pair{SecurityLevel::Normal, FastLevel::Normal}}) {
        EXPECT_TRUE(feeder.SetLevel(level));
        EXPECT_EQ(fp.level, expected);
    }
}

TEST_F(FeederTest, AFloodOfRefusalsIsSummedUpNeverDroppedAndNeverFloodsTheLog) {
    fp.files = {{"/usr/bin/flood", {1, 10}}, {"/usr/bin/other", {1, 11}}};
    fw.Rules().SetRule("/usr/bin/flood", "1");
    fw.Rules().SetRule("/usr/bin/other", "1");
    ASSERT_TRUE(feeder.Refresh());
    for (int i = 0; i < 5000; ++i) fp.refusals.push_back(Refusal({1, 10}, 500, 1000 + i % 7));
    fp.refusals.push_back(Refusal({1, 11}, 501, 53));
    feeder.OnRefusals();
    EXPECT_EQ(feeder.refusals(), 5001u);
    // At once: the first refusal of each program.
    EXPECT_EQ(Traffic(), (std::vector<std::string>{
                             "Blocked - /usr/bin/flood Přenos byl zablokován. Vzdálený počítač byl "
                             "192.0.2.7 na portu 1000.",
                             "Blocked - /usr/bin/other Přenos byl zablokován. Vzdálený počítač byl "
                             "192.0.2.7 na portu 53."}));
    for (unsigned i = 0; i + 1 < FastPathFeeder::kSummaryTicks; ++i) feeder.Tick();
    EXPECT_EQ(Traffic().size(), 2u) << "summed up once a second, not before";
    feeder.Tick();
    const auto lines = Traffic();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2],
              "Blocked - /usr/bin/flood Dalších 4999 pokusů o spojení bylo zablokováno. Naposledy "
              "byl vzdálený počítač 192.0.2.7 na portu 1001.");
    // Quiet for a second: nothing more; the next refusal has its own line again.
    for (unsigned i = 0; i < 2 * FastPathFeeder::kSummaryTicks; ++i) feeder.Tick();
    EXPECT_EQ(Traffic().size(), 3u);
    fp.refusals.push_back(Refusal({1, 10}, 500, 80));
    feeder.OnRefusals();
    EXPECT_EQ(Traffic().size(), 4u);

    // Refusals the kernel could only count are reported as such.
    fp.counters_.eventsLost = 250;
    for (unsigned i = 0; i < FastPathFeeder::kSummaryTicks; ++i) feeder.Tick();
    const auto security = LogEntries(fw.Log().SecurityFolder());
    ASSERT_FALSE(security.empty());
    EXPECT_NE(security.back().find("dalších 250 pokusů"), std::string::npos) << security.back();
}

TEST_F(FeederTest, TerminateEndsTheRefusedProcessAndAnUnmappedFileIsNamedByItsProcess) {
    os.processes[700] = {"/usr/bin/ended", 11, {}, false};
    os.processes[701] = {"/usr/bin/passed", 11, {}, false};
    os.processes[702] = {"/usr/bin/ended", 12, {}, false};  // its fork
    os.processes[703] = {"/usr/bin/other", 13, {}, false};
    fp.refusals.push_back(Refusal({3, 30}, 700, 443, true));
    // Refused for the socket's creator: the caller's file has no rule.
    fp.refusals.push_back(Refusal({3, 31}, 701, 25));
    feeder.OnRefusals();
    std::sort(os.killed.begin(), os.killed.end());
    os.killed.erase(std::unique(os.killed.begin(), os.killed.end()), os.killed.end());
    EXPECT_EQ(os.killed, (std::vector<int>{700, 702})) << "every process of the program";
    const auto lines = Traffic();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("/usr/bin/ended Přenos byl zablokován"), std::string::npos);
    EXPECT_NE(lines[1].find("/usr/bin/passed Přenos byl zablokován"), std::string::npos);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// The rules' side of the listener mark: what it was told, and the mark the
// hooks gave at that moment (the rules must move first).
class RecordingRules final : public KernelRuleSet {
  public:
    explicit RecordingRules(const FakeFastPath& fp) : fp_(fp) {}
    RulesMode Install(const RulesConfig&, std::string*) override { return RulesMode::Xtables; }
    void Remove() override {}
    RulesMode mode() const override { return RulesMode::Xtables; }
    bool SetListenerMark(uint32_t mark, std::string* error) override {
        told.push_back({mark, fp_.listenerMark});
        if (failFrom != 0 && told.size() >= failFrom) {
            if (error) *error = "nft: busy";
            return false;
        }
        return true;
    }
    bool copiesAnswers() const override { return false; }
    const std::string& answerCopyError() const override { return none_; }

    std::vector<std::pair<uint32_t, uint32_t>> told;  // {mark, the hooks' mark then}
    std::size_t failFrom = 0;                         // the call that fails first (1-based)

  private:
    const FakeFastPath& fp_;
    std::string none_;
};

constexpr uint32_t kBase = 0x4f561000;

class ListenerGenerationTest : public FeederTest {
  protected:
    ListenerGenerationTest() {
        fp.files = {{"/usr/bin/a", {1, 10}}, {"/usr/bin/b", {1, 11}}};
        fw.Rules().SetRule("/usr/bin/a", "2");
        feeder.Refresh();
    }
    RecordingRules rules{fp};
};

// Whenever trust is taken from a program, by its rule, the level or its file
// replaced, the rules move to the next generation before the hooks do; a
// change that takes no trust moves nothing.
TEST_F(ListenerGenerationTest, TrustTakenMovesTheRulesFirstThenTheHooks) {
    std::vector<uint32_t> remembered;
    ASSERT_TRUE(feeder.UseListenerRules(rules, kBase, 0xfff, 1, [&](uint32_t g) {
        remembered.push_back(g);
        EXPECT_EQ(rules.told.size(), remembered.size() - 1) << "remembered before the rules move";
        return true;
    }));
    EXPECT_EQ(fp.listenerMark, kBase | 1);
    EXPECT_EQ(feeder.listenerMark(), kBase | 1);
    struct Step {
        const char* what;
        std::function<void()> change;
        bool moves;
    };
    const std::vector<Step> steps{
        {"a program newly trusted",
         [&] {
             fw.Rules().SetRule("/usr/bin/b", "2");
             feeder.Refresh();
         },
         false},
        {"Trust to Ask",
         [&] {
             fw.Rules().SetRule("/usr/bin/b", "0");
             feeder.Refresh();
         },
         true},
        {"Ask to Block",
         [&] {
             fw.Rules().SetRule("/usr/bin/b", "1");
             feeder.Refresh();
         },
         false},
        {"the trusted file replaced under its path",
         [&] {
             fp.files["/usr/bin/a"] = {1, 99};
             feeder.Refresh();
         },
         true},
        {"Trust to Block",
         [&] {
             fw.Rules().SetRule("/usr/bin/a", "1");
             feeder.Refresh();
         },
         true},
        {"to Allow-all", [&] { feeder.SetLevel(SecurityLevel::AllowAll); }, false},
        {"a rule changed under Allow-all",
         [&] {
             fw.Rules().SetRule("/usr/bin/a", "2");
             feeder.Refresh();
             fw.Rules().SetRule("/usr/bin/a", "0");
             feeder.Refresh();
         },
         false},
        {"Allow-all to Normal", [&] { feeder.SetLevel(SecurityLevel::Normal); }, true},
        {"Normal to Block-all, nothing trusted", [&] { feeder.SetLevel(SecurityLevel::BlockAll); },
         false},
        {"Block-all to Normal", [&] { feeder.SetLevel(SecurityLevel::Normal); }, false},
        {"Normal to Block-all with a program trusted",
         [&] {
             fw.Rules().SetRule("/usr/bin/a", "2");
             feeder.Refresh();
             feeder.SetLevel(SecurityLevel::BlockAll);
         },
         true},
        {"Allow-all to Block-all",
         [&] {
             feeder.SetLevel(SecurityLevel::AllowAll);
             feeder.SetLevel(SecurityLevel::BlockAll);
         },
         true},
    };
    uint32_t generation = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t told = rules.told.size();
        step.change();
        if (!step.moves) {
            EXPECT_EQ(rules.told.size(), told);
            EXPECT_EQ(fp.listenerMark, kBase | generation);
            continue;
        }
        ++generation;
        ASSERT_EQ(rules.told.size(), told + 1);
        EXPECT_EQ(rules.told.back().first, kBase | generation);
        EXPECT_EQ(rules.told.back().second, kBase | (generation - 1)) << "the rules first";
        EXPECT_EQ(fp.listenerMark, kBase | generation);
        EXPECT_EQ(feeder.listenerMark(), kBase | generation);
        EXPECT_EQ(remembered.back(), generation);
    }
    EXPECT_TRUE(LogEntries(fw.Log().SecurityFolder()).empty());
    // A run that starts where an earlier one ended; past the last generation, none.
    ASSERT_TRUE(feeder.UseListenerRules(rules, kBase, 0xfff, 0xffe));
    EXPECT_EQ(fp.listenerMark, kBase | 0xffe);
    EXPECT_FALSE(feeder.UseListenerRules(rules, kBase, 0xfff, 0x1000));
    EXPECT_EQ(fp.listenerMark, 0u);
    EXPECT_EQ(feeder.listenerMark(), 0u);
}

// Rules that do not move, or generations used up: no listener passes
// unqueued any more (the rules' "none" is generation 0, which no socket is
// given), the hooks give no mark, and the security log says so.
TEST_F(ListenerGenerationTest, RulesThatDoNotMoveStopEveryListenersPass) {
    for (const bool exhaust : {false, true}) {
        SCOPED_TRACE(exhaust ? "generations used up" : "the rules refused");
        RecordingRules r{fp};
        ASSERT_TRUE(feeder.UseListenerRules(r, kBase, exhaust ? 0x2 : 0xfff, 1,
                                            [](uint32_t) { return true; }));
        fw.Rules().SetRule("/usr/bin/a", "2");
        feeder.Refresh();
        if (!exhaust) r.failFrom = 1;
        fw.Rules().SetRule("/usr/bin/a", "0");
        feeder.Refresh();
        if (exhaust) {
            ASSERT_EQ(fp.listenerMark, kBase | 2) << "the last generation";
            fw.Rules().SetRule("/usr/bin/a", "2");
            feeder.Refresh();
            fw.Rules().SetRule("/usr/bin/a", "0");
            feeder.Refresh();
        }
        EXPECT_EQ(fp.listenerMark, 0u);
        EXPECT_EQ(feeder.listenerMark(), 0u);
        ASSERT_FALSE(r.told.empty());
        EXPECT_EQ(r.told.back().first, kBase) << "generation 0: none";
        const auto security = LogEntries(fw.Log().SecurityFolder());
        ASSERT_FALSE(security.empty());
        EXPECT_NE(security.back().find("o každém rozhoduje brána"), std::string::npos)
            << security.back();
        EXPECT_EQ(security.back().find("nelze odstranit") == std::string::npos, exhaust)
            << "a rule that stays is named";
        // Nothing moves any more.
        const std::size_t told = r.told.size();
        fw.Rules().SetRule("/usr/bin/a", "2");
        feeder.Refresh();
        fw.Rules().SetRule("/usr/bin/a", "1");
        feeder.Refresh();
        EXPECT_EQ(r.told.size(), told);
    }
}

// A next generation that cannot be kept for the next run is never given:
// a restart could give it again to another listener.
TEST_F(ListenerGenerationTest, AGenerationThatCannotBeKeptIsNotGiven) {
    ASSERT_TRUE(feeder.UseListenerRules(rules, kBase, 0xfff, 5, [](uint32_t) { return false; }));
    fw.Rules().SetRule("/usr/bin/a", "0");
    feeder.Refresh();
    EXPECT_EQ(fp.listenerMark, 0u);
    ASSERT_EQ(rules.told.size(), 1u);
    EXPECT_EQ(rules.told[0].first, kBase) << "none, not generation 6";
    const auto security = LogEntries(fw.Log().SecurityFolder());
    ASSERT_FALSE(security.empty());
    EXPECT_NE(security.back().find("nelze uložit"), std::string::npos) << security.back();
}

}  // namespace
}  // namespace ov
