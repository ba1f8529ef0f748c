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
            if (e && std::holds_alternative<proto::Status>(*e))
                out.push_back(std::get<proto::Status>(*e));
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

}  // namespace
}  // namespace ov
