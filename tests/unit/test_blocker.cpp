// Cutting a connection: the socket is found by its endpoints in the kernel
// table, and the traffic line tells what really happened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>

#include "enforce/Blocker.h"
#include "platform/fake/FakePlatform.h"
#include "store/Log.h"
#include "support/FakeView.h"

namespace ov {
namespace {

ConnectionEntry Conn(std::string local, std::string lport, std::string remote, std::string rport,
                     std::string path = "/usr/bin/klient") {
    ConnectionEntry e;
    e.ExePath = std::move(path);
    e.ProcessId = 42;
    e.LocalAddress = std::move(local);
    e.LocalPort = std::move(lport);
    e.RemoteAddress = std::move(remote);
    e.RemotePort = std::move(rport);
    e.StartTime = 7;
    return e;
}

class BlockerTest : public test::LoggingTest {
  protected:
    Blocker blocker{os, logs};
};

TEST(AddressParsing, ListingTextsBecomeKernelBytes) {
    auto v4 = ParseAddress("10.1.2.3");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->family, AF_INET);
    EXPECT_EQ(v4->bytes[0], 10);
    EXPECT_EQ(v4->bytes[3], 3);

    auto mapped = ParseAddress("::ffff:10.1.2.3");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->family, AF_INET);  // the same connection as the plain IPv4 text
    EXPECT_EQ(mapped->bytes, v4->bytes);

    auto v6 = ParseAddress("[::1]");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->family, AF_INET6);
    EXPECT_EQ(v6->bytes[15], 1);

    for (const char* bad : {"", "localhost", "1.2.3", "::ffff:1.2.3.4.5", "[::1", "*"}) {
        EXPECT_FALSE(ParseAddress(bad)) << bad;
    }
    EXPECT_EQ(ParsePort("0"), 0);
    EXPECT_EQ(ParsePort("65535"), 65535);
    for (const char* bad : {"", "65536", "http", "-1", "80 ", "123456"}) {
        EXPECT_FALSE(ParsePort(bad)) << bad;
    }
}

struct MatchCase {
    const char* name;
    ConnectionEntry entry;
    std::vector<std::size_t> expectCut;  // indices of rows set up below
};

// Rows of the table, in the kernel's own order:
//  0 LISTEN        0.0.0.0:8080
//  1 LISTEN        127.0.0.1:51000 <- 127.0.0.1:8080 (same ports as row 2, but listening)
//  2 ESTABLISHED   127.0.0.1:51000 -> 127.0.0.1:8080 (the client side)
//  3 ESTABLISHED   127.0.0.1:8080  -> 127.0.0.1:51000 (the server side of the same pair)
//  4 ESTABLISHED   2001:db8::5:40000 -> 2001:db8::1:443
//  5 ESTABLISHED   ::ffff:10.0.0.5:40001 -> ::ffff:93.184.216.34:80 (IPv6 socket, IPv4 peer)
//  6 ESTABLISHED   10.0.0.5:40002 -> 93.184.216.34:80
TEST_F(BlockerTest, CutsExactlyTheRowWithTheEntrysEndpoints) {
    const std::vector<MatchCase> cases = {
        {"ipv4 client side", Conn("127.0.0.1", "51000", "127.0.0.1", "8080"), {2}},
        {"ipv4 server side", Conn("127.0.0.1", "8080", "127.0.0.1", "51000"), {3}},
        {"ipv6", Conn("2001:db8::5", "40000", "2001:db8::1", "443"), {4}},
        {"ipv6 other spelling", Conn("2001:0db8:0:0::5", "40000", "[2001:db8::1]", "443"), {4}},
        {"ipv4-mapped row, plain listing text",
         Conn("10.0.0.5", "40001", "93.184.216.34", "80"),
         {5}},
        {"mapped listing text, plain row",
         Conn("::ffff:10.0.0.5", "40002", "93.184.216.34", "80"),
         {6}},
        {"other remote port", Conn("127.0.0.1", "51000", "127.0.0.1", "8081"), {}},
        {"other local address", Conn("10.0.0.5", "51000", "127.0.0.1", "8080"), {}},
        {"listening socket only", Conn("0.0.0.0", "8080", "0.0.0.0", "0"), {}},
        {"ipv6 address never equals ipv4", Conn("::1", "51000", "::1", "8080"), {}},
        {"service name", Conn("127.0.0.1", "51000", "127.0.0.1", "http-alt"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os.tcpRows.clear();
        os.destroyed.clear();
        os.AddRow("0.0.0.0", 8080, "0.0.0.0", 0, TcpRow::kListen);
        os.AddRow("127.0.0.1", 51000, "127.0.0.1", 8080, TcpRow::kListen);
        os.AddRow("127.0.0.1", 51000, "127.0.0.1", 8080);
        os.AddRow("127.0.0.1", 8080, "127.0.0.1", 51000);
        os.AddRow("2001:db8::5", 40000, "2001:db8::1", 443);
        os.AddRow("::ffff:10.0.0.5", 40001, "::ffff:93.184.216.34", 80);
        os.AddRow("10.0.0.5", 40002, "93.184.216.34", 80);
        const std::vector<TcpRow> before = os.tcpRows;

        const CutResult r = blocker.BlockConnection(c.entry);

        ASSERT_EQ(os.destroyed.size(), c.expectCut.size());
        for (std::size_t i = 0; i < c.expectCut.size(); ++i) {
            EXPECT_EQ(os.destroyed[i].cookie, before[c.expectCut[i]].cookie);
        }
        EXPECT_EQ(r, c.expectCut.empty() ? CutResult::Gone : CutResult::Cut);

        // The same connection named by its bytes cuts the same rows.
        const std::optional<Connection> conn = ConnectionOf(c.entry);
        if (!conn) continue;
        os.tcpRows = before;
        os.destroyed.clear();
        EXPECT_EQ(blocker.BlockConnection(*conn), r);
        ASSERT_EQ(os.destroyed.size(), c.expectCut.size());
        for (std::size_t i = 0; i < c.expectCut.size(); ++i) {
            EXPECT_EQ(os.destroyed[i].cookie, before[c.expectCut[i]].cookie);
        }
    }
}

// A connection named by its bytes: an IPv4 flow the gate met cuts the IPv6
// socket that holds it mapped; one of another transport is not in the TCP
// table, and nothing is read for it. Each is logged as EntryOf names it.
TEST_F(BlockerTest, AConnectionIsCutByItsBytes) {
    os.AddRow("::ffff:10.0.0.5", 40001, "::ffff:93.184.216.34", 80);
    Connection c;
    c.flow.family = AF_INET;
    c.flow.protocol = IPPROTO_TCP;
    c.flow.localAddress = {10, 0, 0, 5};
    c.flow.remoteAddress = {93, 184, 216, 34};
    c.flow.localPort = 40001;
    c.flow.remotePort = 80;
    c.holders = {{42, 7, "/usr/bin/klient"}};
    EXPECT_EQ(blocker.BlockConnection(c), CutResult::Cut);
    EXPECT_EQ(os.destroyed.size(), 1u);
    os.tcpReads = 0;
    c.flow.protocol = IPPROTO_ICMP;
    EXPECT_EQ(blocker.BlockConnection(c), CutResult::Gone);
    EXPECT_EQ(os.tcpReads, 0);
    EXPECT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(Traffic(), (std::vector<std::string>{
                             "Blocked - /usr/bin/klient Přenos byl zablokován. Vzdálený počítač "
                             "byl 93.184.216.34 na portu 80.",
                             "Blocked - /usr/bin/klient Přenos byl zablokován. Vzdálený počítač "
                             "byl 93.184.216.34 na portu ICMP."}));
}

// One read of the table serves the cuts that follow while their sockets are
// in it; a connection it does not hold, or whose socket the kernel no
// longer has under the same identity, is looked for in a fresh read.
TEST_F(BlockerTest, TheLastReadServesUntilItNoLongerMatches) {
    const auto e = Conn("127.0.0.1", "51000", "127.0.0.1", "8080");
    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Gone);  // not there yet
    EXPECT_EQ(os.tcpReads, 1);
    os.AddRow("127.0.0.1", 51000, "127.0.0.1", 8080);
    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Cut);  // not in the last read
    EXPECT_EQ(os.tcpReads, 2);
    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Gone);  // second call in a cycle: gone
    EXPECT_EQ(os.destroyed.size(), 1u);

    // The connections of one program: one read for all of them.
    os.tcpReads = 0;
    for (uint16_t p = 40000; p < 40100; ++p) os.AddRow("10.0.0.5", p, "10.0.0.9", 443);
    for (uint16_t p = 40000; p < 40100; ++p)
        EXPECT_EQ(blocker.BlockConnection(Conn("10.0.0.5", std::to_string(p), "10.0.0.9", "443")),
                  CutResult::Cut);
    EXPECT_EQ(os.tcpReads, 1);
    EXPECT_EQ(os.destroyed.size(), 101u);

    // Closed since the read and its endpoints taken by a new socket: the
    // row read earlier names the old one, so the new one is found afresh.
    os.AddRow("10.0.0.5", 41000, "10.0.0.9", 443);
    os.AddRow("10.0.0.5", 41001, "10.0.0.9", 443);
    const auto first = Conn("10.0.0.5", "41000", "10.0.0.9", "443");
    EXPECT_EQ(blocker.BlockConnection(first), CutResult::Cut);
    os.tcpRows.pop_back();
    TcpRow& reborn = os.AddRow("10.0.0.5", 41001, "10.0.0.9", 443);
    reborn.cookie = {77777, 1};  // another socket than the one read before
    const auto cookie = reborn.cookie;
    os.tcpReads = 0;
    EXPECT_EQ(blocker.BlockConnection(Conn("10.0.0.5", "41001", "10.0.0.9", "443")),
              CutResult::Cut);
    EXPECT_EQ(os.tcpReads, 1);
    EXPECT_EQ(os.destroyed.back().cookie, cookie);
    EXPECT_TRUE(os.tcpRows.empty());
}

TEST_F(BlockerTest, TrafficLineTellsWhatHappened) {
    os.AddRow("10.0.0.5", 40002, "93.184.216.34", 80);
    const auto e = Conn("10.0.0.5", "40002", "93.184.216.34", "80", "/opt/hra/hra");

    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Cut);
    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Gone);  // already gone: still "Blocked"
    os.AddRow("10.0.0.5", 40002, "93.184.216.34", 80);
    os.refuseCuts = true;
    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Refused);
    os.tcpReadFails = true;
    EXPECT_EQ(blocker.BlockConnection(e), CutResult::Refused);  // could not even look

    const std::string blocked =
        "Blocked - /opt/hra/hra Přenos byl zablokován. Vzdálený počítač byl 93.184.216.34 na "
        "portu 80.";
    const std::string failed =
        "Failed - /opt/hra/hra Přenos se nepodařilo zablokovat. Vzdálený počítač byl "
        "93.184.216.34 na portu 80.";
    EXPECT_EQ(Traffic(), (std::vector<std::string>{blocked, blocked, failed, failed}));
}

TEST_F(BlockerTest, UnknownProgramAndEmptyEntryKeepTheLiteralPieces) {
    // Entries from the port guard have no program path yet.
    blocker.BlockConnection(Conn("10.0.0.5", "40002", "93.184.216.34", "80", ""));
    blocker.BlockConnection(ConnectionEntry{});
    EXPECT_EQ(
        Traffic(),
        (std::vector<std::string>{
            "Blocked -  Přenos byl zablokován. Vzdálený počítač byl 93.184.216.34 na portu 80.",
            "Blocked -  Přenos byl zablokován. Vzdálený počítač byl  na portu ."}));
    EXPECT_EQ(os.tcpReads, 1);  // an entry with no endpoints names no socket
}

}  // namespace
}  // namespace ov
