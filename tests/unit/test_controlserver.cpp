// The control server on a socket of a temporary folder, with a fake machine:
// the socket's own work (credentials, frames, limits), what the windows are
// told the service cannot do, the list a window is sent and the answer to a
// rule command.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "protocol/Messages.h"
#include "service/ControlServer.h"
#include "service/ControlSocket.h"
#include "service/Firewall.h"
#include "support/ControlClient.h"
#include "support/ListingText.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using Client = test::ControlClient;

// What the socket tells its handler: connections with their peers, whole
// requests, and connections gone.
struct Recorder : ControlSocket::Handler {
    std::vector<std::pair<ControlSocket::Id, ControlPeer>> opened;
    std::vector<std::pair<ControlSocket::Id, std::string>> received;  // the request's kind
    std::vector<ControlSocket::Id> closed;
    void Opened(ControlSocket::Id id, const ControlPeer& peer) override {
        opened.emplace_back(id, peer);
    }
    void Received(ControlSocket::Id id, const ControlPeer&, const proto::Request& r) override {
        received.emplace_back(id, proto::RequestKind(r));
    }
    void Closed(ControlSocket::Id id) override { closed.push_back(id); }
};

class ControlSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options.socketPath = folder.path() + "/control";
        options.adminGid = static_cast<int64_t>(::getgid());
    }
    void Start() {
        socket = std::make_unique<ControlSocket>(options, handler, fw.Log());
        std::string error;
        ASSERT_TRUE(socket->Listen(&error, true)) << error;
    }
    // Serves until `done` holds; generous for a loaded machine.
    template <class F>
    bool ServeUntil(F done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            socket->ServeNow();
            if (!done()) ::usleep(5000);
        }
        return done();
    }

    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    Firewall fw{folder.path(), os, clock};
    ControlSocket::Options options;
    Recorder handler;
    std::unique_ptr<ControlSocket> socket;
};

TEST_F(ControlSocketTest, EachConnectionIsTakenWithItsPeersCredentials) {
    struct Case {
        const char* name;
        int64_t adminGid;
        bool admin;
    } cases[] = {
        {"a member of the administrators' group", static_cast<int64_t>(::getgid()), true},
        {"no administrators' group", -1, ::getuid() == 0},
        {"another group", static_cast<int64_t>(::getgid()) + 4242, ::getuid() == 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler = Recorder{};
        options.adminGid = c.adminGid;
        Start();
        Client window(options.socketPath);
        ASSERT_TRUE(window.Ok());
        ASSERT_TRUE(ServeUntil([&] { return handler.opened.size() == 1; }));
        EXPECT_EQ(handler.opened[0].second.uid, ::getuid());
        EXPECT_EQ(handler.opened[0].second.admin, c.admin);
        socket.reset();
        EXPECT_EQ(handler.closed.size(), 1u);
    }
}

// A frame longer than a request may be, or a body that is no request, ends
// that connection alone; the others are served as before.
TEST_F(ControlSocketTest, ABadFrameEndsOnlyItsOwnConnection) {
    Start();
    Client good(options.socketPath), oversized(options.socketPath), malformed(options.socketPath);
    ASSERT_TRUE(good.Ok() && oversized.Ok() && malformed.Ok());
    ASSERT_TRUE(ServeUntil([&] { return handler.opened.size() == 3; }));
    const ControlSocket::Id goodId = handler.opened[0].first;

    const uint32_t length = static_cast<uint32_t>(proto::kMaxRequest) + 1;
    oversized.SendBytes(std::string{static_cast<char>(length >> 24),
                                    static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                                    static_cast<char>(length)});
    malformed.SendBytes(std::string("\0\0\0\3abc", 7));
    good.Send(proto::GetState{});
    ASSERT_TRUE(
        ServeUntil([&] { return handler.closed.size() == 2 && !handler.received.empty(); }));
    EXPECT_EQ(handler.closed,
              (std::vector<ControlSocket::Id>{handler.opened[1].first, handler.opened[2].first}));
    ASSERT_EQ(handler.received.size(), 1u);
    EXPECT_EQ(handler.received[0].first, goodId);
    EXPECT_EQ(handler.received[0].second, proto::RequestKind(proto::GetState{}));
    EXPECT_EQ(socket->Connections(), 1u);
    EXPECT_TRUE(oversized.Ended());
    EXPECT_TRUE(malformed.Ended());
    EXPECT_FALSE(good.Ended());
}

// A connection that never stops writing is served a buffer a round: the
// others are served in the same round, and its requests are all taken in time.
TEST_F(ControlSocketTest, ANoisyConnectionIsServedABufferARound) {
    Start();
    Client noisy(options.socketPath), quiet(options.socketPath);
    ASSERT_TRUE(noisy.Ok() && quiet.Ok());
    ASSERT_TRUE(ServeUntil([&] { return handler.opened.size() == 2; }));
    const ControlSocket::Id noisyId = handler.opened[0].first;
    const ControlSocket::Id quietId = handler.opened[1].first;
    const std::string frame = proto::EncodeRequest(proto::GetState{});
    std::string burst;
    while (burst.size() < 64 * 1024) burst += frame;
    const std::size_t frames = burst.size() / frame.size();
    noisy.SendBytes(burst);
    quiet.Send(proto::GetState{});
    socket->ServeNow();
    std::size_t fromNoisy = 0, fromQuiet = 0;
    for (const auto& [id, kind] : handler.received) (id == noisyId ? fromNoisy : fromQuiet)++;
    EXPECT_EQ(fromQuiet, 1u);
    EXPECT_GT(fromNoisy, 0u);
    EXPECT_LE(fromNoisy, 16384 / frame.size() + 1);
    EXPECT_TRUE(socket->Open(quietId));
    ASSERT_TRUE(ServeUntil([&] { return handler.received.size() == frames + 1; }));
}

// A window that reads nothing never holds the service up: past the limit of
// what waits for it, it is let go.
TEST_F(ControlSocketTest, AWindowThatDoesNotReadIsLetGo) {
    options.maxPending = 64 * 1024;
    Start();
    Client stuck(options.socketPath), reading(options.socketPath);
    ASSERT_TRUE(stuck.Ok() && reading.Ok());
    ASSERT_TRUE(ServeUntil([&] { return handler.opened.size() == 2; }));
    const ControlSocket::Id id = handler.opened[0].first;
    const proto::Warning big{std::string(16 * 1024, 'x')};
    for (int i = 0; i < 10000 && socket->Open(id); ++i) socket->Send(id, big);
    EXPECT_FALSE(socket->Open(id));
    EXPECT_TRUE(socket->Open(handler.opened[1].first));
    ASSERT_TRUE(ServeUntil([&] { return handler.closed.size() == 1; }));
    EXPECT_EQ(handler.closed[0], id);
    EXPECT_TRUE(stuck.Ended());
}

TEST(ControlServerStatus, NamesWhatTheMachineLacksAndHowConnectionsAreWatched) {
    const std::string kMode = "Brána firewallu neběží.";
    struct Case {
        const char* name;
        bool canCut;
        std::string mode;
    } cases[] = {
        {"all works", true, ""},
        {"only the mode", true, kMode},
        {"only the machine", false, ""},
        {"both", false, kMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        test::FixedClock clock;
        FakePlatform os;
        os.caps.canCut = c.canCut;
        Firewall fw(folder.path(), os, clock);
        fw.StartUp();
        const std::string machine = fw.CapabilityNotice();
        ASSERT_EQ(machine.empty(), c.canCut);
        ControlServer::Options options;
        options.socketPath = folder.path() + "/control";
        ControlServer server(fw, options);
        std::string error;
        ASSERT_TRUE(server.Listen(&error)) << error;
        server.SetModeNotice(c.mode);

        Client window(options.socketPath);
        ASSERT_TRUE(window.Ok());
        server.ServeNow();  // takes the connection, which gets the status
        const std::string expected =
            machine.empty() ? c.mode : (c.mode.empty() ? machine : machine + " " + c.mode);
        const auto statuses = window.Statuses();
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].notice, expected);

        // A notice set later reaches the windows already there; the same
        // notice again sends nothing.
        server.SetModeNotice("");
        server.SetModeNotice("");
        const auto later = window.Statuses();
        ASSERT_EQ(later.size(), c.mode.empty() ? 0u : 1u);
        if (!later.empty()) {
            EXPECT_EQ(later[0].notice, machine);
        }
        server.Shutdown();
    }
}

// Two programs hold connections the service listed while no main window was
// shown. A window shown then must list both at once, whatever the cycles did
// meanwhile: from the last list while it is still what is open, else from a
// cycle run for it.
class ControlServerList : public ::testing::Test {
  protected:
    void SetUp() override {
        fw.StartUp();
        options.socketPath = folder.path() + "/control";
        // The window's own programs: a window sees only those unless it administers.
        for (int pid : {10, 11}) {
            os.processes[pid].exe = "/usr/bin/prog" + std::to_string(pid);
            os.processes[pid].uid = ::getuid();
        }
        os.AddRow("127.0.0.1", 40000, "127.0.0.1", 5000);
        os.AddRow("127.0.0.1", 5000, "127.0.0.1", 40000);
        os.captureResult.output = test::ListingOf({{"127.0.0.1", 40000, "127.0.0.1", 5000, 10},
                                                   {"127.0.0.1", 5000, "127.0.0.1", 40000, 11}});
    }
    void Start() {
        server = std::make_unique<ControlServer>(fw, options);
        std::string error;
        ASSERT_TRUE(server->Listen(&error)) << error;
        fw.AttachView(server.get(), server.get());
    }
    void TearDown() override {
        fw.AttachView(nullptr, nullptr);
        if (server) server->Shutdown();
    }
    // The window says whether it is shown; what it is sent is read after.
    void Shown(Client& window, bool visible) {
        window.Send(proto::MainWindowShown{visible});
        server->ServeNow();
    }
    static std::vector<std::string> Paths(const proto::List& l) {
        std::vector<std::string> paths;
        for (const ListItem& i : l.items) paths.push_back(i.Path);
        return paths;
    }

    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    Firewall fw{folder.path(), os, clock};
    ControlServer::Options options;
    std::unique_ptr<ControlServer> server;
    const std::vector<std::string> both{"/usr/bin/prog10", "/usr/bin/prog11"};
};

TEST_F(ControlServerList, AWindowShownListsWhatIsOpenNow) {
    Start();
    fw.RunMonitorCycle(true);  // the service's first cycle, before any window
    Client window(options.socketPath);
    ASSERT_TRUE(window.Ok());
    server->ServeNow();
    EXPECT_TRUE(window.Received<proto::List>().empty()) << "nothing is sent to a hidden window";

    const std::size_t before = os.captures.size();
    Shown(window, true);
    EXPECT_EQ(os.captures.size(), before + 1) << "the list was older than the window";
    auto lists = window.Received<proto::List>();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(Paths(lists[0]), both);

    // Hidden and shown again with no cycle between: the last list is still
    // what is open, and is sent without a cycle.
    Shown(window, false);
    Shown(window, true);
    EXPECT_EQ(os.captures.size(), before + 1);
    lists = window.Received<proto::List>();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(Paths(lists[0]), both);

    // A cycle while it is hidden makes no list, so the next showing runs one.
    Shown(window, false);
    fw.RunMonitorCycle(true);
    EXPECT_TRUE(window.Received<proto::List>().empty());
    Shown(window, true);
    EXPECT_EQ(os.captures.size(), before + 3);
    lists = window.Received<proto::List>();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(Paths(lists[0]), both);

    // A second "shown" while shown asks for nothing more.
    Shown(window, true);
    EXPECT_EQ(os.captures.size(), before + 3);
    EXPECT_TRUE(window.Received<proto::List>().empty());
}

TEST_F(ControlServerList, TheLoopDecidesWhenTheCycleForAWindowRuns) {
    int wanted = 0;
    options.onListWanted = [&wanted] { ++wanted; };
    Start();
    fw.RunMonitorCycle(true);
    Client first(options.socketPath), second(options.socketPath);
    ASSERT_TRUE(first.Ok() && second.Ok());
    server->ServeNow();

    const std::size_t before = os.captures.size();
    Shown(first, true);
    EXPECT_EQ(wanted, 1);
    EXPECT_EQ(os.captures.size(), before) << "the loop runs the cycle, not the server";
    EXPECT_TRUE(first.Received<proto::List>().empty());

    // The cycle the loop runs sends the list to the window shown.
    fw.RunMonitorCycle(true);
    auto lists = first.Received<proto::List>();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(Paths(lists[0]), both);

    // Another window shown while the first one is keeps the list current.
    Shown(second, true);
    EXPECT_EQ(wanted, 1);
    lists = second.Received<proto::List>();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(Paths(lists[0]), both);
}

// An administrator's window connected to a server on a fake machine.
class ControlServerRules : public ::testing::Test {
  protected:
    ControlServerRules() {
        options.socketPath = folder.path() + "/control";
        options.adminGid = static_cast<int64_t>(::getgid());  // this test's user administers
    }
    // Starts the server and connects the window; what it is sent at first is read.
    void Connect() {
        fw.StartUp();
        server = std::make_unique<ControlServer>(fw, options);
        std::string error;
        ASSERT_TRUE(server->Listen(&error)) << error;
        window = std::make_unique<Client>(options.socketPath);
        ASSERT_TRUE(window->Ok());
        server->ServeNow();
        window->Events();
    }
    void TearDown() override {
        if (server) server->Shutdown();
    }

    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    Firewall fw{folder.path(), os, clock};
    ControlServer::Options options;
    std::unique_ptr<ControlServer> server;
    std::unique_ptr<Client> window;
};

// A rule-menu command is answered: the change made, or why not. The window
// shows nothing before.
TEST_F(ControlServerRules, ARuleCommandIsConfirmedOrRefused) {
    os.processes[10] = {"/usr/bin/a", 5, {}, false};
    ASSERT_NO_FATAL_FAILURE(Connect());

    const ConnectionIdentity running{"127.0.0.1", "40000", "127.0.0.1", "80", 10, 5};
    const ConnectionIdentity gone{"127.0.0.1", "40001", "127.0.0.1", "80", 11, 6};
    window->Send(proto::RuleCommand{"/usr/bin/a", "1", running});
    window->Send(proto::RuleCommand{"/usr/bin/b", "1", gone});
    std::vector<proto::Event> events;
    for (int i = 0; i < 500 && events.size() < 2; ++i) {
        server->ServeNow();
        for (auto& e : window->Events()) events.push_back(std::move(e));
        if (events.size() < 2) ::usleep(10000);
    }
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<proto::RuleDone>(events[0]));
    EXPECT_EQ(std::get<proto::RuleDone>(events[0]).path, "/usr/bin/a");
    EXPECT_EQ(std::get<proto::RuleDone>(events[0]).code, "1");
    EXPECT_TRUE(std::get<proto::RuleDone>(events[0]).conn == running);
    ASSERT_TRUE(std::holds_alternative<proto::Refused>(events[1]));
    EXPECT_EQ(fw.Rules().Rule("/usr/bin/a"), "1");
    for (const auto& [path, code] : fw.Rules().Rules()) EXPECT_NE(path, "/usr/bin/b");
}

TEST_F(ControlServerRules, TheLevelIsSetOnTheFirewallAndTold) {
    std::vector<SecurityLevel> changes;
    options.onChange = [&changes](SecurityLevel level) { changes.push_back(level); };
    ASSERT_NO_FATAL_FAILURE(Connect());

    window->Send(proto::SetLevel{SecurityLevel::BlockAll});
    std::vector<proto::Status> statuses;
    for (int i = 0; i < 500 && statuses.empty(); ++i) {
        server->ServeNow();
        statuses = window->Statuses();
        if (statuses.empty()) ::usleep(10000);
    }
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].level, SecurityLevel::BlockAll);
    EXPECT_EQ(fw.Level(), SecurityLevel::BlockAll);
    EXPECT_EQ(server->Level(), SecurityLevel::BlockAll);
    EXPECT_EQ(changes, std::vector<SecurityLevel>{SecurityLevel::BlockAll});
}

}  // namespace
}  // namespace ov
