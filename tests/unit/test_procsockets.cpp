// Finding the socket of a flow of another transport in the kernel's tables
// under /proc/net: ping sockets by their echo identifier, raw sockets by
// their protocol, UDP-Lite and SCTP by their port; and the tables read as
// untrusted text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/ProcSockets.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

std::array<uint8_t, 16> V4(const char* text) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET, text, a.data());
    return a;
}
std::array<uint8_t, 16> V6(const char* text) {
    std::array<uint8_t, 16> a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// An address as the kernel prints it: each 32-bit word as held in memory.
std::string Hex(const std::array<uint8_t, 16>& a, int family, uint16_t port) {
    std::string out;
    char buf[16];
    for (int w = 0; w < (family == AF_INET6 ? 4 : 1); ++w) {
        uint32_t v = 0;
        std::memcpy(&v, a.data() + w * 4, 4);
        std::snprintf(buf, sizeof buf, "%08X", v);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, ":%04X", port);
    return out + buf;
}

std::string Line(int sl, const std::string& local, const std::string& remote, uint32_t inode) {
    return "  " + std::to_string(sl) + ": " + local + " " + remote +
           " 07 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
           " 2 0000000000000000 0\n";
}

const std::string kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n";

TEST(ProcSockets, MatchesTheLocalEndAndAdmitsWildcards) {
    const auto lo = V4("127.0.0.1"), other = V4("10.1.2.3"), any = V4("0.0.0.0");
    const std::string table =
        kHeading + Line(1, Hex(any, AF_INET, 0x1234), Hex(any, AF_INET, 0), 11) +  // unbound
        Line(2, Hex(lo, AF_INET, 0x1234), Hex(lo, AF_INET, 0), 12) +      // bound to loopback
        Line(3, Hex(other, AF_INET, 0x1234), Hex(any, AF_INET, 0), 13) +  // bound elsewhere
        Line(4, Hex(any, AF_INET, 0x1234), Hex(other, AF_INET, 0), 14) +  // connected elsewhere
        Line(5, Hex(any, AF_INET, 0x4321), Hex(any, AF_INET, 0), 15) +    // another identifier
        Line(6, Hex(any, AF_INET, 0x1234), Hex(any, AF_INET, 0), 0) +     // no inode
        "  7: garbage\n" + "  8: 0100007F:ZZZZ 00000000:0000 07 0 0 0 0 0 16\n";
    EXPECT_EQ(MatchInetTable(table, AF_INET, lo, 0x1234, lo, 0, false),
              (std::vector<uint32_t>{11, 12}));
    // A connected socket's remote port counts where the transport has ports.
    const std::string udplite = kHeading +
                                Line(1, Hex(any, AF_INET, 5000), Hex(lo, AF_INET, 6000), 21) +
                                Line(2, Hex(any, AF_INET, 5000), Hex(lo, AF_INET, 7000), 22);
    EXPECT_EQ(MatchInetTable(udplite, AF_INET, lo, 5000, lo, 7000, true),
              (std::vector<uint32_t>{22}));
    // IPv6 words in memory order.
    const auto lo6 = V6("::1"), any6 = V6("::");
    const std::string v6 = kHeading + Line(1, Hex(lo6, AF_INET6, 9), Hex(any6, AF_INET6, 0), 31) +
                           Line(2, Hex(V6("fe80::1"), AF_INET6, 9), Hex(any6, AF_INET6, 0), 32);
    EXPECT_EQ(MatchInetTable(v6, AF_INET6, lo6, 9, lo6, 0, false), (std::vector<uint32_t>{31}));
    // A short IPv4 field in an IPv6 table is no match.
    EXPECT_TRUE(MatchInetTable(table, AF_INET6, lo6, 0x1234, lo6, 0, false).empty());
}

TEST(ProcSockets, SctpEndpointsByPort) {
    const std::string eps =
        " ENDPT     SOCK   STY SST HBKT LPORT   UID INODE LADDRS\n"
        "ffff8880 ffff8881 2   10  27   5000   1000 41 127.0.0.1\n"
        "ffff8882 ffff8883 1   10  28   6000   1000 42 127.0.0.1\n"
        "broken\n";
    EXPECT_EQ(MatchSctpEndpoints(eps, 5000), (std::vector<uint32_t>{41}));
    EXPECT_TRUE(MatchSctpEndpoints(eps, 7000).empty());
}

// The tables of a /proc tree: an echo is looked for among the ping sockets
// first, then among raw sockets of its protocol.
TEST(ProcSockets, FindsPingSocketsFirstThenRawSockets) {
    test::TempFolder proc;
    ::mkdir((proc.path() + "/net").c_str(), 0755);
    const auto lo = V4("127.0.0.1"), any = V4("0.0.0.0");
    test::WriteFile(proc.path() + "/net/icmp",
                    kHeading + Line(1, Hex(any, AF_INET, 77), Hex(any, AF_INET, 0), 51));
    test::WriteFile(proc.path() + "/net/raw",
                    kHeading + Line(1, Hex(any, AF_INET, IPPROTO_ICMP), Hex(any, AF_INET, 0), 61) +
                        Line(2, Hex(any, AF_INET, 47), Hex(any, AF_INET, 0), 62));
    Flow q;
    q.family = AF_INET;
    q.protocol = IPPROTO_ICMP;
    q.localAddress = lo;
    q.remoteAddress = lo;
    q.localPort = 77;
    EXPECT_EQ(FindProcSockets(proc.path(), q, true), (std::vector<uint32_t>{51}));
    q.localPort = 78;  // no ping socket holds it: a raw ICMP socket sent it
    EXPECT_EQ(FindProcSockets(proc.path(), q, true), (std::vector<uint32_t>{61}));
    q.protocol = 47;
    EXPECT_EQ(FindProcSockets(proc.path(), q, false), (std::vector<uint32_t>{62}));
    q.protocol = IPPROTO_UDPLITE;  // no table at all
    EXPECT_TRUE(FindProcSockets(proc.path(), q, false).empty());
}

}  // namespace
}  // namespace ov
