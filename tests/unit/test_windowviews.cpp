// What each connected window is sent, per user, without a socket: an
// administrator's window, the window of the user whose program is on the
// network, and another user's window.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "enforce/QuestionBook.h"
#include "platform/fake/FakePlatform.h"
#include "protocol/Messages.h"
#include "service/Firewall.h"
#include "service/WindowViews.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

struct Recorded : WindowViews::Outbox {
    std::map<WindowViews::Id, std::vector<proto::Event>> sent;
    std::set<WindowViews::Id> closing;
    void Send(WindowViews::Id id, const proto::Event& e) override {
        if (!closing.count(id)) sent[id].push_back(e);
    }
    bool Open(WindowViews::Id id) const override { return !closing.count(id); }

    // What `id` was sent of kind T since the last call, in order.
    template <class T>
    std::vector<T> Take(WindowViews::Id id) {
        std::vector<T> out;
        for (proto::Event& e : sent[id])
            if (auto* m = std::get_if<T>(&e)) out.push_back(*m);
        sent[id].clear();
        return out;
    }
};

constexpr WindowViews::Id kAdminWindow = 1, kUserWindow = 2, kOtherWindow = 3;

class WindowViewsTest : public ::testing::Test {
  protected:
    WindowViewsTest() {
        os.processes[10] = {"/usr/bin/a", 5, {10}, false, 1000};
        os.processes[20] = {"/usr/bin/b", 7, {20}, false, 1001};
        fw.StartUp();
        views.Opened(kAdminWindow, ControlPeer{0, true});
        views.Opened(kUserWindow, ControlPeer{1000, false});
        views.Opened(kOtherWindow, ControlPeer{1001, false});
    }
    static ListItem Item(const char* path, int pid) {
        ListItem i;
        i.Path = path;
        i.Conn.ProcessId = pid;
        return i;
    }
    // A question open in the firewall's book, as the question is entered
    // there before a window is asked.
    ConsentRequest Question(uint64_t id, uint32_t uid) {
        ConsentRequest r;
        r.Id = id;
        r.Uid = uid;
        r.Path = "/usr/bin/x";
        OpenQuestion open;
        open.request = r;
        fw.Book().Put(std::move(open));
        return r;
    }

    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    Firewall fw{folder.path(), os, clock};
    Recorded out;
    SecurityLevel level = SecurityLevel::BlockAll;
    WindowViews views{fw, out, WindowViews::Options{nullptr, [this] { return level; }, "sitefw"}};
};

TEST_F(WindowViewsTest, EachWindowIsToldItsOwnStatus) {
    for (auto [id, admin] :
         {std::pair{kAdminWindow, true}, {kUserWindow, false}, {kOtherWindow, false}}) {
        const auto statuses = out.Take<proto::Status>(id);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].admin, admin);
        EXPECT_EQ(statuses[0].level, SecurityLevel::BlockAll);
        EXPECT_EQ(statuses[0].adminGroup, "sitefw") << "the windows name the configured group";
    }
    level = SecurityLevel::AllowAll;
    views.StatusChanged();
    for (auto id : {kAdminWindow, kUserWindow, kOtherWindow}) {
        const auto statuses = out.Take<proto::Status>(id);
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].level, SecurityLevel::AllowAll);
    }
}

TEST_F(WindowViewsTest, AnotherUsersProgramsAreListedOnlyToAdministrators) {
    views.RefreshList({Item("/usr/bin/a", 10), Item("/usr/bin/b", 20), Item("/gone", 99)}, {});
    for (auto id : {kAdminWindow, kUserWindow, kOtherWindow}) {
        EXPECT_TRUE(out.Take<proto::List>(id).empty()) << "nothing to a hidden window";
        views.Carry(id, control::MainWindow{true});
    }
    auto paths = [&](WindowViews::Id id) {
        std::vector<std::string> p;
        const auto lists = out.Take<proto::List>(id);
        EXPECT_EQ(lists.size(), 1u);
        for (const auto& l : lists)
            for (const ListItem& i : l.items) p.push_back(i.Path);
        return p;
    };
    EXPECT_EQ(paths(kAdminWindow), (std::vector<std::string>{"/usr/bin/a", "/usr/bin/b", "/gone"}));
    EXPECT_EQ(paths(kUserWindow), std::vector<std::string>{"/usr/bin/a"});
    EXPECT_EQ(paths(kOtherWindow), std::vector<std::string>{"/usr/bin/b"});
    EXPECT_TRUE(views.MainWindowVisible());
}

// A question goes to a window of the process's own user, else to the first
// administrator's; never to the command-line tool, never through a window it
// was not put to.
TEST_F(WindowViewsTest, AQuestionGoesToTheOwnUserElseAnAdministrator) {
    EXPECT_EQ(views.WhoAnswers(1001), Answerer::Owner);
    EXPECT_EQ(views.WhoAnswers(1002), Answerer::Administrator);
    ASSERT_TRUE(views.ShowConsentPrompt(Question(7, 1001)));
    ASSERT_TRUE(views.ShowConsentPrompt(Question(8, 1002)));
    EXPECT_EQ(out.Take<proto::Question>(kOtherWindow).size(), 1u);
    const auto toAdmin = out.Take<proto::Question>(kAdminWindow);
    ASSERT_EQ(toAdmin.size(), 1u);
    EXPECT_EQ(toAdmin[0].request.Id, 8u);
    EXPECT_TRUE(out.Take<proto::Question>(kUserWindow).empty());
    // The book notes the window each was put to.
    ASSERT_NE(fw.Book().FindId(7), nullptr);
    EXPECT_EQ(fw.Book().FindId(7)->window, std::optional<uint64_t>(kOtherWindow));
    EXPECT_EQ(fw.Book().FindId(8)->window, std::optional<uint64_t>(kAdminWindow));

    // Answered through a window it was not put to: still open where it was.
    views.Carry(kUserWindow, control::Answer{7, ConsentAnswer::Yes, false, false});
    ASSERT_NE(fw.Book().FindId(7), nullptr);
    views.CloseConsentPrompt(7);
    EXPECT_EQ(out.Take<proto::QuestionClosed>(kOtherWindow).size(), 1u);
    EXPECT_TRUE(out.Take<proto::QuestionClosed>(kUserWindow).empty());
    // Taken off its screen: an answer through that window counts for nothing.
    views.Carry(kOtherWindow, control::Answer{7, ConsentAnswer::Yes, false, false});
    EXPECT_NE(fw.Book().FindId(7), nullptr);

    // The administrator's connection says it is the tool: its question goes
    // to no window (there is none for that user), and it is asked nothing more.
    views.Carry(kAdminWindow, control::Tool{});
    EXPECT_EQ(fw.Book().FindId(8), nullptr) << "closed: no window left to put it to";
    EXPECT_EQ(views.WhoAnswers(1002), Answerer::Nobody);
    EXPECT_FALSE(views.ShowConsentPrompt(Question(9, 1002)));
    // A window that is going is asked nothing.
    out.closing.insert(kOtherWindow);
    EXPECT_EQ(views.WhoAnswers(1001), Answerer::Nobody);
    EXPECT_FALSE(views.ShowConsentPrompt(Question(10, 1001)));
}

TEST_F(WindowViewsTest, WarningsAndWhoElseIsConnectedAreForAdministrators) {
    views.ShowServiceAlert("port");
    EXPECT_EQ(out.Take<proto::Warning>(kAdminWindow).size(), 1u);
    EXPECT_TRUE(out.Take<proto::Warning>(kUserWindow).empty());
    EXPECT_TRUE(out.Take<proto::Warning>(kOtherWindow).empty());
    // A warning about a user's own program reaches his windows too, never
    // another user's; with the user unknown, administrators only.
    views.ShowPortWarning("own port", 1000u);
    EXPECT_EQ(out.Take<proto::Warning>(kAdminWindow).size(), 1u);
    EXPECT_EQ(out.Take<proto::Warning>(kUserWindow).size(), 1u);
    EXPECT_TRUE(out.Take<proto::Warning>(kOtherWindow).empty());
    views.ShowPortWarning("whose port", std::nullopt);
    EXPECT_EQ(out.Take<proto::Warning>(kAdminWindow).size(), 1u);
    EXPECT_TRUE(out.Take<proto::Warning>(kUserWindow).empty());
    EXPECT_TRUE(out.Take<proto::Warning>(kOtherWindow).empty());

    views.Carry(kAdminWindow, control::State{});
    views.Carry(kUserWindow, control::State{});
    const auto all = out.Take<proto::ServiceState>(kAdminWindow);
    const auto own = out.Take<proto::ServiceState>(kUserWindow);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(all[0].peers.size(), 3u);
    EXPECT_EQ(all[0].peerCount, 3u);
    ASSERT_EQ(own[0].peers.size(), 1u);
    EXPECT_EQ(own[0].peers[0].uid, 1000u);
    EXPECT_EQ(own[0].peerCount, 3u);
    EXPECT_EQ(own[0].level, SecurityLevel::BlockAll);
}

}  // namespace
}  // namespace ov
