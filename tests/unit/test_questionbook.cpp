// The firewall's one book of open questions, shared by the question and the
// gate keeper. Whatever closes a question (its own user's answer, an
// administrator's answer for every user, the time limit, a window gone)
// closes it once: every process frozen for it is thawed once, every flow
// the gate holds for it gets one verdict and frees its place in the bounds.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "enforce/QuestionBook.h"
#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "service/GateKeeper.h"
#include "service/WindowViews.h"
#include "support/FakeView.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using test::LogEntries;

constexpr const char* kTool = "/usr/bin/tool";
using Verdict = std::pair<uint64_t, bool>;  // hold id, accepted

class QuestionBookTest : public test::FakeMachineTest {
  protected:
    QuestionBookTest() {
        fw.StartUp();
        os.processes[60] = {kTool, 1, {}, false, 1000};
        os.processes[61] = {kTool, 2, {}, false, 1000};  // another process of the same user
        os.processes[70] = {kTool, 3, {}, false, 2000};  // another user's
        fw.AttachView(&view, nullptr);
        keeper.SetHoldLimits({2, 4, 8});
        verdicts.keeper = &keeper;
        fw.Book().SetRelease(&verdicts);
    }
    ~QuestionBookTest() override {
        fw.Book().DropRelease(&verdicts);
        fw.AttachView(nullptr, nullptr);
    }

    // Stands between the book and the gate keeper and notes every verdict.
    struct Verdicts final : HeldFlowRelease {
        GateKeeper* keeper = nullptr;
        std::vector<Verdict> given;
        void ReleaseHeld(const HeldFlow& flow, bool accept) override {
            given.emplace_back(flow.holdId, accept);
            keeper->ReleaseHeld(flow, accept);
        }
        std::vector<Verdict> Sorted() const {
            std::vector<Verdict> out = given;
            std::sort(out.begin(), out.end());
            return out;
        }
    };

    // A new TCP flow of process `pid` from `localPort`, decided and carried
    // out on the service's side.
    GateDecision Connect(int pid, uint64_t holdId, uint16_t localPort) {
        Flow f;
        f.family = AF_INET;
        f.protocol = IPPROTO_TCP;
        f.localAddress = {10, 0, 0, 5};
        f.remoteAddress = {93, 184, 216, 34};
        f.localPort = localPort;
        f.remotePort = 443;
        GateOwner o;
        o.inode = static_cast<uint32_t>(holdId);
        o.cookie = 1000 + holdId;
        o.uid = os.processes[pid].uid;
        o.pids = {pid};
        o.startTimes = {os.processes[pid].startTime};
        o.exePath = kTool;
        const GateDecision d = keeper.Decide(f, o, holdId);
        keeper.Drain();
        return d;
    }
    int Continued(int pid) const {
        return static_cast<int>(std::count(os.continueCalls.begin(), os.continueCalls.end(), pid));
    }
    std::vector<std::string> Blocked() {
        std::vector<std::string> out;
        for (const std::string& l : LogEntries(fw.Log().TrafficFolder()))
            if (l.rfind("Blocked - ", 0) == 0) out.push_back(l);
        return out;
    }

    test::FakeView view;
    Firewall fw{folder.path(), os, clock};
    GateKeeper keeper{fw};
    Verdicts verdicts;
};

// The question keeps the connection the gate met as it was met (its socket,
// its owner, every holder), never one named again from its texts; the
// monitor's row of the same flow is the same flow with the same ALREADY key.
TEST_F(QuestionBookTest, TheQuestionKeepsTheGatesConnectionAsItWasMet) {
    EXPECT_EQ(Connect(60, 1, 40001), GateDecision::Hold);
    const OpenQuestion* q = fw.Book().Find(kTool, 1000);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->conn.cookie, 1001u);
    EXPECT_EQ(q->conn.uid, 1000u);
    EXPECT_EQ(q->conn.flow.protocol, IPPROTO_TCP);
    EXPECT_EQ(q->conn.flow.localPort, 40001);
    EXPECT_EQ(q->conn.holders, (std::vector<ConnectionHolder>{{60, 1, kTool}}));
    ASSERT_EQ(q->held.size(), 1u);
    EXPECT_EQ(q->held[0].conn, q->conn);

    ConnectionEntry row;
    row.ExePath = kTool;
    row.ProcessId = 60;
    row.LocalAddress = "10.0.0.5";
    row.LocalPort = "40001";
    row.RemoteAddress = "93.184.216.34";
    row.RemotePort = "443";
    EXPECT_EQ(AlreadyKey(q->conn), AlreadyKey(row));
    EXPECT_EQ(ConnectionOf(row)->flow, q->conn.flow);
}

TEST_F(QuestionBookTest, AnAdministratorsAnswerClosesEveryUsersQuestionOnce) {
    EXPECT_EQ(Connect(60, 1, 40001), GateDecision::Hold);
    EXPECT_EQ(Connect(61, 2, 40002), GateDecision::Hold);  // joins the user's question
    EXPECT_EQ(Connect(70, 3, 40003), GateDecision::Hold);  // a question of its own
    EXPECT_EQ(Connect(60, 4, 40004), GateDecision::Drop) << "two held per program and user";
    ASSERT_EQ(view.prompts.size(), 2u);
    EXPECT_EQ(fw.Book().Count(), 2u);
    for (int pid : {60, 61, 70}) EXPECT_TRUE(os.IsStopped(pid)) << pid;

    fw.AnswerConsent(view.prompts[0], ConsentAnswer::Yes, false, true);
    EXPECT_EQ(verdicts.Sorted(), (std::vector<Verdict>{{1, true}, {2, true}, {3, true}}));
    EXPECT_EQ(view.closedPrompts, std::vector<uint64_t>{view.prompts[1].Id});
    EXPECT_EQ(fw.Book().Count(), 0u);
    for (int pid : {60, 61, 70}) {
        EXPECT_FALSE(os.IsStopped(pid)) << pid;
        EXPECT_EQ(Continued(pid), 1) << pid;
    }

    // Late answers and the time limit find nothing left to decide. The
    // connection of the other user's request is open, the first one's gone.
    os.AddRow("10.0.0.5", 40003, "93.184.216.34", 443);
    const int tcpReads = os.tcpReads;
    fw.AnswerConsent(view.prompts[1], ConsentAnswer::No, false);
    fw.AnswerConsent(view.prompts[0], ConsentAnswer::No, false, true);
    clock.now += 3600;
    fw.ExpireQuestions();
    EXPECT_EQ(verdicts.given.size(), 3u);
    for (int pid : {60, 61, 70}) EXPECT_EQ(Continued(pid), 1) << pid;
    // Each late "Ne" tries to cut the connection its request names, once,
    // and says "Blocked" only for the one it cut; the flows decided before
    // are neither refused again nor logged.
    EXPECT_GT(os.tcpReads, tcpReads);
    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].localPort, 40003);
    const std::vector<std::string> blocked = Blocked();
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_NE(blocked[0].find("Blocked - /usr/bin/tool "), std::string::npos) << blocked[0];

    // The places the released flows took in the bounds are free again.
    EXPECT_EQ(Connect(60, 5, 40005), GateDecision::Hold);
    EXPECT_EQ(Connect(61, 6, 40006), GateDecision::Hold);
    EXPECT_EQ(Connect(60, 7, 40007), GateDecision::Drop);
}

TEST_F(QuestionBookTest, TheTimeLimitRefusesTheHeldFlowsAndLogsThem) {
    EXPECT_EQ(Connect(60, 1, 40001), GateDecision::Hold);
    clock.now += 60;
    EXPECT_EQ(Connect(61, 2, 40002), GateDecision::Hold);
    ASSERT_EQ(view.prompts.size(), 1u);
    clock.now += 59;
    fw.ExpireQuestions();
    EXPECT_TRUE(verdicts.given.empty()) << "the limit runs from when the question was put";
    clock.now += 1;
    fw.ExpireQuestions();
    EXPECT_EQ(verdicts.Sorted(), (std::vector<Verdict>{{1, false}, {2, false}}));
    EXPECT_EQ(view.closedPrompts, std::vector<uint64_t>{view.prompts[0].Id});
    const std::vector<std::string> blocked = Blocked();
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_NE(blocked[0].find("Blocked - /usr/bin/tool "), std::string::npos) << blocked[0];
    for (int pid : {60, 61}) EXPECT_EQ(Continued(pid), 1) << pid;
    fw.ExpireQuestions();
    EXPECT_EQ(verdicts.given.size(), 2u);
}

// The windows' connection goes while its question is open: the question
// counts as closed by its close box, which lets nothing through and blocks
// nothing.
TEST_F(QuestionBookTest, AWindowGoneLetsNothingThrough) {
    struct Outbox final : WindowViews::Outbox {
        void Send(WindowViews::Id, const proto::Event&) override {}
        bool Open(WindowViews::Id) const override { return true; }
    } outbox;
    WindowViews views(fw, outbox, {});
    struct Screen final : test::FakeView {
        explicit Screen(WindowViews& v) : views(v) {}
        Answerer WhoAnswers(uint32_t uid) override { return views.WhoAnswers(uid); }
        bool ShowConsentPrompt(const ConsentRequest& r) override {
            return views.ShowConsentPrompt(r);
        }
        void CloseConsentPrompt(uint64_t id) override { views.CloseConsentPrompt(id); }
        WindowViews& views;
    } screen(views);
    fw.AttachView(&screen, nullptr);
    views.Opened(1, ControlPeer{1000, false});

    EXPECT_EQ(Connect(60, 1, 40001), GateDecision::Hold);
    EXPECT_EQ(Connect(61, 2, 40002), GateDecision::Hold);
    EXPECT_TRUE(os.IsStopped(60));
    EXPECT_TRUE(fw.Book().Holds(kTool, 1000));
    views.Closed(1);
    EXPECT_EQ(verdicts.Sorted(), (std::vector<Verdict>{{1, false}, {2, false}}));
    EXPECT_FALSE(fw.QuestionOpen(kTool, 1000));
    for (int pid : {60, 61}) EXPECT_EQ(Continued(pid), 1) << pid;
    EXPECT_TRUE(Blocked().empty());
    EXPECT_TRUE(os.destroyed.empty());

    // With no window left, the next flow is one that nobody may answer.
    EXPECT_EQ(Connect(60, 3, 40003), GateDecision::Hold);
    EXPECT_EQ(verdicts.given.size(), 2u) << "released by the keeper, never held in the book";
    EXPECT_EQ(fw.Book().Count(), 0u);
}

// "Ne" to a question the monitor put about a connection it found open cuts
// that connection and refuses the flows the gate held for the same question;
// "Ne" to a question put for a held flow refuses it there and cuts nothing.
TEST_F(QuestionBookTest, NoCutsOnlyAConnectionThatIsOpen) {
    ConnectionEntry open;
    open.ExePath = kTool;
    open.ProcessId = 60;
    open.StartTime = 1;
    open.LocalAddress = "10.0.0.5";
    open.LocalPort = "51000";
    open.RemoteAddress = "93.184.216.34";
    open.RemotePort = "443";
    os.AddRow("10.0.0.5", 51000, "93.184.216.34", 443);
    os.AddRow("10.0.0.5", 40002, "93.184.216.34", 443);
    os.AddRow("10.0.0.5", 40003, "93.184.216.34", 443);
    EXPECT_EQ(fw.AskAbout(*ConnectionOf(open)), 1000u);
    EXPECT_EQ(Connect(61, 2, 40002), GateDecision::Hold);
    ASSERT_EQ(view.prompts.size(), 1u);
    fw.AnswerConsent(view.prompts[0], ConsentAnswer::No, false);
    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].localPort, 51000);
    EXPECT_EQ(verdicts.given, (std::vector<Verdict>{{2, false}}));

    EXPECT_EQ(Connect(60, 3, 40003), GateDecision::Hold);
    ASSERT_EQ(view.prompts.size(), 2u);
    fw.AnswerConsent(view.prompts[1], ConsentAnswer::No, false);
    EXPECT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(verdicts.given.back(), (Verdict{3, false}));
}

}  // namespace
}  // namespace ov
