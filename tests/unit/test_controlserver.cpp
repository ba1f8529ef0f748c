// The control server's status message on a socket of a temporary folder,
// with a fake machine: what the windows are told the service cannot do.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "protocol/Messages.h"
#include "service/ControlServer.h"
#include "service/Firewall.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

// A window's end of the control socket.
class Client {
  public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool Ok() const { return fd_ >= 0; }

    // Every status message already sent, in order (the server sends at once).
    std::vector<proto::Status> Statuses() {
        std::vector<proto::Status> out;
        for (const proto::Event& e : Events())
            if (std::holds_alternative<proto::Status>(e)) out.push_back(std::get<proto::Status>(e));
        return out;
    }

    void Send(const proto::Request& r) {
        const std::string frame = proto::EncodeRequest(r);
        ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
    }

    // Every message already sent, in order.
    std::vector<proto::Event> Events() {
        std::vector<proto::Event> out;
        char buf[65536];
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            reader_.Feed(buf, static_cast<std::size_t>(n));
        }
        while (auto body = reader_.Next()) {
            auto e =
                proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()), body->size());
            if (e) out.push_back(std::move(*e));
        }
        return out;
    }

  private:
    int fd_ = -1;
    proto::FrameReader reader_{proto::kMaxEvent};
};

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

// A rule-menu command is answered: the change made, or why not. The window
// shows nothing before.
TEST(ControlServerRules, ARuleCommandIsConfirmedOrRefused) {
    test::TempFolder folder;
    test::FixedClock clock;
    FakePlatform os;
    os.processes[10] = {"/usr/bin/a", 5, {}, false};
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    ControlServer::Options options;
    options.socketPath = folder.path() + "/control";
    options.adminGid = static_cast<int64_t>(::getgid());  // this test's user administers
    ControlServer server(fw, options);
    std::string error;
    ASSERT_TRUE(server.Listen(&error)) << error;
    Client window(options.socketPath);
    ASSERT_TRUE(window.Ok());
    server.ServeNow();
    window.Events();

    const ConnectionIdentity running{"127.0.0.1", "40000", "127.0.0.1", "80", 10, 5};
    const ConnectionIdentity gone{"127.0.0.1", "40001", "127.0.0.1", "80", 11, 6};
    window.Send(proto::RuleCommand{"/usr/bin/a", "1", running});
    window.Send(proto::RuleCommand{"/usr/bin/b", "1", gone});
    std::vector<proto::Event> events;
    for (int i = 0; i < 500 && events.size() < 2; ++i) {
        server.ServeNow();
        for (auto& e : window.Events()) events.push_back(std::move(e));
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
    server.Shutdown();
}

}  // namespace
}  // namespace ov
