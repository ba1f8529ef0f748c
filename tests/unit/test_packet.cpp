// The reader of queued packets' headers, over crafted packets: whole ones,
// truncated ones, IPv6 extension chains and fragments; and the readers of the
// kernel's sock_diag answers and socket destroy notices over crafted netlink
// messages.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "enforce/Packet.h"
#include "platform/linux/LinuxPlatform.h"
#include "platform/linux/SockDiag.h"
#include "platform/linux/SockLookup.h"
#include "platform/linux/SocketEvents.h"

namespace ov {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes high byte first, the order of packet headers: 40000 (0x9c40) becomes 9c 40. Both bytes
// must already exist in `b`, as nothing here grows it or checks `at`.
void Put16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// A TCP (20 bytes, SYN) or UDP (8 bytes) header from port 40000 to 443.
Bytes Transport(uint8_t proto) {
    Bytes t(proto == IPPROTO_TCP ? 20 : 8, 0);
    Put16(t, 0, 40000);
    Put16(t, 2, 443);
    if (proto == IPPROTO_TCP) {
        // The data offset sits in the upper four bits and counts 4-byte words: 5 means a 20-byte
        // header with no TCP options.
        t[12] = 5 << 4;
        t[13] = PacketInfo::kSyn;
    } else {
        // The UDP length field covers its own header, so a datagram without data states 8.
        Put16(t, 4, 8);
    }
    return t;
}

// 10.0.0.1 -> 10.0.0.2, `options` bytes of IPv4 options, then `payload`.
Bytes V4(uint8_t proto, const Bytes& payload, std::size_t options = 0, uint16_t frag = 0) {
    // `options` must be a multiple of 4, because the header length is stored in 4-byte words: 12
    // bytes of options give 32 / 4 = 8 and a first byte of 0x48. The checksum stays zero.
    Bytes p(20 + options, 0);
    p[0] = static_cast<uint8_t>(0x40 | ((20 + options) / 4));
    p[9] = proto;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
    // `frag` is the raw flags and offset field. 0x2000 is "more fragments" at offset 0, a first
    // fragment that still holds the TCP header; 0x2001 starts 8 bytes in, so its bytes must not be
    // read as ports.
    Put16(p, 6, frag);
    p.insert(p.end(), payload.begin(), payload.end());
    // The total length can be written once the payload is in place. Callers that want a lying
    // length overwrite bytes 2 and 3 afterwards.
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    return p;
}

// fe80::1 -> fe80::2 with a chain of extension headers: each entry is
// (header type, its length in bytes), ending in `last`.
Bytes V6(const std::vector<std::pair<uint8_t, std::size_t>>& chain, uint8_t last,
         const Bytes& payload, uint16_t fragOffset = 0) {
    Bytes p(40, 0);
    p[0] = 0x60;
    p[8] = 0xfe, p[9] = 0x80, p[23] = 1;
    p[24] = 0xfe, p[25] = 0x80, p[39] = 2;
    // Index of the byte that must name whatever comes next: byte 6 in the fixed header, then the
    // first byte of each extension header. Each turn of the loop fills the previous one's byte and
    // moves the index on, so an empty chain writes `last` straight into byte 6.
    std::size_t prevNext = 6;
    for (auto [type, len] : chain) {
        p[prevNext] = type;
        const std::size_t at = p.size();
        p.resize(at + len, 0);
        // The authentication header counts its length in 4-byte words less two: 12 bytes give 12 /
        // 4 - 2 = 1. The other types with a length count 8-byte units after the first, so 24 bytes
        // give 2. A fragment header has no length field and carries the offset in its place.
        if (type == 51)
            p[at + 1] = static_cast<uint8_t>(len / 4 - 2);
        else if (type != 44)
            p[at + 1] = static_cast<uint8_t>(len / 8 - 1);
        else
            Put16(p, at + 2, static_cast<uint16_t>(fragOffset << 3));
        prevNext = at;
    }
    p[prevNext] = last;
    p.insert(p.end(), payload.begin(), payload.end());
    // The payload length leaves out the 40-byte fixed header but includes the extension headers:
    // one 8-byte extension and a TCP header state 28.
    Put16(p, 4, static_cast<uint16_t>(p.size() - 40));
    return p;
}

// Works on its own copy and leaves the length fields inside the packet as they were, so a
// shortened packet still claims its full size. An `n` above the size would pad with zeros instead.
Bytes Cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

// What the reader must report for one packet. A `family` or `proto` of 0 means that the field is
// not compared, which is used where reading fails before the value is settled.
struct PacketCase {
    const char* name;
    Bytes bytes;
    PacketError error;
    bool hasPorts;
    bool laterFragment;
    uint8_t family;
    uint8_t proto;
};

// Each malformed packet differs from a valid one in a single respect, so a wrong result points at
// the check that failed. Truncated means that bytes are missing, BadHeader that a header
// contradicts itself.
TEST(Packet, ReadsCraftedPackets) {
    const Bytes tcp = Transport(IPPROTO_TCP), udp = Transport(IPPROTO_UDP);
    Bytes badTcpOffset = tcp;
    // Four words make 16 bytes, less than the 20 a TCP header needs at least, although all 20
    // bytes are present.
    badTcpOffset[12] = 4 << 4;
    Bytes badIhl = V4(IPPROTO_TCP, tcp);
    // Version 4 with a header length of four words, 16 bytes, which is under the IPv4 minimum of
    // 20.
    badIhl[0] = 0x44;
    Bytes shortTotal = V4(IPPROTO_TCP, tcp);
    // A total length of 10 cannot even hold the 20-byte header that the same packet declares.
    Put16(shortTotal, 2, 10);
    // The stated length ends before the TCP header: the bytes after it are
    // not the packet's.
    Bytes totalBeforeTransport = V4(IPPROTO_TCP, tcp);
    // 30 - 20 leaves 10 bytes for TCP, although the buffer holds all 20. The reader has to go by
    // the smaller of the stated length and the buffer.
    Put16(totalBeforeTransport, 2, 30);
    // The limit is tested from both sides: a chain of eight extension headers is read through to
    // TCP, one of nine gives TooManyHeaders.
    std::vector<std::pair<uint8_t, std::size_t>> tooMany(9, {60, 8});
    std::vector<std::pair<uint8_t, std::size_t>> eight(8, {60, 8});
    Bytes v6LenHuge = V6({{0, 8}}, IPPROTO_TCP, tcp);
    // Byte 41 is the length byte of the extension that starts at 40: (200 + 1) * 8 = 1608, in a
    // packet of 40 + 8 + 20 = 68 bytes.
    v6LenHuge[41] = 200;  // hop-by-hop claims 1608 bytes

    // The cuts fall one byte short of a whole header or inside it: 39 of 20 + 20 bytes, 27 of 20 +
    // 8, 28 of an IPv4 header of 32, 50 where a 24-byte extension starts at 40, and 60 where TCP
    // starts at 48 and needs 20.
    const PacketCase cases[] = {
        {"tcp4", V4(IPPROTO_TCP, tcp), PacketError::None, true, false, AF_INET, IPPROTO_TCP},
        {"udp4", V4(IPPROTO_UDP, udp), PacketError::None, true, false, AF_INET, IPPROTO_UDP},
        {"tcp4 with options", V4(IPPROTO_TCP, tcp, 12), PacketError::None, true, false, AF_INET,
         IPPROTO_TCP},
        {"icmp4 unreachable: no ports", V4(IPPROTO_ICMP, Bytes{3, 3, 0, 0, 0, 0, 0, 0}),
         PacketError::None, false, false, AF_INET, IPPROTO_ICMP},
        {"first fragment", V4(IPPROTO_TCP, tcp, 0, 0x2000), PacketError::None, true, false, AF_INET,
         IPPROTO_TCP},
        {"later fragment", V4(IPPROTO_TCP, Bytes(8, 0), 0, 0x2001), PacketError::None, false, true,
         AF_INET, IPPROTO_TCP},
        {"empty", Bytes{}, PacketError::Truncated, false, false, 0, 0},
        {"ipv4 header cut", Cut(V4(IPPROTO_TCP, tcp), 19), PacketError::Truncated, false, false, 0,
         0},
        {"options cut", Cut(V4(IPPROTO_TCP, tcp, 12), 28), PacketError::Truncated, false, false, 0,
         0},
        {"tcp header cut", Cut(V4(IPPROTO_TCP, tcp), 39), PacketError::Truncated, false, false,
         AF_INET, IPPROTO_TCP},
        {"udp header cut", Cut(V4(IPPROTO_UDP, udp), 27), PacketError::Truncated, false, false,
         AF_INET, IPPROTO_UDP},
        {"ihl under five", badIhl, PacketError::BadHeader, false, false, 0, 0},
        {"total under ihl", shortTotal, PacketError::BadHeader, false, false, 0, 0},
        {"total ends before tcp", totalBeforeTransport, PacketError::Truncated, false, false,
         AF_INET, IPPROTO_TCP},
        {"tcp data offset under five", V4(IPPROTO_TCP, badTcpOffset), PacketError::BadHeader, false,
         false, AF_INET, IPPROTO_TCP},
        {"version 5", Bytes{0x50, 0, 0, 0}, PacketError::BadVersion, false, false, 0, 0},
        {"tcp6", V6({}, IPPROTO_TCP, tcp), PacketError::None, true, false, AF_INET6, IPPROTO_TCP},
        {"udp6 after hop-by-hop, routing, destination, AH",
         V6({{0, 8}, {43, 24}, {60, 16}, {51, 12}}, IPPROTO_UDP, udp), PacketError::None, true,
         false, AF_INET6, IPPROTO_UDP},
        {"tcp6 first fragment", V6({{44, 8}}, IPPROTO_TCP, tcp), PacketError::None, true, false,
         AF_INET6, IPPROTO_TCP},
        {"tcp6 later fragment", V6({{44, 8}}, IPPROTO_TCP, Bytes(8, 0), 3), PacketError::None,
         false, true, AF_INET6, IPPROTO_TCP},
        {"esp6: no ports", V6({}, 50, Bytes(16, 0)), PacketError::None, false, false, AF_INET6, 50},
        {"no next header", V6({}, 59, {}), PacketError::None, false, false, AF_INET6, 59},
        {"eight extension headers", V6(eight, IPPROTO_TCP, tcp), PacketError::None, true, false,
         AF_INET6, IPPROTO_TCP},
        {"nine extension headers", V6(tooMany, IPPROTO_TCP, tcp), PacketError::TooManyHeaders,
         false, false, AF_INET6, 0},
        {"ipv6 header cut", Cut(V6({}, IPPROTO_TCP, tcp), 39), PacketError::Truncated, false, false,
         0, 0},
        {"extension header cut", Cut(V6({{43, 24}}, IPPROTO_TCP, tcp), 50), PacketError::Truncated,
         false, false, AF_INET6, 0},
        {"extension longer than packet", v6LenHuge, PacketError::Truncated, false, false, AF_INET6,
         0},
        {"tcp6 header cut", Cut(V6({{0, 8}}, IPPROTO_TCP, tcp), 60), PacketError::Truncated, false,
         false, AF_INET6, IPPROTO_TCP},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        PacketInfo info;
        EXPECT_EQ(ParsePacket(c.bytes.data(), c.bytes.size(), info), c.error);
        // Compared for failed packets too: an error must leave `hasPorts` and `laterFragment`
        // false, so that a caller never matches a socket on ports that were not read.
        EXPECT_EQ(info.hasPorts, c.hasPorts);
        EXPECT_EQ(info.laterFragment, c.laterFragment);
        if (c.family != 0) {
            EXPECT_EQ(info.key.family, c.family);
        }
        if (c.proto != 0) {
            EXPECT_EQ(info.key.proto, c.proto);
        }
        if (c.hasPorts) {
            EXPECT_EQ(info.key.srcPort, 40000);
            EXPECT_EQ(info.key.dstPort, 443);
            // The builders put 1 and 2 in the last byte of the addresses. An IPv4 address fills
            // the first four bytes of the key's array, so its last byte is at 3, against 15 for
            // IPv6.
            EXPECT_EQ(info.key.src[c.family == AF_INET ? 3 : 15], 1);
            EXPECT_EQ(info.key.dst[c.family == AF_INET ? 3 : 15], 2);
            // SYN is the one flag `Transport` sets; a UDP packet must leave the flags at zero.
            EXPECT_EQ(info.tcpFlags, c.proto == IPPROTO_TCP ? PacketInfo::kSyn : 0);
        }
    }
}

// The other transports a program can send through: UDP-Lite and SCTP name
// their ports as UDP does; an ICMP or ICMPv6 echo names its identifier at
// the end that sent the request, the end a ping socket holds.
TEST(Packet, ReadsTheEndsOfOtherTransports) {
    // Twelve bytes are a whole SCTP common header, with the ports in the first four. UDP-Lite gets
    // the first eight, and eleven make the truncated SCTP case.
    Bytes portsFirst(12, 0);
    Put16(portsFirst, 0, 40000);
    Put16(portsFirst, 2, 443);
    // An eight-byte ICMP message with code 0, the identifier 0x1234 at bytes 4 and 5 and the
    // sequence number 1. Messages that are not echoes are built the same way, to show that those
    // two bytes are then not taken for an identifier.
    auto echo = [](uint8_t type) {
        Bytes b{type, 0, 0, 0, 0, 0, 0, 1};
        Put16(b, 4, 0x1234);
        return b;
    };
    // A request has the identifier as its source port and a reply as its destination port, with 0
    // at the other end, so both directions lead to the same ping socket.
    struct Case {
        const char* name;
        Bytes bytes;
        PacketError error;
        bool hasPorts;
        uint16_t srcPort, dstPort;
        uint8_t icmpType;
    } cases[] = {
        {"udp-lite4", V4(IPPROTO_UDPLITE, Cut(portsFirst, 8)), PacketError::None, true, 40000, 443,
         0},
        {"udp-lite6", V6({}, IPPROTO_UDPLITE, Cut(portsFirst, 8)), PacketError::None, true, 40000,
         443, 0},
        {"sctp4", V4(IPPROTO_SCTP, portsFirst), PacketError::None, true, 40000, 443, 0},
        {"sctp4 common header cut", V4(IPPROTO_SCTP, Cut(portsFirst, 11)), PacketError::Truncated,
         false, 0, 0, 0},
        {"icmp4 echo request", V4(IPPROTO_ICMP, echo(8)), PacketError::None, true, 0x1234, 0, 8},
        {"icmp4 echo reply", V4(IPPROTO_ICMP, echo(0)), PacketError::None, true, 0, 0x1234, 0},
        {"icmp6 echo request", V6({}, IPPROTO_ICMPV6, echo(128)), PacketError::None, true, 0x1234,
         0, 128},
        {"icmp6 echo reply", V6({{60, 8}}, IPPROTO_ICMPV6, echo(129)), PacketError::None, true, 0,
         0x1234, 129},
        {"icmp6 neighbour solicitation", V6({}, IPPROTO_ICMPV6, echo(135)), PacketError::None,
         false, 0, 0, 135},
        {"icmp4 header cut", V4(IPPROTO_ICMP, Cut(echo(8), 7)), PacketError::Truncated, false, 0, 0,
         0},
        {"gre: no ports", V4(47, Bytes(8, 0)), PacketError::None, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketInfo info;
        EXPECT_EQ(ParsePacket(c.bytes.data(), c.bytes.size(), info), c.error);
        EXPECT_EQ(info.hasPorts, c.hasPorts);
        // Ports are compared even when `hasPorts` is false and must then be zero: the neighbour
        // solicitation carries 0x1234 where an echo has its identifier, yet both ports stay 0.
        EXPECT_EQ(info.key.srcPort, c.srcPort);
        EXPECT_EQ(info.key.dstPort, c.dstPort);
        // The type is reported for messages without ports too, such as 135, but not from a header
        // cut at seven bytes, where the expected value is 0 although the first byte says 8.
        EXPECT_EQ(info.icmpType, c.icmpType);
    }
}

// Every prefix of every valid packet reads without touching a byte past it
// (under the sanitizers) and never claims ports it could not read.
TEST(Packet, EveryPrefixIsSafe) {
    // These end exactly with their transport header and all have ports, so losing even the last
    // byte must cost them. The fragment header in the second has offset 0, which makes it a first
    // fragment.
    const Bytes packets[] = {
        V4(IPPROTO_TCP, Transport(IPPROTO_TCP), 8),
        V6({{0, 8}, {43, 16}, {44, 8}, {51, 12}}, IPPROTO_UDP, Transport(IPPROTO_UDP)),
        V4(IPPROTO_SCTP, Bytes(12, 0)),
        V6({}, IPPROTO_ICMPV6, Bytes{128, 0, 0, 0, 0x12, 0x34, 0, 1}),
    };
    for (const Bytes& p : packets) {
        for (std::size_t n = 0; n <= p.size(); ++n) {
            // The copy holds exactly `n` bytes, so a read past the prefix leaves the allocation
            // and the sanitizers notice it. Passing a shorter length over the whole packet would
            // hide such a read.
            Bytes prefix(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
            PacketInfo info;
            const PacketError e = ParsePacket(prefix.data(), prefix.size(), info);
            // Holds in both directions: the whole packet must give its ports and no shorter prefix
            // may. Which error a prefix gives is left open.
            EXPECT_EQ(e == PacketError::None && info.hasPorts, n == p.size()) << n;
        }
    }
}

// --- sock_diag answers -------------------------------------------------------------

Bytes Message(uint16_t type, uint32_t seq, const void* payload, std::size_t len,
              uint32_t statedLen = 0) {
    // The buffer is padded to netlink's 4-byte alignment while the header states the unpadded
    // length. `payload` must have at least `len` bytes; a small `len` gives a message that is
    // consistent but too short for its type.
    Bytes b(NLMSG_ALIGN(NLMSG_HDRLEN + len), 0);
    nlmsghdr h{};
    // A nonzero `statedLen` replaces the true length to forge a broken header: 4000 runs past the
    // buffer, and 3 is less than the 16-byte header itself.
    h.nlmsg_len = statedLen ? statedLen : static_cast<uint32_t>(NLMSG_HDRLEN + len);
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + NLMSG_HDRLEN, payload, len);
    return b;
}

// Lays messages end to end as in one datagram. Since `Message` pads each one, the next header
// starts where a netlink reader looks for it.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The request has number 7 throughout. An answer numbered 6 belongs to an earlier request and must
// be passed over, not taken as a result or a failure.
TEST(DiagAnswer, PicksTheAnswerToItsRequest) {
    inet_diag_msg m{};
    m.idiag_family = AF_INET6;
    m.idiag_state = 10;
    m.idiag_uid = 1000;
    m.idiag_inode = 4242;
    nlmsgerr notFound{};
    // The kernel sends error numbers negated; the reader hands them back positive. ENOENT becomes
    // NotFound, an ordinary outcome, while EPERM stays an Error.
    notFound.error = -ENOENT;
    nlmsgerr denied{};
    denied.error = -EPERM;
    const Bytes found = Message(SOCK_DIAG_BY_FAMILY, 7, &m, sizeof m);
    const Bytes stale = Message(SOCK_DIAG_BY_FAMILY, 6, &m, sizeof m);

    // An Error with `error` 0 marks a message that could not be read, as opposed to a refusal by
    // the kernel, which brings its number. Pending means that this datagram held no answer and
    // another has to be read.
    struct Case {
        const char* name;
        Bytes bytes;
        DiagAnswer answer;
        int error;
    } cases[] = {
        {"found", found, DiagAnswer::Found, 0},
        {"an earlier answer, then ours", Join({stale, found}), DiagAnswer::Found, 0},
        {"only an earlier answer", stale, DiagAnswer::Pending, 0},
        {"no such socket", Message(NLMSG_ERROR, 7, &notFound, sizeof notFound),
         DiagAnswer::NotFound, ENOENT},
        {"refused", Message(NLMSG_ERROR, 7, &denied, sizeof denied), DiagAnswer::Error, EPERM},
        {"error cut short", Message(NLMSG_ERROR, 7, &denied, 4), DiagAnswer::Error, 0},
        {"answer cut short", Message(SOCK_DIAG_BY_FAMILY, 7, &m, 8), DiagAnswer::Error, 0},
        {"length past the buffer", Message(SOCK_DIAG_BY_FAMILY, 7, &m, sizeof m, 4000),
         DiagAnswer::Error, 0},
        {"length under a header", Message(SOCK_DIAG_BY_FAMILY, 7, &m, sizeof m, 3),
         DiagAnswer::Error, 0},
        {"less than a header", Cut(found, 10), DiagAnswer::Pending, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketIdentity id;
        int error = 0;
        EXPECT_EQ(ParseDiagAnswer(c.bytes.data(), c.bytes.size(), 7, id, &error), c.answer);
        EXPECT_EQ(error, c.error);
        if (c.answer == DiagAnswer::Found) {
            EXPECT_EQ(id.inode, 4242u);
            EXPECT_EQ(id.uid, 1000u);
            EXPECT_EQ(id.family, AF_INET6);
            EXPECT_EQ(id.state, 10);
        }
    }
}

// A notice is counted only when it is whole and names an IP socket; a
// malformed header ends the reading, so nothing past it is trusted.
TEST(DestroyNotices, CountsOnlyWholeNoticesOfIpSockets) {
    inet_diag_msg v4{};
    v4.idiag_family = AF_INET;
    v4.idiag_inode = 77;
    inet_diag_msg v6 = v4;
    v6.idiag_family = AF_INET6;
    inet_diag_msg unixSocket{};
    unixSocket.idiag_family = AF_UNIX;
    nlmsgerr err{};
    err.error = -ENOBUFS;
    // Notices answer no request: these carry the number 0, and the reader takes no number to
    // compare.
    const Bytes tcp4 = Message(SOCK_DIAG_BY_FAMILY, 0, &v4, sizeof v4);
    const Bytes tcp6 = Message(SOCK_DIAG_BY_FAMILY, 0, &v6, sizeof v6);

    // Two kinds of short notice occur: one whose header honestly states 8 bytes of payload, too
    // few for an `inet_diag_msg`, and one whose stated length runs past the data. Neither counts,
    // but a whole notice before a cut one still does.
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t notices;
    } cases[] = {
        {"ipv4", tcp4, 1},
        {"ipv6", tcp6, 1},
        {"two in one datagram", Join({tcp4, tcp6}), 2},
        {"another family", Message(SOCK_DIAG_BY_FAMILY, 0, &unixSocket, sizeof unixSocket), 0},
        {"another message type", Message(NLMSG_ERROR, 0, &err, sizeof err), 0},
        {"an error, then a notice", Join({Message(NLMSG_ERROR, 0, &err, sizeof err), tcp4}), 1},
        {"payload cut short", Message(SOCK_DIAG_BY_FAMILY, 0, &v4, 8), 0},
        {"length past the buffer", Message(SOCK_DIAG_BY_FAMILY, 0, &v4, sizeof v4, 4000), 0},
        {"length under a header", Message(SOCK_DIAG_BY_FAMILY, 0, &v4, sizeof v4, 3), 0},
        {"a broken header hides what follows",
         Join({Message(SOCK_DIAG_BY_FAMILY, 0, &v4, sizeof v4, 3), tcp6}), 0},
        {"a notice, then a cut one", Join({tcp4, Cut(tcp6, tcp6.size() - 1)}), 1},
        {"less than a header", Cut(tcp4, 10), 0},
        {"nothing", Bytes{}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CountDestroyNotices(c.bytes.data(), c.bytes.size()), c.notices);
    }
}

// A dump's datagram adds a row for each IP socket of the answer to its own
// request, ends at the kernel's done or error, and stops at a broken header.
TEST(TcpDump, ReadsRowsUntilDoneOrRefusal) {
    inet_diag_msg v4{};
    v4.idiag_family = AF_INET;
    v4.idiag_state = 1;
    v4.idiag_inode = 501;
    // Ports and addresses are in network byte order in these messages, so the reader must convert
    // the ports; the cookie, the interface and the inode are in host order.
    v4.id.idiag_sport = htons(40000);
    v4.id.idiag_dport = htons(443);
    v4.id.idiag_src[0] = htonl(0x7f000001);
    v4.id.idiag_dst[0] = htonl(0x0a000002);
    v4.id.idiag_cookie[0] = 11;
    v4.id.idiag_cookie[1] = 12;
    v4.id.idiag_if = 3;
    // Copied from the IPv4 row, so the ports, cookie and interface are the same; the inode tells
    // the two rows apart in the results.
    inet_diag_msg v6 = v4;
    v6.idiag_family = AF_INET6;
    v6.idiag_inode = 601;
    v6.id.idiag_dst[3] = htonl(1);
    inet_diag_msg unixSocket = v4;
    unixSocket.idiag_family = AF_UNIX;
    const int32_t done = 0;
    nlmsgerr refused{};
    refused.error = -EINVAL;
    // The message type that counts as a row is an argument of the reader. A message of type
    // TCPDIAG_GETSOCK with the right number is therefore passed over here.
    const uint16_t reply = SOCK_DIAG_BY_FAMILY;
    const Bytes row4 = Message(reply, 7, &v4, sizeof v4);
    const Bytes row6 = Message(reply, 7, &v6, sizeof v6);
    const Bytes end = Message(NLMSG_DONE, 7, &done, sizeof done);

    // A `result` of 0 is the end of the dump and a positive number the kernel's refusal. kDumpMore
    // asks for another datagram, and kDumpMalformed means that reading stopped. Rows read before a
    // broken header stay in the list, as 501 does.
    struct Case {
        const char* name;
        Bytes bytes;
        int result;
        std::vector<uint32_t> inodes;
    } cases[] = {
        {"rows, then done", Join({row4, row6, end}), 0, {501, 601}},
        {"rows, more to come", Join({row4, row6}), kDumpMore, {501, 601}},
        {"an earlier dump's rows and end are passed over",
         Join(
             {Message(reply, 6, &v6, sizeof v6), Message(NLMSG_DONE, 6, &done, sizeof done), row4}),
         kDumpMore,
         {501}},
        {"another message type", Message(TCPDIAG_GETSOCK, 7, &v4, sizeof v4), kDumpMore, {}},
        {"another family", Join({Message(reply, 7, &unixSocket, sizeof unixSocket), end}), 0, {}},
        {"a row cut short", Join({Message(reply, 7, &v4, 8), end}), 0, {}},
        {"refused", Message(NLMSG_ERROR, 7, &refused, sizeof refused), EINVAL, {}},
        {"error cut short", Message(NLMSG_ERROR, 7, &refused, 4), kDumpMalformed, {}},
        {"a broken header ends the datagram",
         Join({row4, Message(reply, 7, &v6, sizeof v6, 4000), end}),
         kDumpMalformed,
         {501}},
        {"length under a header", Message(reply, 7, &v4, sizeof v4, 3), kDumpMalformed, {}},
        {"less than a header", Cut(row4, 10), kDumpMore, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TcpRow> rows;
        EXPECT_EQ(ParseTcpDump(c.bytes.data(), c.bytes.size(), 7, reply, rows), c.result);
        std::vector<uint32_t> inodes;
        for (const TcpRow& r : rows) inodes.push_back(static_cast<uint32_t>(r.inode));
        // Compares the order as well as the set, so rows must come out as they stood in the
        // datagram.
        EXPECT_EQ(inodes, c.inodes);
    }

    // The table compares inodes alone; this second reading checks that every other field lands in
    // its place and in the right byte order.
    std::vector<TcpRow> rows;
    const Bytes both = Join({row4, row6, end});
    ASSERT_EQ(ParseTcpDump(both.data(), both.size(), 7, reply, rows), 0);
    // Stops the test here if a row is missing, since the lines below index both.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].family, AF_INET);
    EXPECT_EQ(rows[0].state, 1);
    EXPECT_EQ(rows[0].localPort, 40000);
    EXPECT_EQ(rows[0].remotePort, 443);
    // The address keeps its network order in the first four bytes of the array: 0x7f000001 reads
    // as 127, 0, 0, 1.
    EXPECT_EQ((std::vector<uint8_t>(rows[0].localAddr.begin(), rows[0].localAddr.begin() + 4)),
              (std::vector<uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ((std::vector<uint8_t>(rows[0].remoteAddr.begin(), rows[0].remoteAddr.begin() + 4)),
              (std::vector<uint8_t>{10, 0, 0, 2}));
    EXPECT_EQ(rows[0].cookie[0], 11u);
    EXPECT_EQ(rows[0].cookie[1], 12u);
    EXPECT_EQ(rows[0].ifIndex, 3u);
    EXPECT_EQ(rows[1].family, AF_INET6);
    // The fourth 32-bit word covers bytes 12 to 15, so a 1 stored there in network order ends up
    // in byte 15.
    EXPECT_EQ(rows[1].remoteAddr[15], 1);
}

// A destroy request is answered by the acknowledgement with its own number;
// anything unreadable counts as a failure, never as done.
TEST(DiagAck, FindsTheAcknowledgementOfItsRequest) {
    // Netlink acknowledges with an error message whose code is 0, so success and refusal share one
    // message type and differ in the code.
    nlmsgerr ok{};
    nlmsgerr stale{};
    stale.error = -ESTALE;
    inet_diag_msg m{};
    m.idiag_family = AF_INET;

    // `found` says whether the request has been answered, not whether it succeeded. An answer that
    // cannot be read counts as found with EIO, so the caller gets a failure; without an answer
    // `error` is left alone.
    struct Case {
        const char* name;
        Bytes bytes;
        bool found;
        int error;
    } cases[] = {
        {"done", Message(NLMSG_ERROR, 7, &ok, sizeof ok), true, 0},
        {"refused", Message(NLMSG_ERROR, 7, &stale, sizeof stale), true, ESTALE},
        {"an earlier request's, then ours",
         Join({Message(NLMSG_ERROR, 6, &stale, sizeof stale),
               Message(NLMSG_ERROR, 7, &ok, sizeof ok)}),
         true, 0},
        {"only an earlier request's", Message(NLMSG_ERROR, 6, &ok, sizeof ok), false, -1},
        {"another message of ours", Message(SOCK_DIAG_BY_FAMILY, 7, &m, sizeof m), false, -1},
        {"cut short", Message(NLMSG_ERROR, 7, &ok, 4), true, EIO},
        {"length past the buffer", Message(NLMSG_ERROR, 7, &ok, sizeof ok, 4000), true, EIO},
        {"nothing", Bytes{}, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No outcome produces -1, neither 0 nor a positive error number, so finding it afterwards
        // proves that the reader did not write to `error`.
        int error = -1;
        EXPECT_EQ(ParseAck(c.bytes.data(), c.bytes.size(), 7, error), c.found);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace ov
