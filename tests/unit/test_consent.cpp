// The question about an unknown program: who is asked, what is frozen, what
// the answers store and cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "enforce/Blocker.h"
#include "enforce/Consent.h"
#include "enforce/QuestionBook.h"
#include "enforce/Suspender.h"
#include "platform/fake/FakePlatform.h"
#include "store/FileInfoCache.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "support/FakeView.h"

namespace ov {
namespace {

using test::FakeView;

class ConsentTest : public test::LoggingTest {
  protected:
    void SetUp() override {
        rules.setPath(folder.path() + "/Firewall.dat");
        os.processes[42] = {"/opt/demo/klient", 7, {42, 43}, false};
        os.processes[50] = {"/opt/demo/druhy", 9, {}, false};
        os.processes[os.selfPid] = {folder.path() + "/OV_FW", 3, {}, false};
    }

    ConnectionEntry Entry(const std::string& path = "/opt/demo/klient", int pid = 42,
                          const std::string& lport = "51000", const std::string& rport = "443") {
        ConnectionEntry e;
        e.ExePath = path;
        e.ProcessId = pid;
        e.StartTime = os.processes.count(pid) ? os.processes[pid].startTime : 0;
        e.LocalAddress = "10.0.0.5";
        e.LocalPort = lport;
        e.RemoteAddress = "93.184.216.34";
        e.RemotePort = rport;
        return e;
    }
    // Asks about the connection the entry names, as the monitor's row.
    std::optional<uint32_t> Ask(const ConnectionEntry& e, int index, bool incoming, MonitorView& v,
                                bool newFlow = false) {
        const std::optional<Connection> c = ConnectionOf(e);
        if (!c) throw std::invalid_argument("names no connection");
        return consent.PromptForConsent(*c, index, incoming, v, newFlow);
    }
    std::string Rule(const std::string& path) { return test::ReadEntry(rules, "RULES", path, "-"); }
    std::string AlreadySection() {
        rules.setSection("ALREADY");
        return rules.INISection();
    }

    cINI rules;
    Suspender suspender{os, folder.path() + "/Logs/.frozen"};
    Blocker blocker{os, logs};
    ov::FileInfoCache fileInfo;
    QuestionBook questions;
    ConsentPrompt consent{folder.path(), os, rules, logs, suspender, blocker, fileInfo, questions};
    FakeView view;
};

TEST_F(ConsentTest, UnknownProgramIsFrozenLoggedAndAsked) {
    Ask(Entry(), 5, false, view);

    ASSERT_EQ(view.prompts.size(), 1u);
    const ConsentRequest& r = view.prompts[0];
    // A file without a description: the text begins with " (".
    EXPECT_EQ(r.Text,
              " (/opt/demo/klient) se pokouší přpojit k 93.184.216.34. Používá port 443. Chcete "
              "tomuto programu povolit přístup k internetu?");
    EXPECT_EQ(r.Path, "/opt/demo/klient");
    EXPECT_EQ(r.Conn, ConnectionIdentity::Of(Entry()));
    EXPECT_EQ(r.Conn.StartTime, 7u);
    EXPECT_EQ(r.Index, 5);
    EXPECT_FALSE(r.Incoming);
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_TRUE(questions.IsOpen("/opt/demo/klient"));
    EXPECT_EQ(Security(), std::vector<std::string>{"Low - Neznámá aplikace \"/opt/demo/klient\" "
                                                   "se pokusila připojit k síti."});
}

TEST_F(ConsentTest, QuestionTexts) {
    ConnectionEntry e = Entry();
    e.RemoteAddress = "192.168.1.7";
    e.RemotePort = "8080";
    EXPECT_EQ(ConsentPrompt::QuestionText("Prohlížeč", "/usr/lib/web/prohlizec", e, false),
              "Prohlížeč (/usr/lib/web/prohlizec) se pokouší přpojit k 192.168.1.7. Používá port "
              "8080. Chcete tomuto programu povolit přístup k internetu?");
    EXPECT_EQ(ConsentPrompt::QuestionText("Server", "/srv/bin/server", e, true),
              "Server (/srv/bin/server) se pokouší přpojit z 192.168.1.7 na port 8080. Chcete "
              "povolit přístup k tomuto počítači?");
    EXPECT_EQ(ConsentPrompt::QuestionText("Python 3 – /home/u/sync.py", "/usr/bin/python3.11", e,
                                          false, true),
              "Python 3 – /home/u/sync.py (/usr/bin/python3.11) se pokouší přpojit k 192.168.1.7. "
              "Používá port 8080. Chcete tomuto programu povolit přístup k internetu? Pravidlo "
              "platí pro všechny skripty spuštěné tímto interpretem.");
    EXPECT_EQ(ConsentPrompt::FileName("C:\\Program Files\\Hra\\hra.exe"), "hra.exe");
    EXPECT_EQ(ConsentPrompt::FileName("/opt/a\\b/c"), "c");
    EXPECT_EQ(ConsentPrompt::FileName("/opt/a/b\\c"), "c");
    EXPECT_EQ(ConsentPrompt::FileName("bezcesty"), "bezcesty");

    Ask(Entry(), 0, true, view);
    ASSERT_EQ(view.prompts.size(), 1u);
    EXPECT_TRUE(view.prompts[0].Incoming);
    EXPECT_EQ(view.prompts[0].Text,
              " (/opt/demo/klient) se pokouší přpojit z 93.184.216.34 na port 443. Chcete povolit "
              "přístup k tomuto počítači?");
}

TEST_F(ConsentTest, QuestionNamesTheRemoteHostWhenItsNameIsKnown) {
    // Only the remote-address piece changes: "name (address)"; the rest of
    // the text stays as it was, byte for byte.
    ConnectionEntry e = Entry();
    e.RemoteAddress = "192.168.1.7";
    e.RemotePort = "8080";
    EXPECT_EQ(ConsentPrompt::QuestionText("Prohlížeč", "/usr/lib/web/prohlizec", e, false, false,
                                          "www.example.com"),
              "Prohlížeč (/usr/lib/web/prohlizec) se pokouší přpojit k www.example.com "
              "(192.168.1.7). Používá port 8080. Chcete tomuto programu povolit přístup k "
              "internetu?");
    EXPECT_EQ(ConsentPrompt::QuestionText("Server", "/srv/bin/server", e, true, false, ""),
              "Server (/srv/bin/server) se pokouší přpojit z 192.168.1.7 na port 8080. Chcete "
              "povolit přístup k tomuto počítači?");

    struct Names final : HostNamer {
        std::string NameOf(const std::string& address) override {
            return address == "93.184.216.34" ? "cdn.example.net" : std::string();
        }
    } names;
    consent.SetHostNamer(&names);
    Ask(Entry(), 0, false, view);
    ASSERT_EQ(view.prompts.size(), 1u);
    EXPECT_EQ(view.prompts[0].Text,
              " (/opt/demo/klient) se pokouší přpojit k cdn.example.net (93.184.216.34). Používá "
              "port 443. Chcete tomuto programu povolit přístup k internetu?");
    // The log keeps its line.
    EXPECT_EQ(Security(), std::vector<std::string>{"Low - Neznámá aplikace \"/opt/demo/klient\" "
                                                   "se pokusila připojit k síti."});
}

TEST_F(ConsentTest, WhoIsNeverAsked) {
    struct Case {
        const char* name;
        ConnectionEntry entry;
        bool asked;
    };
    const std::string f = folder.path();
    const Case cases[] = {
        {"no path", Entry(""), false},
        {"our scanner", Entry(f + "/tolvisk"), false},
        {"our own process", Entry(f + "/OV_FW", os.selfPid), false},
        {"scanner name in another folder", Entry("/tmp/tolvisk"), true},
        {"scanner path in other letter case", Entry(f + "/Tolvisk"), true},
        {"scanner with a suffix", Entry(f + "/tolvisk.exe"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeView v;
        const auto securityBefore = Security().size();
        Ask(c.entry, 0, false, v);
        EXPECT_EQ(v.prompts.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(Security().size(), securityBefore + (c.asked ? 1 : 0));
        if (!c.asked) {
            EXPECT_FALSE(consent.AlreadyAsked(*ConnectionOf(c.entry)));  // not even marked
        }
    }
    // The own process was never frozen.
    for (int pid : os.stopCalls) EXPECT_NE(pid, os.selfPid);
}

TEST_F(ConsentTest, EachConnectionIsAskedAboutOncePerRun) {
    Ask(Entry(), 0, false, view);
    consent.Answer(view.prompts[0], ConsentAnswer::Closed, true);  // nothing stored
    EXPECT_EQ(Rule("/opt/demo/klient"), "-");

    Ask(Entry(), 0, false, view);  // the same connection, a later cycle
    EXPECT_EQ(view.prompts.size(), 1u);
    Ask(Entry("/opt/demo/klient", 42, "51001"), 0, false, view);
    EXPECT_EQ(view.prompts.size(), 2u);  // a new connection of the still unruled program
}

TEST_F(ConsentTest, OneOpenQuestionPerProgram) {
    Ask(Entry(), 0, false, view);
    Ask(Entry("/opt/demo/klient", 42, "51001"), 1, false, view);
    EXPECT_EQ(view.prompts.size(), 1u);
    EXPECT_EQ(suspender.SuspendCount(42), 1);

    consent.Answer(view.prompts[0], ConsentAnswer::Yes, false);
    EXPECT_FALSE(questions.IsOpen("/opt/demo/klient"));
    // The second connection was marked while the question was open.
    Ask(Entry("/opt/demo/klient", 42, "51001"), 1, false, view);
    EXPECT_EQ(view.prompts.size(), 1u);
}

// Every process of a program waits for the one answer: a second process,
// or a forked child holding the same socket, is frozen while the question is
// open and thawed by its answer; another user's process gets a question of
// its own (put to the administrator, not frozen) and never waits on this one.
TEST_F(ConsentTest, EveryProcessOfTheProgramWaitsForTheAnswer) {
    struct OtherUsers : FakeView {
        Answerer WhoAnswers(uint32_t uid) override {
            return uid == 1000 ? Answerer::Owner : Answerer::Administrator;
        }
    } v;
    os.processes[44] = {"/opt/demo/klient", 11, {}, false};
    os.processes[45] = {"/opt/demo/klient", 12, {}, false, 2000};  // another user's
    Ask(Entry(), 0, false, v);
    ASSERT_EQ(v.prompts.size(), 1u);
    Ask(Entry("/opt/demo/klient", 44, "51001"), 1, false, v);
    Ask(Entry("/opt/demo/klient", 44, "51001"), 1, false, v);  // next cycle
    Ask(Entry("/opt/demo/klient", 45, "51002"), 2, false, v);
    // The child sharing the first connection, listed with its own pid.
    os.processes[46] = {"/opt/demo/klient", 13, {}, false};
    Ask(Entry("/opt/demo/klient", 46), 0, false, v);
    ASSERT_EQ(v.prompts.size(), 2u);
    EXPECT_EQ(v.prompts[1].Uid, 2000u);
    EXPECT_EQ(v.prompts[1].Conn.ProcessId, 45);
    EXPECT_EQ(suspender.SuspendCount(42), 1);
    EXPECT_EQ(suspender.SuspendCount(44), 1);
    EXPECT_EQ(suspender.SuspendCount(46), 1);
    EXPECT_FALSE(os.IsStopped(45));

    consent.Answer(v.prompts[0], ConsentAnswer::Yes, false);
    for (int pid : {42, 44, 45, 46}) {
        EXPECT_FALSE(os.IsStopped(pid)) << pid;
        EXPECT_EQ(suspender.SuspendCount(pid), 0) << pid;
    }
    EXPECT_FALSE(questions.IsOpen("/opt/demo/klient", 1000));
    EXPECT_TRUE(questions.IsOpen("/opt/demo/klient", 2000)) << "the other user's is still open";
    // A process that ended and whose pid came back as another program's is
    // not frozen in its place.
    Ask(Entry("/opt/demo/druhy", 50, "51003"), 0, false, v);
    ASSERT_EQ(v.prompts.size(), 3u);
    ConnectionEntry stale = Entry("/opt/demo/druhy", 44, "51004");
    stale.StartTime = 99;  // not the start time of the process now at 44
    Ask(stale, 1, false, v);
    EXPECT_EQ(suspender.SuspendCount(44), 0);
    consent.ThawAll();
    EXPECT_FALSE(os.IsStopped(50));
}

// A new flow (held at the gate before its first packet) met again after
// "Ne", from the same ports, is asked about again: the mark of the earlier
// connection never decides it. The mark still keeps a connection that is
// open (the monitor meets it in every cycle) from being asked about twice.
TEST_F(ConsentTest, AFlowMetAgainAfterNoIsAskedAgain) {
    os.AddRow("10.0.0.5", 51000, "93.184.216.34", 443);
    EXPECT_EQ(Ask(Entry(), 0, false, view, true), 1000u);
    ASSERT_EQ(view.prompts.size(), 1u);
    consent.Answer(view.prompts[0], ConsentAnswer::No, false);
    EXPECT_FALSE(os.IsStopped(42));
    EXPECT_TRUE(os.destroyed.empty()) << "a flow held at the gate is refused there, never cut";
    // The same ports, program and address, 2.5 s later: a new question.
    EXPECT_EQ(Ask(Entry(), 0, false, view, true), 1000u);
    ASSERT_EQ(view.prompts.size(), 2u);
    EXPECT_TRUE(os.IsStopped(42));
    consent.Answer(view.prompts[1], ConsentAnswer::Yes, false);
    // The accepted connection, listed by the monitor: not asked about again.
    EXPECT_EQ(Ask(Entry(), 0, false, view), std::nullopt);
    EXPECT_EQ(view.prompts.size(), 2u);
    EXPECT_FALSE(os.IsStopped(42));
}

// One question per program and user: the administrator's process of a
// program another user is asked about gets its own question, is frozen only
// for it, and the other user's answer neither thaws nor decides it. An
// unanswered question expires after its time limit, never before.
TEST_F(ConsentTest, OneQuestionPerProgramAndUserEachWithATimeLimit) {
    os.processes[70] = {"/opt/demo/klient", 21, {}, false, 0};  // the administrator's
    consent.SetClock(&clock);
    EXPECT_EQ(Ask(Entry(), 0, false, view, true), 1000u);
    clock.now += 30;
    EXPECT_EQ(Ask(Entry("/opt/demo/klient", 70, "51010"), 0, false, view, true), 0u);
    ASSERT_EQ(view.prompts.size(), 2u);
    EXPECT_EQ(view.prompts[1].Uid, 0u);
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_TRUE(os.IsStopped(70));
    EXPECT_EQ(questions.About("/opt/demo/klient").size(), 2u);

    consent.Answer(view.prompts[0], ConsentAnswer::No, false);
    EXPECT_FALSE(os.IsStopped(42));
    EXPECT_TRUE(os.IsStopped(70)) << "another user's answer thawed the administrator's process";
    EXPECT_TRUE(questions.IsOpen("/opt/demo/klient", 0));

    EXPECT_TRUE(questions.Expired(clock.Now(), 120).empty());
    clock.now += 119;
    EXPECT_TRUE(questions.Expired(clock.Now(), 120).empty());
    clock.now += 1;
    const std::vector<ConsentRequest> expired = questions.Expired(clock.Now(), 120);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].Id, view.prompts[1].Id);
    EXPECT_EQ(expired[0].Uid, 0u);
    EXPECT_EQ(expired[0].Conn.ProcessId, 70);
    consent.Answer(expired[0], ConsentAnswer::No, false);
    EXPECT_FALSE(os.IsStopped(70));
    EXPECT_FALSE(questions.IsOpen("/opt/demo/klient"));

    // A clock set back never keeps a question open for longer.
    EXPECT_EQ(Ask(Entry("/opt/demo/klient", 70, "51011"), 0, false, view, true), 0u);
    EXPECT_TRUE(questions.Expired(clock.Now(), 120).empty());
    clock.now -= 3600;
    EXPECT_EQ(questions.Expired(clock.Now(), 120).size(), 1u);
}

TEST_F(ConsentTest, PendingPathsAreComparedWhole) {
    // One path being a prefix or part of another says nothing about the other.
    os.processes[60] = {"/opt/demo/klient2", 5, {}, false};
    os.processes[61] = {"/opt/demo/k", 6, {}, false};
    Ask(Entry("/opt/demo/klient2", 60), 0, false, view);
    Ask(Entry("/opt/demo/klient", 42), 1, false, view);
    Ask(Entry("/opt/demo/k", 61), 2, false, view);
    EXPECT_EQ(view.prompts.size(), 3u);
}

TEST_F(ConsentTest, TwoProgramsTwoQuestionsEachThawsItsOwn) {
    Ask(Entry(), 0, false, view);
    Ask(Entry("/opt/demo/druhy", 50), 1, false, view);
    ASSERT_EQ(view.prompts.size(), 2u);
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_TRUE(os.IsStopped(50));

    consent.Answer(view.prompts[1], ConsentAnswer::Closed, false);
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_FALSE(os.IsStopped(50));
    EXPECT_TRUE(questions.IsOpen("/opt/demo/klient"));
    EXPECT_FALSE(questions.IsOpen("/opt/demo/druhy"));
}

TEST_F(ConsentTest, ProgramIsThawedWhenTheWindowCannotBeShown) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "window throws" : "window refused");
        FakeView v;
        v.showResult = false;
        v.throwOnShow = throws;
        bool frozenWhileShowing = false;
        v.onShow = [&](const ConsentRequest&) { frozenWhileShowing = os.IsStopped(42); };
        const std::string lport = throws ? "51002" : "51003";
        Ask(Entry("/opt/demo/klient", 42, lport), 0, false, v);
        EXPECT_TRUE(frozenWhileShowing);
        EXPECT_FALSE(os.IsStopped(42));
        EXPECT_EQ(suspender.SuspendCount(42), 0);
        EXPECT_FALSE(questions.IsOpen("/opt/demo/klient"));
        EXPECT_FALSE(std::filesystem::exists(suspender.StateFile()));
    }
}

TEST_F(ConsentTest, AnswersStoreTheRuleAndCutOnlyOnNo) {
    struct Case {
        const char* name;
        ConsentAnswer answer;
        bool save;
        std::string rule;
        bool cut;
    };
    const Case cases[] = {
        {"Ano, saved", ConsentAnswer::Yes, true, "2", false},
        {"Ne, saved", ConsentAnswer::No, true, "1", true},
        {"Ano, not saved", ConsentAnswer::Yes, false, "-", false},
        {"Ne, not saved", ConsentAnswer::No, false, "-", true},
        {"close box", ConsentAnswer::Closed, true, "-", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A path holding commas is carried and stored whole.
        const std::string path = "/opt/demo/a,b," + std::to_string(n);
        const int pid = 100 + n;
        os.processes[pid] = {path, 20, {}, false};
        const uint16_t lport = static_cast<uint16_t>(52000 + n);
        ++n;
        os.tcpRows.clear();
        os.destroyed.clear();
        os.AddRow("10.0.0.5", lport, "93.184.216.34", 443);
        FakeView v;
        Ask(Entry(path, pid, std::to_string(lport)), 0, false, v);
        ASSERT_EQ(v.prompts.size(), 1u);
        ASSERT_TRUE(os.IsStopped(pid));

        consent.Answer(v.prompts[0], c.answer, c.save);
        EXPECT_EQ(Rule(path), c.rule);
        EXPECT_EQ(os.destroyed.size(), c.cut ? 1u : 0u);
        EXPECT_FALSE(os.IsStopped(pid));
        EXPECT_FALSE(questions.IsOpen(path));
    }
}

TEST_F(ConsentTest, NoCutsTheCarriedConnectionEvenAfterTheTableChanged) {
    os.AddRow("10.0.0.5", 51000, "93.184.216.34", 443);
    Ask(Entry(), 0, false, view);
    ASSERT_EQ(view.prompts.size(), 1u);
    const uint32_t carried = os.tcpRows[0].cookie[0];

    // Cycles ran while the window was open: other connections now stand
    // before it, one of them at the position the question was put at.
    os.tcpRows.clear();
    os.AddRow("10.0.0.5", 51001, "93.184.216.34", 443);
    os.AddRow("10.0.0.5", 443, "93.184.216.34", 51000);
    TcpRow& ours = os.AddRow("10.0.0.5", 51000, "93.184.216.34", 443);
    ours.cookie = {carried, 0};

    consent.Answer(view.prompts[0], ConsentAnswer::No, false);
    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].cookie[0], carried);
    EXPECT_EQ(os.tcpRows.size(), 2u);
    EXPECT_EQ(Traffic(), std::vector<std::string>{
                             "Blocked - /opt/demo/klient Přenos byl zablokován. Vzdálený počítač "
                             "byl 93.184.216.34 na portu 443."});
}

// "Ne" writes "Blocked" only when it cut something: whether the question is
// still open or was closed before (a late answer), a connection gone by the
// time of the answer leaves no line.
TEST_F(ConsentTest, NoWritesBlockedOnlyWhenItCutSomething) {
    struct Case {
        const char* name;
        bool closedBefore;  // the question was closed before the answer came
        bool stillOpen;     // its connection is still open at the answer
    } cases[] = {
        {"open question, connection open", false, true},
        {"open question, connection gone", false, false},
        {"late answer, connection open", true, true},
        {"late answer, connection gone", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        os.tcpRows.clear();
        os.destroyed.clear();
        os.AddRow("10.0.0.5", 51000, "93.184.216.34", 443);
        const std::size_t before = Traffic().size();
        Ask(Entry(), 0, false, view);
        ASSERT_FALSE(view.prompts.empty());
        const ConsentRequest asked = view.prompts.back();
        if (c.closedBefore) consent.ThawAll();
        if (!c.stillOpen) os.tcpRows.clear();
        consent.Answer(asked, ConsentAnswer::No, false);
        EXPECT_EQ(os.destroyed.size(), c.stillOpen ? 1u : 0u);
        const std::vector<std::string> traffic = Traffic();
        ASSERT_EQ(traffic.size() - before, c.stillOpen ? 1u : 0u);
        if (c.stillOpen) {
            EXPECT_EQ(traffic.back(),
                      "Blocked - /opt/demo/klient Přenos byl zablokován. Vzdálený počítač byl "
                      "93.184.216.34 na portu 443.");
        }
    }
}

// The answer names its question; the connection "Ne" cuts is the one the
// question was put for, whatever texts the window sends back with it.
TEST_F(ConsentTest, NoCutsTheAskedConnectionNotTheOneTheWindowNames) {
    os.AddRow("10.0.0.5", 51000, "93.184.216.34", 443);
    os.AddRow("10.0.0.5", 51002, "93.184.216.34", 443);
    const uint32_t asked = os.tcpRows[0].cookie[0];
    Ask(Entry(), 0, false, view);
    ASSERT_EQ(view.prompts.size(), 1u);
    ConsentRequest answer = view.prompts[0];
    answer.Conn.LocalPort = "51002";
    consent.Answer(answer, ConsentAnswer::No, false);
    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].cookie[0], asked);
}

TEST_F(ConsentTest, AnswerAfterThePidWasReusedContinuesNothing) {
    Ask(Entry(), 0, false, view);
    os.processes[42] = {"/usr/bin/jiny", 8, {}, true};  // ours ended; another stopped process
    consent.Answer(view.prompts[0], ConsentAnswer::Yes, true);
    EXPECT_TRUE(os.continueCalls.empty());
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_EQ(suspender.SuspendCount(42), 0);
    EXPECT_FALSE(questions.IsOpen("/opt/demo/klient"));
}

TEST_F(ConsentTest, EntryWhosePidWasReusedIsAskedButNotFrozen) {
    ConnectionEntry e = Entry();
    e.StartTime = 6;  // attributed to an earlier process with this pid
    Ask(e, 0, false, view);
    EXPECT_EQ(view.prompts.size(), 1u);
    EXPECT_TRUE(os.stopCalls.empty());
    consent.Answer(view.prompts[0], ConsentAnswer::Closed, false);
    EXPECT_TRUE(os.continueCalls.empty());
}

TEST_F(ConsentTest, ProtectedProcessIsAskedAboutButNeverStoppedNorContinued) {
    suspender.AddProtectedPid(50);
    Ask(Entry("/opt/demo/druhy", 50), 0, false, view);
    ASSERT_EQ(view.prompts.size(), 1u);
    consent.Answer(view.prompts[0], ConsentAnswer::Yes, false);
    EXPECT_TRUE(os.stopCalls.empty());
    EXPECT_TRUE(os.continueCalls.empty());
}

TEST_F(ConsentTest, ThawAllResumesEveryOpenQuestionAndASecondAnswerDoesNothing) {
    Ask(Entry(), 0, false, view);
    Ask(Entry("/opt/demo/druhy", 50), 1, false, view);
    consent.ThawAll();
    EXPECT_FALSE(os.IsStopped(42));
    EXPECT_FALSE(os.IsStopped(50));
    EXPECT_FALSE(questions.IsOpen("/opt/demo/klient"));
    EXPECT_FALSE(std::filesystem::exists(suspender.StateFile()));

    // Something else froze 42 meanwhile; a late answer must not undo that freeze.
    ASSERT_TRUE(suspender.SuspendProcess(42));
    consent.Answer(view.prompts[0], ConsentAnswer::Closed, false);
    EXPECT_EQ(suspender.SuspendCount(42), 1);
    EXPECT_TRUE(os.IsStopped(42));
}

}  // namespace
}  // namespace ov
