// The kernel's notices of TCP sockets gone, on real sockets in the sandbox
// (the notices come for every socket of the network namespace).
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/SocketEvents.h"
#include "system/SystemSupport.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using Drained = SocketEvents::Drained;
using test::LocalPort;
using test::Loopback;
using test::WaitUntil;

int Listener(int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage a = Loopback(family, 0, len);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// An established loopback connection of `family` opened and closed at both ends.
bool ConnectAndClose(int family) {
    const int l = Listener(family);
    if (l < 0) return false;
    const int c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage a = Loopback(family, LocalPort(l), len);
    const bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0;
    const int s = ok ? accept4(l, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    close(c);
    if (s >= 0) close(s);
    close(l);
    return ok && s >= 0;
}

// Reads until a notice came (true) or `limit` passed.
bool NoticeWithin(SocketEvents& events, std::chrono::milliseconds limit = 5s) {
    return WaitUntil([&] { return events.Drain() == Drained::Changed; }, limit);
}

// Whatever earlier cases left in the kernel's queue of notices is read away.
void Settle(SocketEvents& events) {
    std::this_thread::sleep_for(200ms);
    while (events.Drain() == Drained::Changed) std::this_thread::sleep_for(50ms);
}

class SocketEventsSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string refusal = test::SandboxRefusal(); !refusal.empty()) FAIL() << refusal;
        std::string error;
        ASSERT_TRUE(events.Open(&error)) << error;
        Settle(events);
    }
    SocketEvents events;
};

// A notice comes for every TCP socket that goes, IPv4 and IPv6, connected
// or listening; UDP sockets are not watched, and nothing is not a change.
TEST_F(SocketEventsSystem, TellsOfTcpSocketsGoneAndOfNothingElse) {
    struct Case {
        const char* name;
        std::function<bool()> act;
        bool notice;
    } cases[] = {
        {"nothing happens", [] { return true; }, false},
        {"a udp socket closes",
         [] {
             const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             socklen_t len = 0;
             sockaddr_storage a = Loopback(AF_INET, 0, len);
             const bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), len) == 0;
             close(u);
             return ok;
         },
         false},
        {"an ipv4 connection closes", [] { return ConnectAndClose(AF_INET); }, true},
        {"an ipv6 connection closes", [] { return ConnectAndClose(AF_INET6); }, true},
        {"a listener closes",
         [] {
             const int l = Listener(AF_INET6);
             if (l >= 0) close(l);
             return l >= 0;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settle(events);
        ASSERT_TRUE(c.act());
        if (c.notice) {
            EXPECT_TRUE(NoticeWithin(events));
        } else {
            EXPECT_FALSE(NoticeWithin(events, 300ms));
        }
        EXPECT_EQ(events.Drain(), Drained::Nothing) << "read whole";
    }
}

// A message of a process, even one that looks like the kernel's, is no
// notice; the kernel's still come after it.
TEST_F(SocketEventsSystem, IgnoresMessagesOfProcesses) {
    sockaddr_nl own{};
    socklen_t ownLen = sizeof own;
    ASSERT_EQ(getsockname(events.fd(), reinterpret_cast<sockaddr*>(&own), &ownLen), 0);
    const int forger = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    ASSERT_GE(forger, 0);
    struct {
        nlmsghdr h;
        inet_diag_msg m;
    } forged{};
    forged.h.nlmsg_len = sizeof forged;
    forged.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    forged.m.idiag_family = AF_INET;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = own.nl_pid;
    for (int i = 0; i < 3; ++i)
        (void)sendto(forger, &forged, sizeof forged, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
    EXPECT_FALSE(NoticeWithin(events, 300ms));
    close(forger);
    ASSERT_TRUE(ConnectAndClose(AF_INET));
    EXPECT_TRUE(NoticeWithin(events));
}

// Notices lost to a full buffer count as a change, and the notices go on.
TEST_F(SocketEventsSystem, LostNoticesCountAsAChangeAndTheSocketGoesOn) {
    SocketEvents small;
    std::string error;
    ASSERT_TRUE(small.Open(&error, 1)) << error;  // the kernel's least buffer
    std::vector<int> sockets;
    for (int i = 0; i < 200; ++i) sockets.push_back(Listener(AF_INET));
    for (int fd : sockets) {
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::this_thread::sleep_for(300ms);  // every notice sent before reading
    EXPECT_EQ(small.Drain(), Drained::Changed);
    Settle(small);
    EXPECT_EQ(small.Drain(), Drained::Nothing);
    ASSERT_TRUE(ConnectAndClose(AF_INET));
    EXPECT_TRUE(NoticeWithin(small));
}

TEST(SocketEvents, NeverOpenedIsAFailure) {
    SocketEvents none;
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(none.Drain(), Drained::Failed);
}

}  // namespace
}  // namespace ov
