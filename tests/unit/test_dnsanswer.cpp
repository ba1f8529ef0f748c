// The DNS answer reader over a table of answers as servers send them
// (compressed names, CNAME chains, IPv6, records for other names) and of
// malformed and hostile ones (pointer loops, forward pointers, truncations,
// oversized names); and the name cache over an injected clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "core/DnsAnswer.h"
#include "core/HostNames.h"
#include "enforce/AnswerWatch.h"
#include "platform/fake/FakeGateParts.h"

namespace ov {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds messages as a server writes them: names may end in a pointer.
struct Msg {
    Bytes b;
    // The header comes to twelve bytes, so the first question's name starts at offset 12; that is
    // why builders pass 12 as the owner of a record about the name asked. The counts are written
    // as given and no method updates them, so `an` must match the records added later, or be
    // patched into bytes 6 and 7.
    explicit Msg(uint16_t flags = 0x8180, uint16_t qd = 1, uint16_t an = 0) {
        U16(0x1234);
        U16(flags);
        U16(qd);
        U16(an);
        U16(0);
        U16(0);
    }
    Msg& U16(uint16_t v) {
        // High byte first, as DNS sends integers: 0x8180 becomes 0x81, 0x80.
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Msg& U32(uint32_t v) {
        return U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v));
    }
    // The message begins at b[0], so this size is also the offset a compression pointer needs to
    // reach whatever is written next.
    std::size_t Here() const { return b.size(); }
    // Labels of a dotted name; then a pointer to `ptr` or the root label.
    Msg& Name(const std::string& dotted, int ptr = -1) {
        std::size_t start = 0;
        // An empty name skips the loop and leaves just the terminator. Label lengths are written
        // unchecked, so cases that need an illegal length or a dot within a label push their bytes
        // by hand.
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            b.push_back(static_cast<uint8_t>(dot - start));
            b.insert(b.end(), dotted.begin() + static_cast<long>(start),
                     dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        // The two top bits mark a pointer and leave 14 for the offset, so `ptr` must stay below
        // 0x4000. Offset 12 gives 0xC00C.
        if (ptr >= 0)
            U16(static_cast<uint16_t>(0xC000 | ptr));
        else
            b.push_back(0);
        return *this;
    }
    Msg& Question(const std::string& name, uint16_t type = 1) {
        return Name(name).U16(type).U16(1);
    }
    // A record whose owner is a pointer to `owner`.
    Msg& A(int owner, const char* v4, uint32_t ttl = 300) {
        U16(static_cast<uint16_t>(0xC000 | owner)).U16(1).U16(1).U32(ttl).U16(4);
        uint8_t a[4];
        // inet_pton already writes network order, so the four bytes go in as they are. Its result
        // is not checked: `v4` must be a valid address.
        inet_pton(AF_INET, v4, a);
        b.insert(b.end(), a, a + 4);
        return *this;
    }
    Msg& Aaaa(int owner, const char* v6, uint32_t ttl = 300) {
        U16(static_cast<uint16_t>(0xC000 | owner)).U16(28).U16(1).U32(ttl).U16(16);
        uint8_t a[16];
        inet_pton(AF_INET6, v6, a);
        b.insert(b.end(), a, a + 16);
        return *this;
    }
    // A CNAME of `owner`; returns where the target's name starts.
    std::size_t Cname(int owner, const std::string& target, int targetPtr = -1,
                      uint32_t ttl = 300) {
        U16(static_cast<uint16_t>(0xC000 | owner)).U16(5).U16(1).U32(ttl);
        // The length is not known until the target is written, since a pointer shortens it, so a
        // zero holds its place and is patched below. "edge.example.org" in full takes 18 bytes;
        // "cdn" with a pointer takes 6.
        const std::size_t lenAt = Here();
        U16(0);
        const std::size_t start = Here();
        Name(target, targetPtr);
        const auto len = static_cast<uint16_t>(Here() - start);
        b[lenAt] = static_cast<uint8_t>(len >> 8);
        b[lenAt + 1] = static_cast<uint8_t>(len);
        // The next record can use this offset as its owner, which is how the tests link one CNAME
        // to another without spelling the name again.
        return start;
    }
};

std::string Text(const DnsAddress& a) {
    // The buffer holds the longest IPv6 text and starts zeroed, so a failed conversion yields an
    // empty string, which matches no expected address.
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
    return buf;
}

// One row of the table. For an error row the name and addresses stay empty, and the test checks
// just the error and that no address came out.
struct Case {
    const char* what;
    Bytes msg;
    DnsError error;
    std::string name;                // when read
    std::vector<std::string> addrs;  // "address/ttl"
};

Bytes Plain() {  // www.example.com A 93.184.215.14, as a resolver answers
    Msg m(0x8180, 1, 1);
    m.Question("www.example.com");
    m.A(12, "93.184.215.14", 3600);
    return m.b;
}

Bytes Chain() {  // www.example.net -> edge.example.org -> cdn.example.com A x2 and AAAA
    Msg m(0x8180, 1, 5);
    m.Question("WWW.Example.NET");
    const std::size_t edge = m.Cname(12, "edge.example.org", -1, 600);
    // The label "edge" takes five bytes with its length, so edge + 5 lands on "example.org" and
    // this target reads cdn.example.org. With these sizes edge is 45, the pointer goes to 50 and
    // cdn is 75.
    const std::size_t cdn = m.Cname(static_cast<int>(edge), "cdn", static_cast<int>(edge) + 5, 120);
    m.A(static_cast<int>(cdn), "192.0.2.10", 60);
    // An address lives no longer than the chain leading to it: the links carry 600 and 120, so
    // this 900 is expected as 120, while the 60 above and the 30 below stay as they are.
    m.A(static_cast<int>(cdn), "192.0.2.11", 900);
    m.Aaaa(static_cast<int>(cdn), "2001:db8::10", 30);
    return m.b;
}

Bytes Unrelated() {  // the answer also claims an address for a name not asked
    Msg m(0x8180, 1, 2);
    m.Question("a.example");
    m.A(12, "198.51.100.1");
    const std::size_t other = m.Here();
    // The owner is spelled out, not a pointer to the question, and the address is 198.51.100.2.
    // The table expects just the first record's address, so the reader must match owners against
    // the name asked.
    m.Name("bank.example").U16(1).U16(1).U32(300).U16(4).U32(0xC6336402);
    (void)other;
    return m.b;
}

Bytes CnameLoop() {  // a -> b -> a, and no address
    Msg m(0x8180, 1, 2);
    m.Question("a.example");
    const std::size_t b = m.Cname(12, "b.example");
    // Each name here is well formed, so the expected result is NoAddress and not BadName; the
    // reader has to stop following the circle by itself.
    m.Cname(static_cast<int>(b), "a.example");
    return m.b;
}

Bytes PointerLoop() {  // the question's name points at itself
    Msg m(0x8180, 1, 1);
    m.U16(0xC000 | 12).U16(1).U16(1);
    return m.b;
}

Bytes PointerPair() {  // two names pointing at each other
    Msg m(0x8180, 1, 1);
    m.Question("a.example");
    // The question ends at offset 27, so the first pointer sits at 27 and aims at 29, and the
    // second sits at 29 and aims back at 27. Following them without a rule on direction or count
    // would never end.
    const std::size_t first = m.Here();
    m.U16(static_cast<uint16_t>(0xC000 | (first + 2)));  // forward
    m.U16(static_cast<uint16_t>(0xC000 | first));        // back to the first
    return m.b;
}

Bytes LabelTooLong() {
    Msg m(0x8180, 1, 0);
    // One more than the 63 a label may have. The 64 bytes it announces are really there, so the
    // length itself is the sole reason to refuse.
    m.b.push_back(64);
    m.b.insert(m.b.end(), 64, 'a');
    m.b.push_back(0);
    m.U16(1).U16(1);
    return m.b;
}

Bytes NameTooLong() {  // five 63-byte labels: 321 bytes
    Msg m(0x8180, 1, 0);
    // Each label is legal alone; the total, 5 * 64 + 1, is what passes the 255 bytes DNS allows
    // for a name.
    for (int i = 0; i < 5; ++i) {
        m.b.push_back(63);
        m.b.insert(m.b.end(), 63, 'a');
    }
    m.b.push_back(0);
    m.U16(1).U16(1);
    return m.b;
}

Bytes Escaped() {  // a label with a dot, a backslash, a control and a non-ASCII byte
    Msg m(0x8180, 1, 1);
    // The expected text writes each unusual byte as a backslash and three decimal digits: the dot
    // becomes \046 and 0xE2 becomes \226. The dot inside the label therefore cannot be taken for a
    // separator. The Z comes out in lower case.
    const Bytes label = {'a', '.', '\\', 0x07, 0xE2, 0x80, 0xAE, 'Z'};
    m.b.push_back(static_cast<uint8_t>(label.size()));
    m.b.insert(m.b.end(), label.begin(), label.end());
    m.Name("example");
    m.U16(1).U16(1);
    m.A(12, "203.0.113.5");
    return m.b;
}

Bytes NoRecords() {
    Msg m(0x8180, 1, 0);
    m.Question("empty.example");
    return m.b;
}

Bytes Truncate(Bytes b, std::size_t drop) {
    // `drop` must not exceed the size, or the subtraction wraps to a huge length. The bytes are a
    // copy, so the caller's message keeps its length.
    b.resize(b.size() - drop);
    return b;
}

Bytes WithFlags(Bytes b, uint16_t flags) {
    // Bytes 2 and 3 follow the id. Against the usual 0x8180, the table's 0x0100 lacks the response
    // bit, 0x8183 carries an error code in its low four bits and 0x8980 has another operation
    // code.
    b[2] = static_cast<uint8_t>(flags >> 8);
    b[3] = static_cast<uint8_t>(flags);
    return b;
}

Bytes Ipv6Only() {
    Msg m(0x8180, 1, 1);
    m.Question("v6.example", 28);
    m.Aaaa(12, "2001:db8:85a3::8a2e:370:7334", 86400);
    return m.b;
}

Bytes HugeTtl() {  // a TTL with the top bit set counts as zero
    Msg m(0x8180, 1, 1);
    m.Question("t.example");
    m.A(12, "192.0.2.99", 0x80000000u);
    return m.b;
}

Bytes ExtendedLabel() {  // label type 0x40
    Msg m(0x8180, 1, 0);
    // The top two bits are 01, neither a length (00) nor a pointer (11). A reader that merely
    // masked them off would see length 1, "x" and a root label, a perfectly ordinary name.
    m.b.push_back(0x41);
    m.b.push_back('x');
    m.b.push_back(0);
    m.U16(1).U16(1);
    return m.b;
}

Bytes CnameOverrun() {  // a CNAME's name runs past its record's length
    Msg m(0x8180, 1, 2);
    m.Question("a.example");
    // The record claims 2 bytes while the name after it takes 11. The A record that follows starts
    // where the name ends, so a reader that ignored the claimed length would find an address and
    // accept the message.
    m.U16(0xC000 | 12).U16(5).U16(1).U32(300).U16(2);
    m.Name("b.example");
    m.A(12, "192.0.2.1");
    return m.b;
}

const std::vector<Case>& Cases() {
    // Built once on first use and shared by both table tests, which only read it.
    static const std::vector<Case> cases = {
        {"plain", Plain(), DnsError::None, "www.example.com", {"93.184.215.14/3600"}},
        {"cname chain, mixed case, compressed target",
         Chain(),
         DnsError::None,
         "www.example.net",
         {"192.0.2.10/60", "192.0.2.11/120", "2001:db8::10/30"}},
        {"records for other names ignored",
         Unrelated(),
         DnsError::None,
         "a.example",
         {"198.51.100.1/300"}},
        {"ipv6", Ipv6Only(), DnsError::None, "v6.example", {"2001:db8:85a3::8a2e:370:7334/86400"}},
        {"escaped label",
         Escaped(),
         DnsError::None,
         "a\\046\\092\\007\\226\\128\\174z.example",
         {"203.0.113.5/300"}},
        {"huge ttl", HugeTtl(), DnsError::None, "t.example", {"192.0.2.99/0"}},
        {"cname loop", CnameLoop(), DnsError::NoAddress, "", {}},
        {"no answer records", NoRecords(), DnsError::NoAddress, "", {}},
        {"pointer to itself", PointerLoop(), DnsError::BadName, "", {}},
        {"pointers to each other", PointerPair(), DnsError::BadName, "", {}},
        {"label of 64", LabelTooLong(), DnsError::BadName, "", {}},
        {"name of 321", NameTooLong(), DnsError::BadName, "", {}},
        {"extended label", ExtendedLabel(), DnsError::BadName, "", {}},
        {"cname overruns its record", CnameOverrun(), DnsError::BadName, "", {}},
        {"address cut short", Truncate(Plain(), 2), DnsError::Truncated, "", {}},
        {"header only", Truncate(Plain(), Plain().size() - 12), DnsError::Truncated, "", {}},
        {"less than a header", Bytes{0x12, 0x34, 0x81}, DnsError::Truncated, "", {}},
        {"a query", WithFlags(Plain(), 0x0100), DnsError::NotAnAnswer, "", {}},
        {"name error", WithFlags(Plain(), 0x8183), DnsError::NotAnAnswer, "", {}},
        {"not a standard query", WithFlags(Plain(), 0x8980), DnsError::NotAnAnswer, "", {}},
    };
    return cases;
}

TEST(DnsAnswer, ReadsRealAndRefusesMalformedAnswers) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        DnsAnswer a;
        const DnsError e = ParseDnsAnswer(c.msg.data(), c.msg.size(), a);
        EXPECT_EQ(e, c.error);
        if (c.error != DnsError::None) {
            // A reader that fails halfway must not leave the addresses it had gathered so far.
            EXPECT_TRUE(a.addresses.empty());
            continue;
        }
        EXPECT_EQ(a.name, c.name);
        std::vector<std::string> got;
        for (const DnsAddress& d : a.addresses)
            got.push_back(Text(d) + "/" + std::to_string(d.ttl));
        // Compares whole lists, so the order of the records and each TTL count as well as the
        // addresses.
        EXPECT_EQ(got, c.addrs);
    }
}

TEST(DnsAnswer, EveryTruncationOfEveryValidAnswerIsSafe) {
    // Each prefix of each good answer is read without a fault, and never
    // gives an address that the whole answer does not give.
    for (const Case& c : Cases()) {
        if (c.error != DnsError::None) continue;
        for (std::size_t n = 0; n < c.msg.size(); ++n) {
            // The prefix gets a buffer of its own, so a read past `n` does not quietly land on the
            // rest of the message. At n = 0 the pointer passed may be null.
            const Bytes cut(c.msg.begin(), c.msg.begin() + static_cast<long>(n));
            DnsAnswer a;
            // The result is not looked at: a cut may end in an error or, in principle, in fewer
            // addresses. What matters is that each address found is one the whole answer gives,
            // with the same TTL.
            ParseDnsAnswer(cut.data(), cut.size(), a);
            for (const DnsAddress& d : a.addresses) {
                SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(n));
                EXPECT_NE(std::find(c.addrs.begin(), c.addrs.end(),
                                    Text(d) + "/" + std::to_string(d.ttl)),
                          c.addrs.end());
            }
        }
    }
}

TEST(DnsAnswer, LongChainsAndManyRecordsAreBounded) {
    // A chain longer than followed: the address at its end is not taken.
    Msg m(0x8180, 1, 0);
    m.Question("n0.example");
    int owner = 12;
    const int links = static_cast<int>(kDnsMaxChain) + 4;
    for (int i = 1; i <= links; ++i)
        owner = static_cast<int>(m.Cname(owner, "n" + std::to_string(i) + ".example"));
    m.A(owner, "192.0.2.7");
    // The header was built with no answers, so the count goes in now: the CNAMEs and the one A
    // record. Only the low byte is patched, so links + 1 must stay within 255.
    m.b[7] = static_cast<uint8_t>(links + 1);
    DnsAnswer a;
    EXPECT_EQ(ParseDnsAnswer(m.b.data(), m.b.size(), a), DnsError::NoAddress);

    // More records than read: the first kDnsMaxRecords count, the rest is ignored.
    Msg many(0x8180, 1, 0);
    many.Question("m.example");
    for (std::size_t i = 0; i < kDnsMaxRecords + 10; ++i)
        many.A(12, ("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str());
    const auto count = static_cast<uint16_t>(kDnsMaxRecords + 10);
    many.b[6] = static_cast<uint8_t>(count >> 8);
    many.b[7] = static_cast<uint8_t>(count);
    ASSERT_EQ(ParseDnsAnswer(many.b.data(), many.b.size(), a), DnsError::None);
    EXPECT_EQ(a.addresses.size(), kDnsMaxRecords);
}

// Time stands still until a test moves `now`, so expiry can be checked to the exact second without
// waiting. Tests declare the clock before the cache that uses it, so it is destroyed after it.
struct FakeSteady final : SteadyClock {
    std::chrono::steady_clock::time_point now{};
    std::chrono::steady_clock::time_point Now() override { return now; }
};

DnsAnswer Answer(const std::string& name, const char* addr, uint32_t ttl) {
    DnsAnswer a;
    a.name = name;
    DnsAddress d;
    // A colon occurs in IPv6 text but not in dotted IPv4, which is enough to choose the family.
    // `addr` must be valid, as the conversion's result is not checked.
    d.family = std::string(addr).find(':') == std::string::npos ? AF_INET : AF_INET6;
    inet_pton(d.family, addr, d.bytes.data());
    d.ttl = ttl;
    a.addresses.push_back(d);
    return a;
}

TEST(HostNames, KeepsEachNameForItsTtlAndTheNewestWins) {
    FakeSteady clock;
    HostNames names(clock);
    names.Learn(Answer("www.example.com", "93.184.215.14", 60));
    names.Learn(Answer("v6.example", "2001:db8::1", 10));
    // A TTL of zero means the answer is not to be kept, so the lookup below finds no name at once,
    // with the clock unmoved.
    names.Learn(Answer("never.example", "192.0.2.3", 0));
    EXPECT_EQ(names.NameOf("93.184.215.14"), "www.example.com");
    EXPECT_EQ(names.NameOf("[2001:db8::1]"), "v6.example");
    // An IPv4 address in its IPv6-mapped form must find the entry learned as plain IPv4; brackets
    // around an IPv6 address are accepted too.
    EXPECT_EQ(names.NameOf("::ffff:93.184.215.14"), "www.example.com");
    EXPECT_EQ(names.NameOf("192.0.2.3"), "");
    EXPECT_EQ(names.NameOf("not an address"), "");

    clock.now += std::chrono::seconds(10);
    EXPECT_EQ(names.NameOf("2001:db8::1"), "");  // expired at its TTL
    EXPECT_EQ(names.NameOf("93.184.215.14"), "www.example.com");

    // A newer answer wins even with a shorter TTL.
    names.Learn(Answer("other.example", "93.184.215.14", 5));
    EXPECT_EQ(names.NameOf("93.184.215.14"), "other.example");
    // The clock is now at 15 seconds. The first answer would have lasted until 60, yet no name is
    // expected: the newer answer replaced it, and its expiry does not bring the older name back.
    clock.now += std::chrono::seconds(5);
    EXPECT_EQ(names.NameOf("93.184.215.14"), "");
}

TEST(HostNames, StaysWithinItsCapacityDroppingExpiredThenSoonest) {
    FakeSteady clock;
    HostNames names(clock, 3);
    names.Learn(Answer("short.example", "192.0.2.1", 5));
    names.Learn(Answer("long.example", "192.0.2.2", 500));
    names.Learn(Answer("mid.example", "192.0.2.3", 50));
    names.Learn(Answer("new.example", "192.0.2.4", 100));  // full: the soonest goes
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.NameOf("192.0.2.1"), "");
    EXPECT_EQ(names.NameOf("192.0.2.2"), "long.example");
    // No flood entry expires by itself: the first is learned at second 1 with 1000 seconds to
    // live, and the loop ends at second 1000. The size therefore holds at 3 only because each new
    // entry pushes another out.
    for (int i = 0; i < 1000; ++i) {
        clock.now += std::chrono::seconds(1);
        names.Learn(Answer(
            "flood.example",
            ("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256)).c_str(), 1000));
    }
    EXPECT_EQ(names.size(), 3u);
}

TEST(HostNames, NamedAddressIsTheAddressAloneWithoutAName) {
    EXPECT_EQ(NamedAddress("www.example.com", "93.184.215.14"), "www.example.com (93.184.215.14)");
    EXPECT_EQ(NamedAddress("", "93.184.215.14"), "93.184.215.14");
}

// An IPv4 packet from `src`:53 carrying `payload` over UDP, or over TCP.
Bytes Packet4(const char* src, uint8_t proto, const Bytes& payload) {
    // Protocol 17 is UDP with its 8-byte header; any other value gets a 20-byte TCP header without
    // options. Fields not set below, the checksums among them, stay zero.
    const std::size_t th = proto == 17 ? 8 : 20;
    Bytes p(20 + th, 0);
    // IP version 4 with a header of five 32-bit words, which puts the transport header at byte 20.
    p[0] = 0x45;
    const std::size_t total = p.size() + payload.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = proto;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, "127.0.0.1", &p[16]);
    p[20] = 0;
    p[21] = 53;
    p[22] = 0x9c;
    p[23] = 0x40;
    if (proto == 17) {
        // UDP counts its own header in the length, so this is the payload plus 8.
        const std::size_t udpLen = 8 + payload.size();
        p[24] = static_cast<uint8_t>(udpLen >> 8);
        p[25] = static_cast<uint8_t>(udpLen);
    } else {
        // The TCP header length sits in the upper four bits, in 32-bit words: 5 means the payload
        // starts 20 bytes on.
        p[32] = 5 << 4;
        p[33] = 0x18;  // PSH ACK
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes LengthPrefixed(const Bytes& msg, int extra = 0) {
    // DNS over TCP puts a two-byte length before each message. A positive `extra` makes it promise
    // more bytes than follow, as in the first segment of a longer message.
    const std::size_t n = msg.size() + static_cast<std::size_t>(extra);
    Bytes out{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
}

TEST(AnswerWatch, LearnsAnswersOfTheMachinesResolversOnly) {
    FakeSteady clock;
    HostNames names(clock);
    ResolverSet resolvers;
    resolvers.Set({"192.0.2.53"});
    FakePacketLog log;
    AnswerWatch watch(names, resolvers, log);
    struct PacketCase {
        const char* what;
        Bytes packet;
        bool learned;
    } cases[] = {
        {"udp from the stub", Packet4("127.0.0.53", 17, Plain()), true},
        {"tcp, whole in one segment", Packet4("192.0.2.53", 6, LengthPrefixed(Chain())), true},
        {"tcp, first segment of a longer message",
         Packet4("192.0.2.53", 6, LengthPrefixed(Chain(), 40)), false},
        {"tcp, length only", Packet4("192.0.2.53", 6, LengthPrefixed({})), false},
        {"from a server not the machine's", Packet4("198.51.100.9", 17, Plain()), false},
        {"malformed answer", Packet4("127.0.0.53", 17, PointerLoop()), false},
        {"udp length beyond the copy", Truncate(Packet4("127.0.0.53", 17, Plain()), 3), false},
    };
    // The rows share one watch and one cache, so the names and totals checked after the loop are
    // the sum of all rows. The clock does not move, so nothing learned expires before then.
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(watch.Take(c.packet.data(), c.packet.size()), c.learned);
    }
    EXPECT_EQ(names.NameOf("93.184.215.14"), "www.example.com");
    EXPECT_EQ(names.NameOf("192.0.2.11"), "www.example.net");  // by the name asked
    const AnswerWatchStats st = watch.stats();
    // These totals follow the table: seven rows, two learned and five not. A new row changes them
    // too.
    EXPECT_EQ(st.packets, 7u);
    EXPECT_EQ(st.learned, 2u);
    EXPECT_EQ(st.ignored, 5u);
    // Not started: the cache alone answers.
    EXPECT_EQ(watch.NameOf("2001:db8::10"), "www.example.net");
}

}  // namespace
}  // namespace ov
