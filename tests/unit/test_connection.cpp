// The gate's connection, typed, and its texts: the windows and the log lines
// name a connection the gate met as the listing names the same connection
// when the monitor meets it, so that both find one mark and one rule.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <string>

#include "core/Connection.h"
#include "core/Netstat.h"
#include "platform/Flow.h"
#include "service/GateKeeper.h"

namespace ov {
namespace {

std::array<uint8_t, 16> V6(std::initializer_list<uint8_t> head,
                           std::initializer_list<uint8_t> tail) {
    std::array<uint8_t, 16> a{};
    std::copy(head.begin(), head.end(), a.begin());
    std::copy(tail.begin(), tail.end(), a.end() - static_cast<long>(tail.size()));
    return a;
}

TEST(Connection, EndsAreNamedAsTheListingNamesThem) {
    struct Case {
        const char* name;
        uint8_t family;
        std::array<uint8_t, 16> local, remote;
        const char* localText;
        const char* remoteText;
    } cases[] = {
        {"IPv4", AF_INET, {10, 0, 0, 5}, {93, 184, 216, 34}, "10.0.0.5", "93.184.216.34"},
        {"IPv6", AF_INET6, V6({0x20, 0x01, 0x0d, 0xb8}, {0x01}), V6({}, {1}), "2001:db8::1", "::1"},
        {"IPv4-mapped IPv6", AF_INET6, V6({}, {0xff, 0xff, 127, 0, 0, 1}),
         V6({}, {0xff, 0xff, 192, 0, 2, 7}), "127.0.0.1", "192.0.2.7"},
        {"unspecified IPv6", AF_INET6, V6({}, {}), V6({0xfe, 0x80}, {0x53}), "::", "fe80::53"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection conn;
        conn.flow.family = c.family;
        conn.flow.protocol = IPPROTO_TCP;
        conn.flow.localAddress = c.local;
        conn.flow.remoteAddress = c.remote;
        conn.flow.localPort = 40000;
        conn.flow.remotePort = 443;
        const ConnectionEntry e = EntryOf(conn);
        EXPECT_EQ(e.LocalAddress, c.localText);
        EXPECT_EQ(e.RemoteAddress, c.remoteText);
        EXPECT_EQ(e.LocalPort, "40000");
        EXPECT_EQ(e.RemotePort, "443");
        // The listing's column of the same ends, split as the monitor splits it.
        ConnectionEntry listed;
        SplitEndpoint(EndpointText(c.family, c.local, 40000), listed.LocalAddress,
                      listed.LocalPort);
        SplitEndpoint(EndpointText(c.family, c.remote, 443), listed.RemoteAddress,
                      listed.RemotePort);
        EXPECT_EQ(AlreadyKey(e), AlreadyKey(listed));
        EXPECT_EQ(ConnectionIdentity::Of(e), ConnectionIdentity::Of(listed));
    }
}

TEST(Connection, ATransportWithoutPortsIsNamedWhereThePortWouldStand) {
    const struct {
        uint8_t family, protocol;
        const char* remotePort;
    } cases[] = {
        {AF_INET, IPPROTO_TCP, "7"},     {AF_INET, IPPROTO_UDP, "7"},
        {AF_INET, IPPROTO_UDPLITE, "7"}, {AF_INET6, IPPROTO_SCTP, "7"},
        {AF_INET, IPPROTO_ICMP, "ICMP"}, {AF_INET6, IPPROTO_ICMPV6, "ICMPv6"},
        {AF_INET, 47, "IP/47"},          {AF_INET6, 47, "IPv6/47"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remotePort);
        Connection conn;
        conn.flow.family = c.family;
        conn.flow.protocol = c.protocol;
        conn.flow.remotePort = 7;
        EXPECT_EQ(EntryOf(conn).RemotePort, c.remotePort);
    }
    EXPECT_EQ(TransportName(AF_INET6, IPPROTO_ICMPV6), "ICMPv6");
    EXPECT_EQ(TransportName(AF_INET, 47), "IP/47");
}

// Built once from the gate's flow and owner: every holder with its start
// time and program, the socket and its owner; named after any holder.
TEST(Connection, TheGatesFlowCarriesEveryHolder) {
    Flow f;
    f.family = AF_INET;
    f.protocol = IPPROTO_UDP;
    f.inbound = true;
    f.localAddress = {192, 0, 2, 1};
    f.remoteAddress = {198, 51, 100, 2};
    f.localPort = 53;
    f.remotePort = 33000;
    GateOwner o;
    o.cookie = 99;
    o.uid = 1000;
    o.pids = {10, 20};
    o.startTimes = {110, 120};
    o.exePath = "/usr/bin/a";
    o.programs = {"/usr/bin/a", "/usr/bin/b"};
    const Connection c = GateKeeper::ConnectionOf(f, o, 1);
    EXPECT_EQ(c.cookie, 99u);
    EXPECT_EQ(c.uid, 1000u);
    EXPECT_TRUE(c.flow.inbound);
    EXPECT_EQ(c.Program(), "/usr/bin/b");
    EXPECT_EQ(c.holders,
              (std::vector<ConnectionHolder>{{10, 110, "/usr/bin/a"}, {20, 120, "/usr/bin/b"}}));
    const ConnectionEntry decider = EntryOf(c);
    EXPECT_EQ(decider.ExePath, "/usr/bin/b");
    EXPECT_EQ(decider.ProcessId, 20);
    EXPECT_EQ(decider.StartTime, 120u);
    EXPECT_EQ(decider.LocalAddress, "192.0.2.1");
    EXPECT_EQ(decider.LocalPort, "53");
    EXPECT_EQ(decider.RemoteAddress, "198.51.100.2");
    EXPECT_EQ(decider.RemotePort, "33000");
    EXPECT_EQ(EntryOf(c, 0).ProcessId, 10);
    EXPECT_EQ(EntryOf(c, 2).ProcessId, 0) << "no holder past the last";

    // Programs not known for every holder: each is taken for the first's.
    o.programs = {"/usr/bin/a"};
    EXPECT_EQ(GateKeeper::ConnectionOf(f, o, 1).Program(), "/usr/bin/a");
}

}  // namespace
}  // namespace ov
