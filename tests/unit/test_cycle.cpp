// The monitor cycle with a fake machine, a recording view and recorded
// enforcement; and the owner object wiring it to the real enforcement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "core/Monitor.h"
#include "core/Netstat.h"
#include "enforce/Guard.h"
#include "platform/fake/FakeFastPath.h"
#include "platform/fake/FakePlatform.h"
#include "service/CycleTrigger.h"
#include "service/Firewall.h"
#include "service/TrafficFeed.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "support/Clocks.h"
#include "support/FakeView.h"
#include "support/ListingText.h"

namespace ov {
namespace {

using test::FakeView;
using test::LogEntries;
using test::TempFolder;

struct Call {
    std::string what;  // "check", "block", "prompt", "terminate"
    int32_t pid = 0;
    std::string localPort;
    int32_t index = -1;
    bool incoming = false;
    uint64_t startTime = 0;
    bool operator==(const Call&) const = default;
};

class RecordingEnforcement : public Enforcement {
  public:
    std::vector<Call> calls;
    std::function<void(const Call&)> hook;  // may throw

    void CheckListeningPort(const Connection& c) override {
        const ConnectionEntry e = EntryOf(c);
        Record({"check", e.ProcessId, e.LocalPort});
    }
    void BlockConnection(const Connection& c) override {
        const ConnectionEntry e = EntryOf(c);
        Record({"block", e.ProcessId, e.LocalPort});
    }
    void PromptForConsent(const Connection& c, int32_t index, bool incoming) override {
        const ConnectionEntry e = EntryOf(c);
        Record({"prompt", e.ProcessId, e.LocalPort, index, incoming});
    }
    void TerminateProgram(int32_t pid, uint64_t startTime) override {
        Record({"terminate", pid, "", -1, false, startTime});
    }
    std::vector<Call> Of(const std::string& what) const {
        std::vector<Call> out;
        for (const auto& c : calls)
            if (c.what == what) out.push_back(c);
        return out;
    }

  private:
    void Record(const Call& c) {
        calls.push_back(c);
        if (hook) hook(c);
    }
};

class FakeLoop : public EventLoop {
  public:
    std::function<void()> onYield;
    int yields = 0;
    void Yield() override {
        ++yields;
        if (onYield) onYield();
    }
};

// One connection of the fake machine: listing line, kernel row, process.
struct Conn {
    int32_t pid;
    std::string local;
    uint16_t lport;
    std::string remote;
    uint16_t rport;
};

class CycleTest : public test::LoggingTest {
  protected:
    void SetUp() override {
        rules.setPath(folder.path() + "/Firewall.dat");
        monitor.AttachView(&view, &loop);
    }

    // Puts the connections on the fake machine: kernel rows and the listing.
    void Machine(const std::vector<Conn>& conns) {
        os.tcpRows.clear();
        std::vector<test::ListedConnection> listed;
        for (const Conn& c : conns) {
            os.AddRow(c.local, c.lport, c.remote, c.rport);
            listed.push_back({c.local, c.lport, c.remote, c.rport, c.pid});
        }
        os.captureResult.output = test::ListingOf(listed);
    }
    void Process(int pid, const std::string& exe, uint64_t start = 1) {
        os.processes[pid] = {exe, start, {}, false};
    }
    void Rule(const std::string& path, const std::string& value) {
        test::WriteEntry(rules, "RULES", path, value);
    }

    cINI rules;
    ov::FileInfoCache fileInfo;
    RecordingEnforcement enforcement;
    FakeView view;
    FakeLoop loop;
    Monitor monitor{folder.path(), os, rules, logs, enforcement, fileInfo};
};

TEST_F(CycleTest, UnchangedTableWithoutForceDoesNothingAtAll) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    monitor.RunMonitorCycle(false);
    ASSERT_EQ(os.captures.size(), 1u);
    const auto traffic = Traffic();
    const Counters before = monitor.Count();
    const auto trays = view.trayImages;
    const int timers = view.idleTimerStarts;
    const auto calls = enforcement.calls;

    monitor.RunMonitorCycle(false);
    EXPECT_EQ(os.captures.size(), 1u);
    EXPECT_EQ(Traffic(), traffic);
    EXPECT_EQ(monitor.Count().PreviousOutgoingCount, before.PreviousOutgoingCount);
    EXPECT_EQ(monitor.Count().OutgoingCount, before.OutgoingCount);
    EXPECT_EQ(view.trayImages, trays);
    EXPECT_EQ(view.idleTimerStarts, timers);
    EXPECT_EQ(enforcement.calls, calls);
}

TEST_F(CycleTest, ForcedCycleWithUnchangedTableRunsAndShowsImage1) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    monitor.RunMonitorCycle(false);
    monitor.RunMonitorCycle(true);
    EXPECT_EQ(os.captures.size(), 2u);
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);
    EXPECT_EQ(monitor.Count().PreviousOutgoingCount, 1);
    ASSERT_FALSE(view.trayImages.empty());
    EXPECT_EQ(view.trayImages.back(), 1);
    EXPECT_EQ(view.idleTimerStarts, 2);
    EXPECT_EQ(Traffic().size(), 1u);  // the same connection: logged when first seen only
}

// A connection's traffic line is written once, when it is first seen; the
// counters still count it at every cycle, and a blocked one is still blocked
// at every cycle.
TEST_F(CycleTest, TrafficLineOncePerConnectionWhileItIsListed) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Process(12, "/usr/bin/b");
    Rule("/usr/bin/a", "2");
    Rule("/usr/bin/b", "1");
    const Conn a1{10, "127.0.0.1", 40000, "127.0.0.1", 80};
    const Conn a2{10, "127.0.0.1", 40001, "127.0.0.1", 80};
    const Conn b1{11, "127.0.0.1", 40002, "127.0.0.1", 443};
    const Conn b1child{12, "127.0.0.1", 40002, "127.0.0.1", 443};
    struct Step {
        const char* name;
        std::vector<Conn> listed;
        std::vector<std::string> newLines;
        int outgoing;
    };
    const std::string outA = "Outbound - /usr/bin/a poslal data 127.0.0.1 na portu 80.";
    const std::string outB = "Outbound - /usr/bin/b poslal data 127.0.0.1 na portu 443.";
    const Step steps[] = {
        {"first seen", {a1}, {outA}, 1},
        {"still there", {a1}, {}, 1},
        {"a second one of the same program",
         {a1, a2},
         {"Outbound - /usr/bin/a poslal data 127.0.0.1 na portu 80."},
         2},
        {"a blocked one", {a1, a2, b1}, {outB}, 3},
        {"the blocked one again", {a1, a2, b1}, {}, 3},
        // Listed once for each process holding it, still one connection.
        {"the blocked one shared with a forked child", {a1, a2, b1, b1child}, {}, 3},
        {"the first gone", {a2}, {}, 1},
        {"the first back: a new connection", {a1, a2}, {outA}, 2},
    };
    std::size_t before = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        Machine(st.listed);
        monitor.RunMonitorCycle(true);
        const auto all = Traffic();
        ASSERT_EQ(all.size(), before + st.newLines.size());
        for (std::size_t i = 0; i < st.newLines.size(); ++i)
            EXPECT_EQ(all[before + i].substr(0, st.newLines[i].size()), st.newLines[i]);
        before = all.size();
        EXPECT_EQ(monitor.Count().OutgoingCount, st.outgoing);
    }
    EXPECT_EQ(enforcement.Of("block").size(), 3u);  // once at each cycle it was listed
}

// Connections the kernel reports as they are made and closed get their
// traffic line and are counted without a listing, each once; a report that
// names a process no longer there (or another one now) is left to a
// listing; a connection listed after its report is the same connection.
TEST_F(CycleTest, ReportedConnectionsKeepTheLinesAndCountersWithoutAListing) {
    Process(10, "/usr/bin/a", 7);
    Process(20, "/usr/bin/srv", 9);
    const auto flow = [](const char* local, uint16_t lport, const char* remote, uint16_t rport,
                         bool inbound) {
        Flow f;
        f.family = AF_INET;
        f.protocol = IPPROTO_TCP;
        f.inbound = inbound;
        inet_pton(AF_INET, local, f.localAddress.data());
        inet_pton(AF_INET, remote, f.remoteAddress.data());
        f.localPort = lport;
        f.remotePort = rport;
        return f;
    };
    const Flow out = flow("127.0.0.1", 40000, "127.0.0.1", 80, false);
    const Flow in = flow("10.0.0.5", 8080, "10.0.0.9", 50000, true);
    const std::string outLine = "Outbound - /usr/bin/a poslal data 127.0.0.1 na portu 80.";
    const std::string inLine = "Incoming - /usr/bin/srv přijal data z 10.0.0.9 na portu 8080.";
    const auto lines = [&] {
        std::vector<std::string> cut;
        for (const std::string& l : Traffic())
            cut.push_back(l.substr(0, l.find('.', l.find("portu")) + 1));
        return cut;
    };

    ASSERT_TRUE(monitor.Opened(out, 1, 1000, 10, 7));
    EXPECT_EQ(lines(), std::vector<std::string>{outLine});
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);
    ASSERT_FALSE(view.trayImages.empty());
    EXPECT_EQ(view.trayImages.back(), 6);
    EXPECT_TRUE(monitor.Opened(out, 1, 1000, 10, 7));  // the same report again
    EXPECT_EQ(Traffic().size(), 1u);
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);
    EXPECT_TRUE(enforcement.Of("check").empty());

    ASSERT_TRUE(monitor.Opened(in, 2, 1000, 20, 9));
    EXPECT_EQ(lines(), (std::vector<std::string>{outLine, inLine}));
    EXPECT_EQ(monitor.Count().IncomingCount, 1);
    EXPECT_EQ(view.trayImages.back(), 7);
    // Into a listening port: the port guard looks at it.
    EXPECT_EQ(enforcement.Of("check"), (std::vector<Call>{{"check", 20, "8080"}}));

    // Not the process that connected, or gone: only a listing can name it.
    EXPECT_FALSE(monitor.Opened(flow("127.0.0.1", 40001, "127.0.0.1", 80, false), 3, 0, 10, 8));
    EXPECT_FALSE(monitor.Opened(flow("127.0.0.1", 40002, "127.0.0.1", 80, false), 4, 0, 99, 1));
    EXPECT_EQ(Traffic().size(), 2u);
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);
    EXPECT_EQ(os.captures.size(), 0u);

    // Closed and made again with the same ends: a new connection.
    monitor.Closed(1);
    EXPECT_EQ(monitor.Count().OutgoingCount, 0);
    monitor.Closed(1);
    monitor.Closed(12345);
    EXPECT_EQ(monitor.Count().OutgoingCount, 0);
    ASSERT_TRUE(monitor.Opened(out, 5, 1000, 10, 7));
    EXPECT_EQ(lines(), (std::vector<std::string>{outLine, inLine, outLine}));
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);

    // A listing of what was reported writes nothing new and counts the same.
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}, {20, "10.0.0.5", 8080, "10.0.0.9", 50000}});
    monitor.RunMonitorCycle(true);
    EXPECT_EQ(Traffic().size(), 3u);
    EXPECT_EQ(monitor.Count().OutgoingCount + monitor.Count().IncomingCount, 2);
    // Left out of a listing (one waiting to be accepted has no process yet):
    // still open, still counted, and listed later it is no new connection.
    const auto total = [&] {
        return monitor.Count().OutgoingCount + monitor.Count().IncomingCount;
    };
    Machine({{20, "10.0.0.5", 8080, "10.0.0.9", 50000}});
    monitor.RunMonitorCycle(true);
    EXPECT_EQ(total(), 2);
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}, {20, "10.0.0.5", 8080, "10.0.0.9", 50000}});
    monitor.RunMonitorCycle(true);
    EXPECT_EQ(Traffic().size(), 3u);
    // Left out of several: closed without its report reaching us; its late
    // report counts nothing off.
    Machine({{20, "10.0.0.5", 8080, "10.0.0.9", 50000}});
    for (int i = 0; i < 3; ++i) monitor.RunMonitorCycle(true);
    const Counters listed = monitor.Count();
    EXPECT_EQ(total(), 1);
    monitor.Closed(5);
    EXPECT_EQ(monitor.Count().OutgoingCount, listed.OutgoingCount);
    EXPECT_EQ(monitor.Count().IncomingCount, listed.IncomingCount);

    // Accepted by a listener nobody reported: the process that took the
    // last connection into that end, while it runs. An outgoing connection
    // with equal ports is outgoing, and claims no listener's end.
    Flow own = flow("10.0.0.5", 8080, "1.2.3.4", 8080, false);
    ASSERT_TRUE(monitor.Opened(own, 9, 1000, 10, 7));
    EXPECT_EQ(lines().back(), "Outbound - /usr/bin/a poslal data 1.2.3.4 na portu 8080.");
    Flow again = in;
    again.remotePort = 50001;
    ASSERT_TRUE(monitor.Accepted(again, 6));
    EXPECT_EQ(lines().back(), "Incoming - /usr/bin/srv přijal data z 10.0.0.9 na portu 8080.");
    Flow elsewhere = in;
    elsewhere.localPort = 9999;
    EXPECT_FALSE(monitor.Accepted(elsewhere, 7));
    inet_pton(AF_INET, "192.168.122.1", elsewhere.localAddress.data());
    elsewhere.localPort = 8080;  // another address with the same port
    EXPECT_FALSE(monitor.Accepted(elsewhere, 10));
    os.processes.erase(20);
    again.remotePort = 50002;
    EXPECT_FALSE(monitor.Accepted(again, 8));
    EXPECT_EQ(Traffic().size(), 5u);
}

// A listing cut at the size limit or by the time-out is never used silently.
TEST_F(CycleTest, CutListingIsWarnedAboutOncePerCut) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    const std::string line = test::ListingLines({{"127.0.0.1", 40000, "127.0.0.1", 80, 10}});
    std::string full;
    while (full.size() < kCaptureLimit) full += line;
    full.resize(kCaptureLimit);
    struct Case {
        const char* name;
        std::string output;
        bool timedOut;
        std::string warning;  // the start of the warning; empty: none
    };
    const Case cases[] = {
        {"whole listing", line, false, ""},
        {"just under the limit", std::string(kCaptureLimit - 1, ' '), false, ""},
        {"at the limit", full, false, "Warning - Výpis spojení přesáhl 4 MiB a byl zkrácen"},
        {"timed out", line + line.substr(0, 20), true,
         "Warning - Výpis spojení nebyl hotov do 10 s a byl zkrácen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = Security().size();
        os.captureResult = {SpawnError::None, 0, c.output, c.timedOut};
        monitor.RunMonitorCycle(true);
        // A cut listing did not see everything (the service's sweep lists again).
        EXPECT_EQ(monitor.LastListingWhole(), c.warning.empty());
        const auto security = Security();
        ASSERT_EQ(security.size(), before + (c.warning.empty() ? 0 : 1));
        if (!c.warning.empty()) {
            EXPECT_EQ(security.back().substr(0, c.warning.size()), c.warning);
        }
    }
}

TEST_F(CycleTest, SwappedConnectionIsServedWithoutForce) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "1");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    monitor.RunMonitorCycle(false);
    Machine({{10, "127.0.0.1", 40001, "127.0.0.1", 80}});
    monitor.RunMonitorCycle(false);
    const auto blocks = enforcement.Of("block");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].localPort, "40001");
}

TEST_F(CycleTest, NoConnectionsZeroesCountersAndEmptiesAShownList) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    monitor.RunMonitorCycle(false);
    view.visible = true;
    EXPECT_TRUE(monitor.LastListingWhole());
    os.captureResult = {SpawnError::Spawn, 2, "", false};
    monitor.RunMonitorCycle(true);
    EXPECT_FALSE(monitor.LastListingWhole()) << "the listing tool did not run";
    EXPECT_TRUE(monitor.Connections().empty());
    EXPECT_EQ(monitor.Count().OutgoingCount, 0);
    EXPECT_EQ(monitor.Count().PreviousOutgoingCount, 1);
    EXPECT_EQ(Traffic().size(), 1u);
    ASSERT_EQ(view.refreshes.size(), 1u);
    EXPECT_TRUE(view.refreshes[0].empty());
    EXPECT_EQ(view.refreshCounters[0].OutgoingCount, 0);
    EXPECT_EQ(view.trayImages.back(), 6);  // only the outgoing count moved
}

TEST_F(CycleTest, DirectionAndTrafficTexts) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    os.captureResult.output =
        "  TCP  10.0.0.1:1025  10.0.0.2:1025  ESTABLISHED  10\r\n"   // equal ports: incoming
        "  TCP  10.0.0.1:1025  10.0.0.2:80  ESTABLISHED  10\r\n"     // outbound
        "  TCP  10.0.0.1:8080  10.0.0.9:51000  ESTABLISHED  10\r\n"  // on a listening port
        "  TCP  pc  mail  ESTABLISHED  10\r\n"  // no ends at all: no connection of this machine
        "  TCP  pc:  mail:  ESTABLISHED  10\r\n";
    os.AddRow("0.0.0.0", 8080, "0.0.0.0", 0, TcpRow::kListen);
    monitor.RunMonitorCycle(false);
    EXPECT_EQ(Traffic(), (std::vector<std::string>{
                             "Incoming - /usr/bin/a přijal data z 10.0.0.2 na portu 1025.",
                             "Outbound - /usr/bin/a poslal data 10.0.0.2 na portu 80.",
                             "Incoming - /usr/bin/a přijal data z 10.0.0.9 na portu 8080.",
                         }));
    EXPECT_EQ(monitor.Count().IncomingCount, 2);
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);
    // Rows that name no connection are neither counted, cut nor listed.
    EXPECT_EQ(monitor.Connections().size(), 3u);
    EXPECT_TRUE(enforcement.Of("block").empty());
}

TEST_F(CycleTest, ListeningPortRuleFollowsTheTable) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "0");
    os.captureResult.output = test::ListingOf({{"127.0.0.1", 8080, "127.0.0.1", 51000, 10}});
    os.AddRow("127.0.0.1", 51000, "127.0.0.1", 8080);
    monitor.RunMonitorCycle(false);
    ASSERT_EQ(enforcement.Of("prompt").size(), 1u);
    EXPECT_FALSE(enforcement.Of("prompt")[0].incoming);  // nothing listens on 8080 yet

    os.AddRow("0.0.0.0", 8080, "0.0.0.0", 0, TcpRow::kListen);
    monitor.RunMonitorCycle(false);
    ASSERT_EQ(enforcement.Of("prompt").size(), 2u);
    EXPECT_TRUE(enforcement.Of("prompt")[1].incoming);
}

TEST_F(CycleTest, AllowAllLogsOnlyTheFirstEntryAndEnforcesNothing) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Rule("/usr/bin/a", "1");
    Rule("/usr/bin/b", "3");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}, {11, "127.0.0.1", 40001, "127.0.0.1", 80}});
    view.level = SecurityLevel::AllowAll;
    int yieldsInLoop = 0;
    loop.onYield = [&] {
        if (monitor.Count().OutgoingCount > 0) ++yieldsInLoop;
    };
    monitor.RunMonitorCycle(false);
    EXPECT_EQ(Traffic().size(), 1u);
    EXPECT_EQ(monitor.Count().OutgoingCount, 1);
    EXPECT_TRUE(enforcement.Of("block").empty());
    EXPECT_TRUE(enforcement.Of("terminate").empty());
    EXPECT_EQ(yieldsInLoop, 0);  // the loop is left before its yield
    loop.onYield = nullptr;
    EXPECT_EQ(view.idleTimerStarts, 1);

    // A window shown changes nothing of it: what is enforced does not depend
    // on whose window is open.
    view.visible = true;
    monitor.RunMonitorCycle(true);
    EXPECT_TRUE(enforcement.Of("block").empty());
    EXPECT_TRUE(enforcement.Of("terminate").empty());
    ASSERT_EQ(view.refreshes.size(), 1u);
    ASSERT_EQ(view.refreshes[0].size(), 1u);  // the program to be ended has no row
    EXPECT_EQ(view.refreshes[0][0].Rule, ProgramRule::Block);
}

// Each connection is cut once per cycle, shown list or not: the list only
// shows what the rules did.
TEST_F(CycleTest, AShownListCutsAndKillsNothingMore) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Rule("/usr/bin/a", "1");
    Rule("/usr/bin/b", "3");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}, {11, "127.0.0.1", 40001, "127.0.0.1", 80}});
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "list shown" : "list hidden");
        enforcement.calls.clear();
        view.visible = shown;
        monitor.RunMonitorCycle(true);
        EXPECT_EQ(enforcement.Of("block").size(), 2u);  // a's cut, and b's before the kill
        EXPECT_EQ(enforcement.Of("terminate").size(), 1u);
        EXPECT_EQ(monitor.Count().BlockedCount, 1);
    }
    ASSERT_EQ(view.refreshes.size(), 1u);
    ASSERT_EQ(view.refreshes[0].size(), 1u);
    EXPECT_EQ(view.refreshes[0][0].Path, "/usr/bin/a");
}

// The port guard is about a remote end reaching a local port that listens.
// An outgoing connection whose free local port happens to be listed is no
// intruder; the guard does not even look at it.
TEST_F(CycleTest, PortGuardLooksOnlyAtConnectionsIntoAListeningPort) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "10.0.0.5", 54321, "10.0.0.9", 443}, {10, "10.0.0.5", 8080, "10.0.0.9", 51000}});
    os.AddRow("0.0.0.0", 8080, "0.0.0.0", 0, TcpRow::kListen);
    monitor.RunMonitorCycle(false);
    const auto checks = enforcement.Of("check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].localPort, "8080");
}

TEST_F(CycleTest, BlockAllBlocksAndCountsEveryEntry) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80},
             {10, "127.0.0.1", 40001, "127.0.0.1", 80},    // no path: second entry of 10
             {77, "127.0.0.1", 40002, "127.0.0.1", 80}});  // no process at all
    view.level = SecurityLevel::BlockAll;
    monitor.RunMonitorCycle(false);
    EXPECT_EQ(enforcement.Of("block").size(), 3u);
    EXPECT_EQ(monitor.Count().BlockedCount, 3);
    EXPECT_TRUE(enforcement.Of("prompt").empty());
}

TEST_F(CycleTest, RuleTable) {
    struct Case {
        const char* rule;  // nullptr: no key at all
        std::vector<std::string> calls;
        int blocked;
    };
    const Case cases[] = {
        {nullptr, {"prompt"}, 0},
        {"0", {"prompt"}, 0},
        {"", {"prompt"}, 0},
        {"1", {"block"}, 1},
        {"2", {}, 0},
        {"3", {"block", "terminate"}, 0},  // cut first, so nothing passes should the kill fail
        {"4", {}, 0},
        {"1 ", {}, 0},
        {"Block", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule ? std::string("rule \"") + c.rule + "\"" : "no rule");
        TempFolder f;
        FakePlatform m;
        cINI r;
        r.setPath(f.path() + "/Firewall.dat");
        if (c.rule) test::WriteEntry(r, "RULES", "/usr/bin/a", c.rule);
        Logs l(f.path(), clock);
        RecordingEnforcement e;
        FakeView v;
        ov::FileInfoCache names;
        Monitor mon(f.path(), m, r, l, e, names);
        mon.AttachView(&v, nullptr);
        m.processes[10] = {"/usr/bin/a", 555, {}, false};
        m.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
        m.captureResult.output = test::ListingOf({{"127.0.0.1", 40000, "127.0.0.1", 80, 10}});
        mon.RunMonitorCycle(false);
        std::vector<std::string> got;
        for (const auto& call : e.calls)
            if (call.what != "check") got.push_back(call.what);
        EXPECT_EQ(got, c.calls);
        EXPECT_EQ(mon.Count().BlockedCount, c.blocked);
        for (const auto& call : e.calls) {
            if (call.what == "terminate") {
                EXPECT_EQ(call.pid, 10);
                EXPECT_EQ(call.startTime, 555u);
            }
            if (call.what == "prompt") {
                EXPECT_EQ(call.index, 0);
                EXPECT_EQ(call.pid, 10);
            }
        }
    }
}

// Every connection of a program is dealt with by its rule, not only the
// first of each process: decoys ahead of the real connection hide nothing,
// and a forked child holding the socket is killed with its parent.
TEST_F(CycleTest, EveryConnectionOfAProgramGetsItsRuleAction) {
    Process(10, "/usr/bin/a");
    Process(20, "/usr/bin/t", 70);
    Process(21, "/usr/bin/t", 71);
    Rule("/usr/bin/a", "1");
    Rule("/usr/bin/t", "3");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80},
             {10, "127.0.0.1", 40001, "127.0.0.1", 80},
             {10, "127.0.0.1", 40002, "127.0.0.1", 80},
             {20, "127.0.0.1", 40003, "127.0.0.1", 443},
             {21, "127.0.0.1", 40003, "127.0.0.1", 443}});  // the child shares it
    monitor.RunMonitorCycle(false);
    const auto blocks = enforcement.Of("block");
    ASSERT_EQ(blocks.size(), 4u);
    for (std::size_t i = 0; i < blocks.size(); ++i)
        EXPECT_EQ(blocks[i].localPort, std::to_string(40000 + i));
    EXPECT_TRUE(enforcement.Of("prompt").empty());
    const auto kills = enforcement.Of("terminate");
    ASSERT_EQ(kills.size(), 2u);
    EXPECT_EQ(kills[0].pid, 20);
    EXPECT_EQ(kills[0].startTime, 70u);
    EXPECT_EQ(kills[1].pid, 21);
    EXPECT_EQ(kills[1].startTime, 71u);
    EXPECT_EQ(monitor.Count().BlockedCount, 3);
    EXPECT_EQ(monitor.Count().OutgoingCount, 4);
}

TEST(TrayImage, Table) {
    struct Case {
        bool in, out, blocked;
        int image;
    };
    const Case cases[] = {
        {false, false, false, 1}, {false, false, true, 2}, {false, true, true, 3},
        {true, false, true, 4},   {true, true, false, 5},  {false, true, false, 6},
        {true, false, false, 7},  {true, true, true, 0},
    };
    for (const Case& c : cases) {
        Counters k;
        k.PreviousIncomingCount = 3;
        k.PreviousOutgoingCount = 4;
        k.PreviousBlockedCount = 5;
        k.IncomingCount = c.in ? 2 : 3;  // a fall counts as a change too
        k.OutgoingCount = c.out ? 9 : 4;
        k.BlockedCount = c.blocked ? 6 : 5;
        EXPECT_EQ(Monitor::TrayImage(k), c.image) << c.in << c.out << c.blocked;
    }
}

TEST_F(CycleTest, AllThreeCountersMovedLeavesTheTrayImage) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Rule("/usr/bin/a", "1");
    os.captureResult.output = test::ListingOf(
        {{"127.0.0.1", 40000, "127.0.0.1", 80, 10}, {"127.0.0.1", 1025, "127.0.0.1", 1025, 11}});
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    Rule("/usr/bin/b", "2");
    monitor.RunMonitorCycle(false);
    EXPECT_TRUE(view.trayImages.empty());
    EXPECT_EQ(view.idleTimerStarts, 1);
}

TEST_F(CycleTest, ListRefreshWhenTheWindowIsShown) {
    Process(10, "/usr/bin/ask");
    Process(11, "/usr/bin/block");
    Process(12, "/usr/bin/trust");
    Process(13, "/usr/bin/kill", 99);
    Process(14, "/usr/bin/odd");
    Rule("/usr/bin/block", "1");
    Rule("/usr/bin/trust", "2");
    Rule("/usr/bin/kill", "3");
    Rule("/usr/bin/odd", "7");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80},
             {10, "127.0.0.1", 40001, "127.0.0.1", 80},
             {11, "127.0.0.1", 40002, "127.0.0.1", 80},
             {12, "127.0.0.1", 40003, "127.0.0.1", 80},
             {13, "127.0.0.1", 40004, "127.0.0.1", 80},
             {14, "127.0.0.1", 40005, "127.0.0.1", 80}});
    view.visible = true;
    monitor.RunMonitorCycle(false);
    ASSERT_EQ(view.refreshes.size(), 1u);
    const auto& items = view.refreshes[0];
    ASSERT_EQ(items.size(), 4u);
    const std::pair<std::string, ProgramRule> expected[] = {{"/usr/bin/ask", ProgramRule::Ask},
                                                            {"/usr/bin/block", ProgramRule::Block},
                                                            {"/usr/bin/trust", ProgramRule::Trust},
                                                            {"/usr/bin/odd", ProgramRule::Unknown}};
    const int32_t tags[] = {0, 2, 3, 5};
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].Path, expected[i].first);
        EXPECT_EQ(items[i].Rule, expected[i].second);
        EXPECT_EQ(items[i].Tag, tags[i]);
        EXPECT_EQ(items[i].Name, "(No Application Name)");  // no such file to read
        EXPECT_EQ(items[i].Version, "");
        EXPECT_EQ(items[i].Conn.LocalPort, EntryOf(monitor.Connections()[tags[i]]).LocalPort);
    }
    // Rule Block cuts in the dispatch loop, once; rule Terminate cuts there
    // before the kill. The refresh only shows.
    EXPECT_EQ(enforcement.Of("block").size(), 2u);
    EXPECT_EQ(enforcement.Of("terminate").size(), 1u);
    EXPECT_EQ(view.refreshCounters[0].OutgoingCount, 6);
    EXPECT_EQ(view.refreshCounters[0].BlockedCount, 1);

    view.visible = false;
    monitor.RunMonitorCycle(true);
    EXPECT_EQ(view.refreshes.size(), 1u);
}

// A listing child that keeps the cycle waiting does not stop the loop: it
// yields meanwhile, and a cycle asked for then runs once the running one ends.
TEST_F(CycleTest, TheLoopGoesOnWhileTheListingChildRuns) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "1");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    os.captureWaits = 5;
    int yields = 0;
    int yieldsInTheFirstCapture = 0;
    loop.onYield = [&] {
        if (++yields == 1) monitor.RunMonitorCycle(true);  // a window's command
        // Still in the first capture: nothing dispatched, nothing nested.
        if (enforcement.Of("block").empty() && os.captures.size() == 1) ++yieldsInTheFirstCapture;
    };
    monitor.RunMonitorCycle(false);
    EXPECT_GE(yieldsInTheFirstCapture, 5);
    EXPECT_EQ(os.captures.size(), 2u);
    EXPECT_EQ(enforcement.Of("block").size(), 2u);
    EXPECT_FALSE(monitor.Running());
}

TEST_F(CycleTest, CallsDuringAYieldDoNotNestAndAreServedOnceAfter) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}, {10, "127.0.0.1", 40001, "127.0.0.1", 80}});
    int nestedCalls = 0;
    loop.onYield = [&] {
        if (nestedCalls < 3) {
            ++nestedCalls;
            // A tick and two forced calls from window handlers.
            monitor.RunMonitorCycle(nestedCalls > 1);
            // Nothing ran inside: the table under the running loop is untouched.
            EXPECT_EQ(os.captures.size(), 1u);
        }
    };
    monitor.RunMonitorCycle(false);
    EXPECT_EQ(nestedCalls, 3);
    EXPECT_EQ(os.captures.size(), 2u);  // one more cycle, forced, right after
    EXPECT_EQ(view.idleTimerStarts, 2);
    EXPECT_FALSE(monitor.Running());
}

TEST_F(CycleTest, UnforcedCallDuringAYieldRunsOnlyTheChangeTestAfter) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    bool once = false;
    loop.onYield = [&] {
        if (!once) {
            once = true;
            monitor.RunMonitorCycle(false);
        }
    };
    monitor.RunMonitorCycle(false);
    EXPECT_EQ(os.tcpReads, 2);
    EXPECT_EQ(os.captures.size(), 1u);
}

TEST_F(CycleTest, ConnectionChangeSeenByTheCallServedAfter) {
    Process(10, "/usr/bin/a");
    Rule("/usr/bin/a", "1");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    bool once = false;
    loop.onYield = [&] {
        if (!once) {
            once = true;
            Machine({{10, "127.0.0.1", 40009, "127.0.0.1", 80}});
            monitor.RunMonitorCycle(false);
        }
    };
    monitor.RunMonitorCycle(false);
    const auto blocks = enforcement.Of("block");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].localPort, "40009");
}

TEST_F(CycleTest, EntryThatThrowsIsSkipped) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Process(12, "/usr/bin/c");
    Rule("/usr/bin/b", "1");
    Rule("/usr/bin/c", "1");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80},
             {11, "127.0.0.1", 40001, "127.0.0.1", 80},
             {12, "127.0.0.1", 40002, "127.0.0.1", 80}});
    os.AddRow("0.0.0.0", 40001, "0.0.0.0", 0, TcpRow::kListen);  // the guard looks at 11's
    enforcement.hook = [](const Call& c) {
        if (c.what == "prompt" || c.what == "check") throw std::runtime_error("unreadable");
    };
    monitor.RunMonitorCycle(false);
    ASSERT_EQ(enforcement.Of("check").size(), 1u);
    EXPECT_EQ(monitor.Connections().size(), 3u);  // a failing guard does not lose entries
    const auto blocks = enforcement.Of("block");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].pid, 11);
    EXPECT_EQ(blocks[1].pid, 12);
    EXPECT_EQ(Traffic().size(), 3u);
    EXPECT_EQ(view.idleTimerStarts, 1);
}

TEST_F(CycleTest, LevelAndRuleReadAnewForEveryConnection) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Process(12, "/usr/bin/c");
    Rule("/usr/bin/b", "2");
    Rule("/usr/bin/c", "2");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80},
             {11, "127.0.0.1", 40001, "127.0.0.1", 80},
             {12, "127.0.0.1", 40002, "127.0.0.1", 80}});
    bool done = false;
    loop.onYield = [&] {
        if (enforcement.Of("prompt").size() == 1 && !done) {
            // During the first entry's yield a window writes a rule and leaves
            // the shared instance on another section, key and default.
            done = true;
            Rule("/usr/bin/b", "1");
            rules.setSection("OTHER");
            rules.setDefault("2");
        }
        // After the last entry: the path is set again when the loop ends.
        if (monitor.Count().OutgoingCount == 3) rules.setPath(folder.path() + "/Other.dat");
    };
    monitor.RunMonitorCycle(false);
    ASSERT_EQ(enforcement.Of("block").size(), 1u);
    EXPECT_EQ(enforcement.Of("block")[0].pid, 11);
    EXPECT_EQ(rules.Path(), folder.path() + "/Firewall.dat");
}

TEST_F(CycleTest, LevelChosenDuringACycleActsFromTheNextEntry) {
    Process(10, "/usr/bin/a");
    Process(11, "/usr/bin/b");
    Process(12, "/usr/bin/c");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80},
             {11, "127.0.0.1", 40001, "127.0.0.1", 80},
             {12, "127.0.0.1", 40002, "127.0.0.1", 80}});
    loop.onYield = [&] {
        if (enforcement.Of("prompt").size() == 1) view.level = SecurityLevel::BlockAll;
    };
    monitor.RunMonitorCycle(false);
    EXPECT_EQ(enforcement.Of("prompt").size(), 1u);
    ASSERT_EQ(enforcement.Of("block").size(), 2u);
    EXPECT_EQ(monitor.Count().BlockedCount, 2);
}

TEST_F(CycleTest, WithoutAViewTheCycleStillWorks) {
    Monitor bare(folder.path(), os, rules, logs, enforcement, fileInfo);
    Process(10, "/usr/bin/a");
    Machine({{10, "127.0.0.1", 40000, "127.0.0.1", 80}});
    bare.RunMonitorCycle(false);
    EXPECT_EQ(Traffic().size(), 1u);
    EXPECT_EQ(enforcement.Of("prompt").size(), 1u);  // the owner decides that nobody is asked
}

// --- the owner object with the real enforcement ---------------------------------

class FirewallTest : public test::FakeMachineTest {
  protected:
    void Listing(int32_t pid, uint16_t lport, uint16_t rport) {
        os.AddRow("127.0.0.1", lport, "127.0.0.1", rport);
        os.captureResult.output +=
            test::ListingLines({{"127.0.0.1", lport, "127.0.0.1", rport, pid}});
    }
    void Rule(Firewall& fw, const std::string& path, const std::string& value) {
        test::WriteEntry(fw.RulesIni(), "RULES", path, value);
    }
    // Guard.dat names port 12345, which /usr/bin/server (pid 11) serves.
    void GuardedServer() {
        test::WriteFile(folder.path() + "/Guard.dat",
                        "[HACKERS]\r\n12345=používán trojským koněm\r\n");
        os.processes[11] = {"/usr/bin/server", 6, {}, false};
    }
    // The firewall started, `program` trusted, a window attached.
    void StartTrusting(Firewall& fw, FakeView& view, const std::string& program) {
        fw.StartUp();
        Rule(fw, program, "2");
        fw.AttachView(&view, nullptr);
    }
    // A program the rule store does not know connects; the first cycle of
    // the started firewall, with a window, asks about it.
    void StartWithAQuestion(Firewall& fw, FakeView& view) {
        os.processes[10] = {"/usr/bin/new", 5, {}, false};
        Listing(10, 40000, 80);
        fw.StartUp();
        fw.AttachView(&view, nullptr);
        fw.RunMonitorCycle(false);
    }
};

TEST_F(FirewallTest, StartUpClearsOnlyAlreadyAndCreatesTheLogFolders) {
    test::WriteFile(folder.path() + "/Firewall.dat",
                    "[RULES]\r\n/usr/bin/a=1\r\n[ALREADY]\r\nx=1\r\n[CRC32]\r\n/usr/bin/a=d\r\n");
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    cINI& r = fw.RulesIni();
    EXPECT_EQ(r.Path(), folder.path() + "/Firewall.dat");
    r.setSection("ALREADY");
    EXPECT_EQ(r.INISection(), "");
    r.setSection("RULES");
    r.setKey("/usr/bin/a");
    EXPECT_EQ(r.Value(), "1");
    r.setSection("CRC32");
    EXPECT_EQ(r.Value(), "d");
    EXPECT_EQ(fw.GuardIni().Path(), folder.path() + "/Guard.dat");
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() + "/Logs/Traffic"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() + "/Logs/Security"));
    EXPECT_TRUE(fw.CapabilityNotice().empty());
    EXPECT_TRUE(LogEntries(fw.Log().SecurityFolder()).empty());
}

// Without the gate the monitor meets TCP lookups too: one to the machine's
// resolver (here 127.0.0.1, named by resolv.conf) is not asked about; the
// program's connection to another port of the same address is.
TEST_F(FirewallTest, ALookupThroughTheMachinesResolverIsNotAskedAbout) {
    os.processes[10] = {"/usr/bin/new", 5, {}, false};
    Listing(10, 40000, 53);
    ResolverSet resolvers;
    resolvers.Set(ParseResolvConf("nameserver 127.0.0.1\n"));
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    fw.UseHostNames(nullptr, &resolvers);
    FakeView view;
    fw.AttachView(&view, nullptr);
    fw.RunMonitorCycle(false);
    EXPECT_TRUE(view.prompts.empty());
    Listing(10, 40001, 80);
    fw.RunMonitorCycle(true);
    ASSERT_EQ(view.prompts.size(), 1u);
    EXPECT_EQ(view.prompts[0].Conn.RemotePort, "80");
    fw.AttachView(nullptr, nullptr);
}

TEST_F(FirewallTest, MissingAbilitiesAreLoggedOnceAndNoticed) {
    struct Case {
        Capabilities caps;
        std::vector<std::string> named, notNamed;
    };
    const Case cases[] = {
        {{false, true, true}, {"přerušovat spojení"}, {"CAP_KILL", "CAP_SYS_PTRACE"}},
        {{true, false, true}, {"CAP_KILL"}, {"přerušovat", "CAP_SYS_PTRACE"}},
        {{true, true, false}, {"CAP_SYS_PTRACE"}, {"přerušovat", "CAP_KILL"}},
        {{false, false, false}, {"přerušovat", "CAP_KILL", "CAP_SYS_PTRACE"}, {}},
    };
    for (const Case& c : cases) {
        TempFolder f;
        FakePlatform m;
        m.caps = c.caps;
        Firewall fw(f.path(), m, clock);
        fw.StartUp();
        const auto lines = LogEntries(fw.Log().SecurityFolder());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Warning - ", 0), 0u) << lines[0];
        for (const auto& w : c.named) {
            EXPECT_NE(lines[0].find(w), std::string::npos) << w;
            EXPECT_NE(fw.CapabilityNotice().find(w), std::string::npos) << w;
        }
        for (const auto& w : c.notNamed) EXPECT_EQ(lines[0].find(w), std::string::npos) << w;
        EXPECT_EQ(fw.Caps().canCut, c.caps.canCut);
    }
}

TEST_F(FirewallTest, RulesReachTheRealEnforcement) {
    os.processes[10] = {"/usr/bin/blocked", 5, {}, false};
    os.processes[11] = {"/usr/bin/killed", 6, {}, false};
    os.processes[12] = {"/usr/bin/trusted", 7, {}, false};
    Listing(10, 40000, 80);
    Listing(11, 40001, 80);
    Listing(12, 40002, 80);
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    Rule(fw, "/usr/bin/blocked", "1");
    Rule(fw, "/usr/bin/killed", "3");
    Rule(fw, "/usr/bin/trusted", "2");
    fw.RunMonitorCycle(false);
    // The blocked connection is cut; the killed program's is cut before the kill.
    ASSERT_EQ(os.destroyed.size(), 2u);
    EXPECT_EQ(os.destroyed[0].localPort, 40000);
    EXPECT_EQ(os.destroyed[1].localPort, 40001);
    EXPECT_EQ(os.killed, std::vector<int>{11});
    EXPECT_EQ(fw.Count().BlockedCount, 1);
    EXPECT_EQ(fw.Count().OutgoingCount, 3);
    EXPECT_TRUE(os.stopCalls.empty());
}

// A rule command acts on the program its row showed while that program runs:
// also when it comes during a cycle's parse (the list is being rebuilt and
// knows no process yet), and when the process's connection has closed since
// the row was shown. A pid that now names another process or program is
// never acted on.
// With the real guard and Guard.dat listing ports inside the kernel's range
// of free local ports: an outgoing connection that got one of them is neither
// cut nor warned about; a remote end reaching a listening one still is.
TEST_F(FirewallTest, OutgoingConnectionFromAListedLocalPortIsLeftAlone) {
    test::WriteFile(folder.path() + "/Guard.dat",
                    "[HACKERS]\r\n54321=používán trojským koněm\r\n"
                    "12345=používán trojským koněm NetBus\r\n");
    os.processes[10] = {"/usr/bin/client", 5, {}, false};
    os.processes[11] = {"/usr/bin/server", 6, {}, false};
    Listing(10, 54321, 443);  // outgoing, from the free local port 54321
    os.AddRow("0.0.0.0", 12345, "0.0.0.0", 0, TcpRow::kListen);
    Listing(11, 12345, 40000);  // into the listening port 12345
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    Rule(fw, "/usr/bin/client", "2");
    Rule(fw, "/usr/bin/server", "2");
    FakeView view;
    fw.AttachView(&view, nullptr);
    fw.RunMonitorCycle(false);

    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].localPort, 12345);
    ASSERT_EQ(view.serviceAlerts.size(), 1u);
    EXPECT_EQ(view.serviceAlerts[0].rfind("Port 12345 ", 0), 0u);
    const auto security = LogEntries(fw.Log().SecurityFolder());
    ASSERT_EQ(security.size(), 1u);
    EXPECT_EQ(security[0].find("54321"), std::string::npos);
}

// What the guard remembers is bounded by what is open: a peer whose
// connections are gone is kept for a bounded number of closes of others,
// then warned about again should it come back.
TEST_F(FirewallTest, PortGuardRemembersClosedPeersBoundedly) {
    GuardedServer();
    Firewall fw(folder.path(), os, clock);
    FakeView view;
    StartTrusting(fw, view, "/usr/bin/server");
    const auto machine = [&](int from, int to) {
        os.tcpRows.clear();
        os.captureResult.output.clear();
        os.AddRow("0.0.0.0", 12345, "0.0.0.0", 0, TcpRow::kListen);
        for (int i = from; i < to; ++i) {
            const std::string remote =
                "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            os.AddRow("10.0.0.5", 12345, remote, 40000);
            os.captureResult.output += test::ListingLines({{"10.0.0.5", 12345, remote, 40000, 11}});
        }
        fw.RunMonitorCycle(true);
    };
    machine(0, 200);
    EXPECT_EQ(view.serviceAlerts.size(), 200u);
    machine(0, 200);  // still open: nothing new
    EXPECT_EQ(view.serviceAlerts.size(), 200u);
    machine(0, 0);  // all closed
    machine(0, 1);  // one comes back at once: already warned about
    EXPECT_EQ(view.serviceAlerts.size(), 200u);
    // Once more peers than the guard keeps have come and gone, the first
    // ones are forgotten: memory stays bounded, and they are new again.
    const int many = static_cast<int>(ListeningPortGuard::kClosedPairsKept) + 1;
    machine(200, 200 + many);
    machine(0, 0);
    EXPECT_EQ(view.serviceAlerts.size(), 200u + many);
    machine(0, 1);
    EXPECT_EQ(view.serviceAlerts.size(), 201u + many);
}

// The same for connections the kernel reports: a warning for each new one
// into a guarded port, none twice for one still open or for a peer that
// comes back after its connection closed.
TEST_F(FirewallTest, PortGuardSeesReportedConnectionsOnce) {
    GuardedServer();
    Firewall fw(folder.path(), os, clock);
    FakeView view;
    StartTrusting(fw, view, "/usr/bin/server");
    Flow f;
    f.family = AF_INET;
    f.protocol = IPPROTO_TCP;
    f.inbound = true;
    inet_pton(AF_INET, "10.0.0.5", f.localAddress.data());
    inet_pton(AF_INET, "10.1.0.1", f.remoteAddress.data());
    f.localPort = 12345;
    f.remotePort = 40000;
    for (uint16_t port : {40000, 40001, 40002}) os.AddRow("10.0.0.5", 12345, "10.1.0.1", port);
    os.AddRow("10.0.0.5", 12345, "10.1.0.2", 40000);
    ASSERT_TRUE(fw.ConnectionOpened(f, 1, 0, 11, 6));
    EXPECT_EQ(view.serviceAlerts.size(), 1u);
    EXPECT_EQ(os.destroyed.size(), 1u);
    f.remotePort = 40001;  // the same peer again while the first is open
    ASSERT_TRUE(fw.ConnectionOpened(f, 2, 0, 11, 6));
    EXPECT_EQ(view.serviceAlerts.size(), 1u);
    fw.ConnectionClosed(1);
    fw.ConnectionClosed(2);
    f.remotePort = 40002;  // and after they closed
    ASSERT_TRUE(fw.ConnectionOpened(f, 3, 0, 11, 6));
    EXPECT_EQ(view.serviceAlerts.size(), 1u);
    EXPECT_EQ(os.destroyed.size(), 1u);
    inet_pton(AF_INET, "10.1.0.2", f.remoteAddress.data());  // another peer
    f.remotePort = 40000;
    ASSERT_TRUE(fw.ConnectionOpened(f, 4, 0, 11, 6));
    EXPECT_EQ(view.serviceAlerts.size(), 2u);
    EXPECT_EQ(os.destroyed.size(), 2u);

    // The closes the kernel reports are what the guard counts: once as many
    // other peers have come and gone as it keeps, the first one is new again.
    fw.ConnectionClosed(3);
    uint64_t cookie = 10;
    for (std::size_t i = 0; i < ListeningPortGuard::kClosedPairsKept; ++i, ++cookie) {
        const uint32_t peer = htonl(0x0a020000u + static_cast<uint32_t>(i));  // 10.2.x.y
        std::memcpy(f.remoteAddress.data(), &peer, sizeof peer);
        ASSERT_TRUE(fw.ConnectionOpened(f, cookie, 0, 11, 6));
        fw.ConnectionClosed(cookie);
    }
    const std::size_t warned = view.serviceAlerts.size();
    EXPECT_EQ(warned, 2u + ListeningPortGuard::kClosedPairsKept);
    inet_pton(AF_INET, "10.1.0.1", f.remoteAddress.data());
    f.remotePort = 40003;
    ASSERT_TRUE(fw.ConnectionOpened(f, cookie, 0, 11, 6));
    EXPECT_EQ(view.serviceAlerts.size(), warned + 1);
}

// The kernel's reports through the feed: a named connection gets its line
// and asks for no more than the sweep; one the monitor cannot name, or
// reports lost, ask for a cycle as a socket gone does.
TEST_F(FirewallTest, TheKernelsReportsReachTheMonitorAndWhatTheyCannotNameCallsForACycle) {
    os.processes[10] = {"/usr/bin/a", 5, {}, false};
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    test::SteppedSteadyClock steady;
    CycleTrigger trigger(steady, CycleTrigger::Mode::Events);
    trigger.SetReported(true);
    ASSERT_EQ(trigger.Tick(), CycleTrigger::Step::Full);  // the first cycle, at start
    FakeFastPath fp;
    ASSERT_TRUE(fp.Start(FastPathOptions{}, nullptr));
    TrafficFeed feed(fp, fw, trigger, steady);
    const auto cycleWithin = [&](std::chrono::milliseconds limit) {
        const auto due = trigger.NextDue();
        return due && *due <= steady.Now() + limit;
    };

    FastTraffic t;
    t.kind = FastTraffic::Kind::Opened;
    t.cookie = 1;
    t.owner = SocketRecord{10, 5, 1000, {1, 2}};
    t.flow.family = AF_INET;
    t.flow.protocol = IPPROTO_TCP;
    inet_pton(AF_INET, "127.0.0.1", t.flow.localAddress.data());
    inet_pton(AF_INET, "127.0.0.1", t.flow.remoteAddress.data());
    t.flow.localPort = 40000;
    t.flow.remotePort = 80;
    fp.traffic.push_back(t);
    steady.Step(std::chrono::seconds(2));
    feed.Drain();
    const auto lines = LogEntries(fw.Log().TrafficFolder());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Outbound - /usr/bin/a poslal data 127.0.0.1 na portu 80.", 0), 0u);
    EXPECT_EQ(fw.Count().OutgoingCount, 1);
    EXPECT_FALSE(cycleWithin(CycleTrigger::kSpacing)) << "a named report ran a listing";
    EXPECT_TRUE(cycleWithin(CycleTrigger::kSweep));

    FastTraffic closed;
    closed.kind = FastTraffic::Kind::Closed;
    closed.cookie = 1;
    fp.traffic.push_back(closed);
    feed.Drain();
    EXPECT_EQ(fw.Count().OutgoingCount, 0);

    // Made by a process gone since (another one has its pid now).
    t.cookie = 2;
    t.owner->startTime = 4;
    fp.traffic.push_back(t);
    feed.Drain();
    EXPECT_EQ(LogEntries(fw.Log().TrafficFolder()).size(), 1u);
    EXPECT_TRUE(cycleWithin(CycleTrigger::kSpacing));
    ASSERT_EQ(trigger.Tick(), CycleTrigger::Step::Full);

    // Reports lost for lack of room, seen at the next drain a second on.
    fp.counters_.trafficLost = 3;
    steady.Step(TrafficFeed::kLostCheck);
    feed.Drain();
    EXPECT_TRUE(cycleWithin(CycleTrigger::kSpacing));
}

TEST_F(FirewallTest, RuleCommandFollowsTheRunningProgramNotTheList) {
    os.processes[10] = {"/usr/bin/a", 5, {}, false};
    os.processes[11] = {"/usr/bin/b", 6, {}, false};
    Listing(10, 40000, 80);
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    Rule(fw, "/usr/bin/a", "2");
    Rule(fw, "/usr/bin/b", "2");
    FakeView view;
    FakeLoop loop;
    fw.AttachView(&view, &loop);
    fw.RunMonitorCycle(false);
    const ConnectionIdentity rowA{"127.0.0.1", "40000", "127.0.0.1", "80", 10, 5};

    // Clicked while the next cycle parses its listing.
    bool during = false;
    loop.onYield = [&] {
        if (during) return;
        during = true;
        EXPECT_TRUE(fw.Connections().empty() || EntryOf(fw.Connections()[0]).StartTime == 0);
        EXPECT_TRUE(fw.RuleCommand("/usr/bin/a", "1", rowA));
    };
    fw.RunMonitorCycle(true);
    loop.onYield = nullptr;
    EXPECT_TRUE(during);
    EXPECT_EQ(test::ReadEntry(fw.RulesIni(), "RULES", "/usr/bin/a", "-"), "1");

    // Process 11 runs, its connection closed while the window was hidden.
    const ConnectionIdentity rowB{"127.0.0.1", "40001", "127.0.0.1", "80", 11, 6};
    EXPECT_TRUE(fw.RuleCommand("/usr/bin/b", "0", rowB));
    EXPECT_EQ(test::ReadEntry(fw.RulesIni(), "RULES", "/usr/bin/b", "-"), "0");

    struct Case {
        const char* name;
        ConnectionIdentity row;
        std::string path;
    };
    const Case refused[] = {
        {"pid taken over by another process", {"", "", "", "", 10, 4}, "/usr/bin/a"},
        {"the process now runs another program", rowB, "/usr/bin/a"},
        {"the process is gone", {"", "", "", "", 12, 6}, "/usr/bin/b"},
        {"no start time known", {"", "", "", "", 11, 0}, "/usr/bin/b"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fw.RuleCommand(c.path, "3", c.row));
    }
    EXPECT_EQ(test::ReadEntry(fw.RulesIni(), "RULES", "/usr/bin/a", "-"), "1");
    EXPECT_EQ(test::ReadEntry(fw.RulesIni(), "RULES", "/usr/bin/b", "-"), "0");
    EXPECT_TRUE(os.killed.empty());
}

TEST_F(FirewallTest, WithoutAWindowNobodyIsFrozen) {
    os.processes[10] = {"/usr/bin/new", 5, {}, false};
    Listing(10, 40000, 80);
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    fw.RunMonitorCycle(false);
    EXPECT_TRUE(os.stopCalls.empty());
    EXPECT_FALSE(os.processes[10].stopped);
}

// With nobody to ask, a program with rule Ask is let through and logged
// (the default) or, when the administrators chose so, refused and logged.
// The choice is kept in Firewall.dat for the next start.
TEST_F(FirewallTest, WithNobodyToAskTheSettingDecides) {
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refuse" : "let through");
        test::TempFolder f;
        FakePlatform m;
        m.processes[10] = {"/usr/bin/new", 5, {}, false};
        m.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
        m.captureResult.output = test::ListingOf({{"127.0.0.1", 40000, "127.0.0.1", 80, 10}});
        {
            Firewall setup(f.path(), m, clock);
            setup.StartUp();
            EXPECT_FALSE(setup.RefusesUnasked());  // the default
            setup.SetRefuseUnasked(refuse);
        }
        Firewall fw(f.path(), m, clock);
        fw.StartUp();
        EXPECT_EQ(fw.RefusesUnasked(), refuse);
        fw.RunMonitorCycle(false);
        EXPECT_TRUE(m.stopCalls.empty());
        EXPECT_EQ(m.destroyed.size(), refuse ? 1u : 0u);
        const auto security = LogEntries(fw.Log().SecurityFolder());
        ASSERT_EQ(security.size(), 1u);
        EXPECT_EQ(security[0].rfind("Low - ", 0), 0u);
        const auto traffic = LogEntries(fw.Log().TrafficFolder());
        const bool blockedLine =
            std::any_of(traffic.begin(), traffic.end(),
                        [](const std::string& l) { return l.rfind("Blocked - ", 0) == 0; });
        EXPECT_EQ(blockedLine, refuse);
    }
}

TEST_F(FirewallTest, QuestionFreezesAndTheAnswerThaws) {
    FakeView view;
    Firewall fw(folder.path(), os, clock);
    StartWithAQuestion(fw, view);
    ASSERT_EQ(view.prompts.size(), 1u);
    EXPECT_EQ(view.prompts[0].Path, "/usr/bin/new");
    EXPECT_TRUE(os.processes[10].stopped);

    fw.AnswerConsent(view.prompts[0], ConsentAnswer::No, true);
    EXPECT_FALSE(os.processes[10].stopped);
    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].localPort, 40000);
    EXPECT_EQ(test::ReadEntry(fw.RulesIni(), "RULES", "/usr/bin/new", "-"), "1");

    // From now on the program is cut without a question.
    os.captureResult.output.clear();
    Listing(10, 40001, 80);
    fw.RunMonitorCycle(false);
    EXPECT_EQ(view.prompts.size(), 1u);
    ASSERT_EQ(os.destroyed.size(), 2u);
    EXPECT_EQ(os.destroyed[1].localPort, 40001);
}

TEST_F(FirewallTest, ThawAllAndRecoveryAfterAKilledRun) {
    std::string record;
    {
        FakeView view;
        Firewall fw(folder.path(), os, clock);
        StartWithAQuestion(fw, view);
        ASSERT_TRUE(os.processes[10].stopped);
        // What a run killed at this moment leaves behind.
        record = test::ReadFile(folder.path() + "/.frozen");
        ASSERT_FALSE(record.empty());
    }
    test::WriteFile(folder.path() + "/.frozen", record);
    os.processes[10].stopped = true;
    os.processes[11] = {"/usr/bin/other", 9, {}, true};  // stopped by someone else
    Firewall next(folder.path(), os, clock);
    next.StartUp();
    EXPECT_FALSE(os.processes[10].stopped);
    EXPECT_TRUE(os.processes[11].stopped);
}

TEST_F(FirewallTest, ExitThawsOpenQuestions) {
    FakeView view;
    Firewall fw(folder.path(), os, clock);
    StartWithAQuestion(fw, view);
    ASSERT_TRUE(os.processes[10].stopped);
    fw.ThawAll();
    EXPECT_FALSE(os.processes[10].stopped);
}

TEST_F(FirewallTest, TerminateProgramChecksTheStartTime) {
    os.processes[10] = {"/usr/bin/a", 5, {}, false};
    Firewall fw(folder.path(), os, clock);
    ConnectionIdentity stale;
    stale.ProcessId = 10;
    stale.StartTime = 4;
    EXPECT_FALSE(fw.TerminateProgram(stale));
    EXPECT_TRUE(os.killed.empty());
    ConnectionIdentity same = stale;
    same.StartTime = 5;
    EXPECT_TRUE(fw.TerminateProgram(same));
    EXPECT_EQ(os.killed, std::vector<int>{10});
}

}  // namespace
}  // namespace ov
