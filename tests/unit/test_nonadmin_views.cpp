// What the control server shows the windows of users who do not administer
// the firewall: the rules they could find themselves (read only, every change
// refused) and the port warnings about their own programs, never another
// user's. The windows connect as other users (the test runs as root).
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "protocol/Messages.h"
#include "service/ControlServer.h"
#include "service/Firewall.h"
#include "service/ReachableBy.h"
#include "support/ControlClient.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

constexpr uint32_t kAlice = 4602;  // a desktop user who does not administer
constexpr uint32_t kCarol = 4603;  // another one
constexpr uint32_t kTeam = 4700;   // a group Alice is in

// Folders of a machine: Alice's home, Bob's private one, a team folder, a
// folder one may search but not list, a link and a folder with an access list.
std::optional<FolderMeta> Machine(const std::string& path) {
    static const std::map<std::string, FolderMeta> folders = {
        {"/", {0755, 0, 0, true}},
        {"/usr", {0755, 0, 0, true}},
        {"/usr/bin", {0755, 0, 0, true}},
        {"/home", {0755, 0, 0, true}},
        {"/home/alice", {0700, kAlice, kAlice, true}},
        {"/home/alice/bin", {0755, kAlice, kAlice, true}},
        {"/home/alice/closed", {0077, kAlice, kAlice, true}},
        {"/home/bob", {0700, 2000, 2000, true}},
        {"/home/bob/bin", {0755, 2000, 2000, true}},
        {"/srv", {0755, 0, 0, true}},
        {"/srv/team", {0750, 0, kTeam, true}},
        {"/srv/drop", {0711, 0, 0, true}},
        {"/opt", {0755, 0, 0, true}},
        {"/opt/link", {0777, 0, 0, false, true}},
        {"/opt/acl", {0755, 0, 0, true, false, true}},
        {"/opt/file", {0755, 0, 0, false}},
    };
    auto it = folders.find(path);
    if (it == folders.end()) return std::nullopt;
    return it->second;
}

TEST(ReachableBy, AUserSeesOnlyProgramsHeCouldListHimself) {
    struct Case {
        const char* path;
        bool listed;
    } cases[] = {
        {"/usr/bin/curl", true},
        {"/home/alice/bin/tool", true},
        {"/srv/team/build", true},        // by her group
        {"/home/bob/bin/tool", false},    // another user's private folder
        {"/home/alice/closed/x", false},  // her own folder, closed to its owner
        {"/srv/drop/secret", false},      // searchable, not listable: names stay hidden
        {"/opt/link/x", false},           // a link is never followed
        {"/opt/acl/x", false},            // an access list: in doubt, hidden
        {"/opt/file/x", false},           // not a folder
        {"/nowhere/x", false},
        {"usr/bin/curl", false},
        {"/usr/../home/bob/bin/tool", false},
        {"/usr/./bin/curl", false},
        {"/usr//bin/curl", false},
        {"/usr/bin/", false},
        {"", false},
        {"/", false},
    };
    ReachableBy alice(kAlice, {kAlice, kTeam}, Machine);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(alice.Listed(c.path), c.listed);
    }
    // Without the group the team folder is closed.
    ReachableBy carol(kCarol, {kCarol}, Machine);
    EXPECT_FALSE(carol.Listed("/srv/team/build"));
    EXPECT_TRUE(carol.Listed("/usr/bin/curl"));
}

// A window's connection made by a process of `uid` and handed back: its peer
// stays that user.
// One byte with room for one descriptor beside it.
struct Carrier {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr m{};
    Carrier() {
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
    }
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;
};

struct Window : test::ControlClient {
    Window(const std::string& path, uint32_t uid) : test::ControlClient(ConnectAs(path, uid)) {}

    static int ConnectAs(const std::string& path, uint32_t uid) {
        int fd = -1;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fd;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                _exit(3);
            const int conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
            Carrier one;
            cmsghdr* c = CMSG_FIRSTHDR(&one.m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &conn, sizeof conn);
            _exit(::sendmsg(pair[1], &one.m, 0) == 1 ? 0 : 5);
        }
        ::close(pair[1]);
        Carrier one;
        if (::recvmsg(pair[0], &one.m, MSG_CMSG_CLOEXEC) == 1) {
            if (cmsghdr* c = CMSG_FIRSTHDR(&one.m); c != nullptr && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        }
        ::close(pair[0]);
        ::waitpid(pid, nullptr, 0);
        return fd;
    }
};

class PlainUsersWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "connecting as other users needs root";
        // Other users reach the socket in the test's folder.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        options.socketPath = folder.path() + "/control";
        options.folderStat = Machine;
    }
    void Start() {
        fw.StartUp();
        server = std::make_unique<ControlServer>(fw, options);
        std::string error;
        ASSERT_TRUE(server->Listen(&error)) << error;
        fw.AttachView(server.get(), server.get());
    }
    void TearDown() override {
        fw.AttachView(nullptr, nullptr);
        if (server) server->Shutdown();
    }
    // Serves until `window` was sent something, and returns it all.
    std::vector<proto::Event> Served(Window& window) {
        std::vector<proto::Event> all;
        for (int i = 0; i < 500; ++i) {
            server->ServeNow();
            for (auto& e : window.Events()) all.push_back(std::move(e));
            if (!all.empty()) break;
            ::usleep(10000);
        }
        return all;
    }
    static std::vector<std::string> Paths(const proto::Rules& r) {
        std::vector<std::string> out;
        for (const auto& row : r.rows) out.push_back(row.path);
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    Firewall fw{folder.path(), os, clock};
    ControlServer::Options options;
    std::unique_ptr<ControlServer> server;
};

TEST_F(PlainUsersWindows, SeeTheRulesTheyCouldFindAndChangeNone) {
    Start();
    test::WriteEntry(fw.RulesIni(), "RULES", "/usr/bin/curl", "1");
    test::WriteEntry(fw.RulesIni(), "RULES", "/home/bob/bin/tool", "2");
    os.processes[10] = {"/usr/bin/curl", 5, {}, false};
    os.processes[10].uid = kAlice;

    Window alice(options.socketPath, kAlice);
    Window admin(options.socketPath, 0);
    ASSERT_TRUE(alice.Ok() && admin.Ok());
    auto events = Served(alice);
    auto statuses = Window::Of<proto::Status>(events);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(statuses[0].admin);
    Served(admin);

    // The view: only the rule of a program in a folder she may list, and no refusal.
    alice.Send(proto::GetRules{});
    events = Served(alice);
    auto rules = Window::Of<proto::Rules>(events);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(Paths(rules[0]), std::vector<std::string>{"/usr/bin/curl"});
    EXPECT_EQ(rules[0].rows[0].code, "1");
    EXPECT_TRUE(Window::Of<proto::Refused>(events).empty());
    // An administrator sees them all.
    admin.Send(proto::GetRules{});
    rules = Window::Of<proto::Rules>(Served(admin));
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(Paths(rules[0]), (std::vector<std::string>{"/home/bob/bin/tool", "/usr/bin/curl"}));

    // Every change from her is refused, and the rules stay as they were.
    const ConnectionIdentity running{"127.0.0.1", "40000", "127.0.0.1", "80", 10, 5};
    const proto::Request changes[] = {
        proto::SetRule{"/usr/bin/curl", "2"},
        proto::SetRule{"/usr/bin/curl", ""},
        proto::SetRule{"/home/alice/bin/new", "2"},
        proto::RuleCommand{"/usr/bin/curl", "2", running},
        proto::SetLevel{SecurityLevel::AllowAll},
        proto::ClearLog{true},
    };
    for (const proto::Request& change : changes) {
        SCOPED_TRACE(proto::RequestKind(change));
        alice.Send(change);
        events = Served(alice);
        const auto refused = Window::Of<proto::Refused>(events);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].request, proto::RequestKind(change));
        EXPECT_TRUE(Window::Of<proto::RuleDone>(events).empty());
    }
    const auto stored = fw.Rules().Rules();
    EXPECT_EQ(stored.size(), 2u);
    EXPECT_EQ(fw.Rules().Rule("/usr/bin/curl"), "1");
    EXPECT_EQ(fw.Rules().Rule("/home/bob/bin/tool"), "2");
    EXPECT_EQ(server->Level(), SecurityLevel::Normal);
}

// Carol's server takes a connection on a port listed in Guard.dat: the
// warning reaches her window and the administrator's, never Alice's.
TEST_F(PlainUsersWindows, APortWarningReachesItsProgramsUserAndTheAdministrators) {
    test::WriteFile(folder.path() + "/Guard.dat",
                    "[HACKERS]\r\n12345=používán trojským koněm NetBus\r\n");
    Start();
    test::WriteEntry(fw.RulesIni(), "RULES", "/usr/bin/server", "2");
    os.processes[11] = {"/usr/bin/server", 6, {}, false};
    os.processes[11].uid = kCarol;
    os.AddRow("0.0.0.0", 12345, "0.0.0.0", 0, TcpRow::kListen);
    os.AddRow("10.0.0.5", 12345, "10.1.0.1", 40000);
    os.captureResult.output = "  TCP  10.0.0.5:12345  10.1.0.1:40000  ESTABLISHED  11\r\n";

    Window alice(options.socketPath, kAlice);
    Window carol(options.socketPath, kCarol);
    Window admin(options.socketPath, 0);
    ASSERT_TRUE(alice.Ok() && carol.Ok() && admin.Ok());
    for (Window* w : {&alice, &carol, &admin}) Served(*w);

    fw.RunMonitorCycle(true);
    ASSERT_EQ(os.destroyed.size(), 1u) << "the connection is cut";
    for (auto [who, window, told] :
         {std::tuple{"carol", &carol, true}, std::tuple{"administrator", &admin, true},
          std::tuple{"alice", &alice, false}}) {
        SCOPED_TRACE(who);
        const auto warnings = Window::Of<proto::Warning>(window->Events());
        ASSERT_EQ(warnings.size(), told ? 1u : 0u);
        if (told) {
            EXPECT_EQ(warnings[0].text.rfind("Port 12345 ", 0), 0u) << warnings[0].text;
        }
    }
}

}  // namespace
}  // namespace ov
