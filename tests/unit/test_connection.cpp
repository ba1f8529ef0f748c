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
#include "support/ListingText.h"

namespace ov {
namespace {

// Builds a 16-byte address from its first and last bytes, as "::" does in text: V6({0x20, 0x01,
// 0x0d, 0xb8}, {0x01}) is 2001:db8::1. Head and tail may hold at most 16 bytes each, or the copies
// run outside the array; where they overlap, the tail wins.
std::array<uint8_t, 16> V6(std::initializer_list<uint8_t> head,
                           std::initializer_list<uint8_t> tail) {
    // The braces zero the array; the bytes between head and tail are never written afterwards.
    std::array<uint8_t, 16> a{};
    std::copy(head.begin(), head.end(), a.begin());
    // The tail is placed so that its last byte lands in a[15]. Six bytes start at a[10], which
    // puts the ff ff of an IPv4-mapped address at a[10] and a[11], where the format wants it.
    std::copy(tail.begin(), tail.end(), a.end() - static_cast<long>(tail.size()));
    return a;
}

// Names each pair of ends twice, once from the raw bytes by EntryOf and once by splitting the
// listing's text, then compares the keys built from both.
TEST(Connection, EndsAreNamedAsTheListingNamesThem) {
    struct Case {
        const char* name;
        uint8_t family;
        // Both families share the 16-byte array: an IPv4 address fills the first four bytes and
        // the rest stay zero.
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
        // Neither entry is given a program, so the keys can differ only by the ends. The ALREADY
        // key holds the ports, the remote address and the program but no local address, which is
        // why the local text is checked by itself above.
        EXPECT_EQ(AlreadyKey(e), AlreadyKey(listed));
        EXPECT_EQ(ConnectionIdentity::Of(e), ConnectionIdentity::Of(listed));
    }
}

// The protocol decides whether the remote port is a number or a name, and the family decides which
// name: protocol 47 gives "IP/47" over IPv4 and "IPv6/47" over IPv6.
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
        // Set for the portless transports too, to show that the name takes the place of the 7
        // there.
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
    // The pids, start times and programs are matched by position: position 1 is pid 20, started at
    // 120, running /usr/bin/b.
    o.pids = {10, 20};
    o.startTimes = {110, 120};
    o.exePath = "/usr/bin/a";
    o.programs = {"/usr/bin/a", "/usr/bin/b"};
    // The last argument is the position of the holder the connection is named after. With 1 the
    // program is /usr/bin/b, although exePath names /usr/bin/a.
    const Connection c = GateKeeper::ConnectionOf(f, o, 1);
    EXPECT_EQ(c.cookie, 99u);
    EXPECT_EQ(c.uid, 1000u);
    EXPECT_TRUE(c.flow.inbound);
    EXPECT_EQ(c.Program(), "/usr/bin/b");
    EXPECT_EQ(c.holders,
              (std::vector<ConnectionHolder>{{10, 110, "/usr/bin/a"}, {20, 120, "/usr/bin/b"}}));
    // Without a position EntryOf names the holder chosen in ConnectionOf; with one, as below, it
    // names the holder at that position.
    const ConnectionEntry decider = EntryOf(c);
    EXPECT_EQ(decider.ExePath, "/usr/bin/b");
    EXPECT_EQ(decider.ProcessId, 20);
    EXPECT_EQ(decider.StartTime, 120u);
    EXPECT_EQ(decider.LocalAddress, "192.0.2.1");
    EXPECT_EQ(decider.LocalPort, "53");
    EXPECT_EQ(decider.RemoteAddress, "198.51.100.2");
    EXPECT_EQ(decider.RemotePort, "33000");
    EXPECT_EQ(EntryOf(c, 0).ProcessId, 10);
    // Positions 0 and 1 exist, so 2 is the first one past the end; it yields an entry with pid 0.
    EXPECT_EQ(EntryOf(c, 2).ProcessId, 0) << "no holder past the last";

    // Programs not known for every holder: each is taken for the first's.
    o.programs = {"/usr/bin/a"};
    EXPECT_EQ(GateKeeper::ConnectionOf(f, o, 1).Program(), "/usr/bin/a");
}

// A row of the listing, as the monitor reads it, is the same connection as
// the flow the gate met: the same bytes, the same holder, and the same
// ALREADY key, so that one mark and one rule serve both.
TEST(Connection, AListingRowIsTheConnectionTheGateMet) {
    struct Case {
        const char* name;
        const char* localText;  // as the kernel's table holds it
        const char* remoteText;
        uint8_t family;  // of the packet the gate reads
        std::array<uint8_t, 16> local, remote;
    } cases[] = {
        {"IPv4", "10.0.0.5", "93.184.216.34", AF_INET, {10, 0, 0, 5}, {93, 184, 216, 34}},
        {"IPv6", "2001:db8::5", "2001:db8::1", AF_INET6, V6({0x20, 0x01, 0x0d, 0xb8}, {5}),
         V6({0x20, 0x01, 0x0d, 0xb8}, {1})},
        {"IPv4-mapped IPv6 socket",
         "::ffff:10.0.0.5",
         "::ffff:93.184.216.34",
         AF_INET,
         {10, 0, 0, 5},
         {93, 184, 216, 34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ConnectionEntry> rows;
        ParseNetstat(test::ListingOf({{c.localText, 40000, c.remoteText, 443, 77}}), rows, {}, {});
        // Must stop the test on failure, since rows[0] is taken next.
        ASSERT_EQ(rows.size(), 1u);
        ConnectionEntry& row = rows[0];
        // The program and start time are filled in by hand; the holder and the ALREADY key
        // compared below depend on them.
        row.ExePath = "/usr/bin/klient";
        row.StartTime = 700;

        const std::optional<Connection> listed = ConnectionOf(row);
        ASSERT_TRUE(listed);
        Flow f;
        f.family = c.family;
        f.protocol = IPPROTO_TCP;
        f.localAddress = c.local;
        f.remoteAddress = c.remote;
        f.localPort = 40000;
        f.remotePort = 443;
        EXPECT_EQ(listed->flow, f);
        EXPECT_EQ(listed->holders, (std::vector<ConnectionHolder>{{77, 700, "/usr/bin/klient"}}));
        EXPECT_EQ(listed->Program(), "/usr/bin/klient");

        GateOwner o;
        o.pids = {77};
        o.startTimes = {700};
        // The programs list stays empty here, so the single holder takes its program from exePath.
        o.exePath = "/usr/bin/klient";
        const Connection gate = GateKeeper::ConnectionOf(f, o, 0);
        EXPECT_EQ(AlreadyKey(*listed), AlreadyKey(gate));
        EXPECT_EQ(AlreadyKey(*listed), AlreadyKey(row));
        EXPECT_EQ(AlreadyKey(gate),
                  "40000|443|" + AddressText(c.family, c.remote) + "|/usr/bin/klient");
        EXPECT_EQ(EntryOf(*listed), EntryOf(gate));
    }
}

// What a window sends back names the connection EntryOf named, a transport
// without ports included; texts that name no address and port name nothing.
TEST(Connection, TextsNameTheConnectionEntryOfNamed) {
    // The holder is the same in each entry built here, so the cases differ only in the texts of
    // their ends.
    const auto entry = [](const char* local, const char* lport, const char* remote,
                          const char* rport) {
        ConnectionEntry e;
        e.ExePath = "/bin/ping";
        e.ProcessId = 9;
        e.StartTime = 90;
        e.LocalAddress = local;
        e.LocalPort = lport;
        e.RemoteAddress = remote;
        e.RemotePort = rport;
        return e;
    };
    const struct {
        const char* name;
        ConnectionEntry e;
        // When false, the numbers after it are placeholders that the loop never compares.
        bool named;
        // A protocol has to fit in eight bits and a port in sixteen, so "IP/256" and "65536" name
        // nothing instead of wrapping round to 0.
        uint8_t family, protocol;
        uint16_t localPort, remotePort;
    } cases[] = {
        {"TCP over IPv4", entry("10.0.0.5", "40000", "192.0.2.7", "443"), true, AF_INET,
         IPPROTO_TCP, 40000, 443},
        {"bracketed IPv6", entry("[::1]", "1", "[2001:db8::1]", "2"), true, AF_INET6, IPPROTO_TCP,
         1, 2},
        {"an echo", entry("10.0.0.5", "3120", "192.0.2.7", "ICMP"), true, AF_INET, IPPROTO_ICMP,
         3120, 0},
        {"an IPv6 echo", entry("::1", "3120", "::1", "ICMPv6"), true, AF_INET6, IPPROTO_ICMPV6,
         3120, 0},
        {"a raw socket", entry("10.0.0.5", "0", "192.0.2.7", "IP/47"), true, AF_INET, 47, 0, 0},
        {"a raw IPv6 socket", entry("::1", "0", "::2", "IPv6/47"), true, AF_INET6, 47, 0, 0},
        {"zeros before the number", entry("10.0.0.5", "0", "192.0.2.7", "IP/047"), false, 0, 0, 0,
         0},
        {"a transport with ports by number", entry("10.0.0.5", "0", "192.0.2.7", "IP/6"), false, 0,
         0, 0, 0},
        {"another family's name", entry("10.0.0.5", "0", "192.0.2.7", "IPv6/47"), false, 0, 0, 0,
         0},
        {"past the last protocol", entry("10.0.0.5", "0", "192.0.2.7", "IP/256"), false, 0, 0, 0,
         0},
        {"host names", entry("pc", "1025", "mail", "25"), false, 0, 0, 0, 0},
        {"a service name", entry("10.0.0.5", "1025", "192.0.2.7", "smtp"), false, 0, 0, 0, 0},
        {"a port past 65535", entry("10.0.0.5", "65536", "192.0.2.7", "25"), false, 0, 0, 0, 0},
        {"two families", entry("10.0.0.5", "1025", "2001:db8::1", "25"), false, 0, 0, 0, 0},
        {"nothing", ConnectionEntry{}, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Connection> conn = ConnectionOf(c.e);
        ASSERT_EQ(conn.has_value(), c.named);
        // A refused text has no flow to look into, so its case ends here.
        if (!conn) continue;
        EXPECT_EQ(conn->flow.family, c.family);
        EXPECT_EQ(conn->flow.protocol, c.protocol);
        // A portless transport keeps its local number, 3120 for the echo, while its remote port
        // comes back as 0 because a name stood there.
        EXPECT_EQ(conn->flow.localPort, c.localPort);
        EXPECT_EQ(conn->flow.remotePort, c.remotePort);
        EXPECT_EQ(conn->holders, (std::vector<ConnectionHolder>{{9, 90, "/bin/ping"}}));
        // Named again, it is the same connection.
        EXPECT_EQ(ConnectionOf(EntryOf(*conn)), conn);
    }
}

}  // namespace
}  // namespace ov
