// The control socket's messages: every message survives encoding, paths
// travel as bytes, and anything malformed or oversized is refused.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "protocol/Messages.h"

namespace ov::proto {
namespace {

// Messages are built as variants, encoded, decoded again and compared with what went in, then
// hand-altered bodies are offered to the decoders. An encoded frame is a four-byte length followed
// by a CBOR map; the decoders take the map without the length. The two RoundTrip overloads do that
// trip for requests and for events, and the request one also passes the bytes through a
// FrameReader. The later tests edit single bytes of a good body to get another version, an unknown
// rule or a field of the wrong kind. The last test drives FrameReader by itself, with a split
// stream and with an oversized announcement.
const std::string kOddPath = std::string("/home/u/bin/\xff\xfe-k\xc3\xa1men") + '\0' + "x";

// The request takes the path of a real stream: the reader strips the length and hands out the body
// once it is whole. A request larger than kMaxRequest would fail in Feed, before any decoding. The
// checks are EXPECT because ASSERT needs a function returning void.
std::optional<Request> RoundTrip(const Request& r) {
    const std::string frame = EncodeRequest(r);
    FrameReader reader(kMaxRequest);
    EXPECT_TRUE(reader.Feed(frame.data(), frame.size()));
    auto body = reader.Next();
    EXPECT_TRUE(body.has_value());
    // EXPECT lets the function run on after a failure, so the empty case has to leave here before
    // body is dereferenced.
    if (!body) return std::nullopt;
    return DecodeRequest(reinterpret_cast<const uint8_t*>(body->data()), body->size());
}

// Events skip the FrameReader: the four length bytes are stepped over by hand and the rest goes
// straight to the decoder.
std::optional<Event> RoundTrip(const Event& e) {
    const std::string frame = EncodeEvent(e);
    return DecodeEvent(reinterpret_cast<const uint8_t*>(frame.data()) + 4, frame.size() - 4);
}

TEST(Protocol, RequestsSurviveEncoding) {
    // The last number, 123456789012, does not fit in 32 bits, so a narrowing on the way would make
    // the comparison below fail.
    const ConnectionIdentity conn{"::1", "40000", "[::1]", "443", 4242, 123456789012ull};
    auto cmd = RoundTrip(RuleCommand{kOddPath, "3", conn});
    // Both halves are needed before std::get: an empty optional must not be dereferenced, and
    // std::get throws when the variant holds another alternative.
    ASSERT_TRUE(cmd && std::holds_alternative<RuleCommand>(*cmd));
    // The path holds bytes that are not valid UTF-8 and a NUL before its final "x". Treating it as
    // text could refuse or alter it, and treating it as a C string would cut it at the NUL.
    EXPECT_EQ(std::get<RuleCommand>(*cmd).path, kOddPath);
    EXPECT_EQ(std::get<RuleCommand>(*cmd).code, "3");
    EXPECT_TRUE(std::get<RuleCommand>(*cmd).conn == conn);

    // UINT64_MAX is the largest id there can be; a trip through a signed or floating-point number
    // would not bring it back exactly.
    auto answer = RoundTrip(Answer{UINT64_MAX, ConsentAnswer::No, true});
    ASSERT_TRUE(answer && std::holds_alternative<Answer>(*answer));
    EXPECT_EQ(std::get<Answer>(*answer).id, UINT64_MAX);
    EXPECT_EQ(std::get<Answer>(*answer).answer, ConsentAnswer::No);
    EXPECT_TRUE(std::get<Answer>(*answer).save);

    auto level = RoundTrip(SetLevel{SecurityLevel::BlockAll});
    ASSERT_TRUE(level && std::holds_alternative<SetLevel>(*level));
    EXPECT_EQ(std::get<SetLevel>(*level).level, SecurityLevel::BlockAll);

    // CBOR encodes negative integers as a kind of their own, so a negative pid takes a different
    // way through the encoder than the numbers above.
    auto protect = RoundTrip(Protect{-7});
    ASSERT_TRUE(protect && std::holds_alternative<Protect>(*protect));
    EXPECT_EQ(std::get<Protect>(*protect).pid, -7);

    // For these the variant index is compared, which shows that the type name in the body leads
    // back to the same alternative. The empty rule code in SetRule must be accepted too, not taken
    // for a missing field.
    for (const Request& r :
         {Request{MainWindowShown{true}}, Request{ForceCycle{}}, Request{SetRule{kOddPath, ""}},
          Request{GetRules{}}, Request{ClearLog{true}}}) {
        auto back = RoundTrip(r);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->index(), r.index());
    }
}

TEST(Protocol, EventsSurviveEncoding) {
    ListItem item;
    item.Name = "Prohlížeč";
    item.Path = kOddPath;
    item.Rule = ProgramRule::Block;
    item.RemoteName = "www.example.com";
    item.Conn = {"127.0.0.1", "1", "10.0.0.1", "2", 5, 6};
    // The same item goes in twice and the second one is checked, so a decoder that loses its place
    // after the first row is noticed.
    auto list = RoundTrip(Event{List{{item, item}, Counters{3, 4, 5}}});
    ASSERT_TRUE(list && std::holds_alternative<List>(*list));
    const List& l = std::get<List>(*list);
    ASSERT_EQ(l.items.size(), 2u);
    EXPECT_EQ(l.items[1].Path, kOddPath);
    EXPECT_EQ(l.items[1].Name, "Prohlížeč");
    EXPECT_EQ(l.items[1].Rule, ProgramRule::Block);
    EXPECT_EQ(l.items[1].RemoteName, "www.example.com");
    // BlockedCount is the third counter; the three values differ, so a mixed-up order would give 3
    // or 4 here.
    EXPECT_EQ(l.counters.BlockedCount, 5);

    ConsentRequest q;
    q.Id = 99;
    q.Uid = 1000;
    q.Text = "otázka";
    q.Path = kOddPath;
    q.Incoming = true;
    auto question = RoundTrip(Event{Question{q}});
    ASSERT_TRUE(question && std::holds_alternative<Question>(*question));
    EXPECT_EQ(std::get<Question>(*question).request.Path, kOddPath);
    EXPECT_EQ(std::get<Question>(*question).request.Id, 99u);
    EXPECT_EQ(std::get<Question>(*question).request.Uid, 1000u);
    EXPECT_TRUE(std::get<Question>(*question).request.Incoming);

    // The refuseUnasked flag is true while admin is false, so the two booleans cannot be swapped
    // unnoticed. The same setting also travels the other way, as the SetUnasked request below.
    auto unasked = RoundTrip(Event{Status{SecurityLevel::Normal, false, "", true}});
    ASSERT_TRUE(unasked && std::holds_alternative<Status>(*unasked));
    EXPECT_TRUE(std::get<Status>(*unasked).refuseUnasked);
    auto setUnasked = RoundTrip(Request{SetUnasked{true}});
    ASSERT_TRUE(setUnasked && std::holds_alternative<SetUnasked>(*setUnasked));
    EXPECT_TRUE(std::get<SetUnasked>(*setUnasked).refuse);

    // The two trailing members are left at their defaults here; the group must come back as an
    // empty string, while the next case gives it a value.
    auto status = RoundTrip(Event{Status{SecurityLevel::AllowAll, true, "nemůže"}});
    ASSERT_TRUE(status && std::holds_alternative<Status>(*status));
    EXPECT_EQ(std::get<Status>(*status).level, SecurityLevel::AllowAll);
    EXPECT_TRUE(std::get<Status>(*status).admin);
    EXPECT_EQ(std::get<Status>(*status).adminGroup, "");
    auto group = RoundTrip(Event{Status{SecurityLevel::Normal, false, "", false, "sitefw"}});
    ASSERT_TRUE(group && std::holds_alternative<Status>(*group));
    EXPECT_EQ(std::get<Status>(*group).adminGroup, "sitefw");

    // A refusal names the request it refuses, so the window that made it says so.
    auto refused = RoundTrip(Event{Refused{"smí jen správce", RequestKind(ClearLog{true})}});
    ASSERT_TRUE(refused && std::holds_alternative<Refused>(*refused));
    EXPECT_EQ(std::get<Refused>(*refused).what, "smí jen správce");
    EXPECT_EQ(std::get<Refused>(*refused).request, "clear");
    // The kind depends on the type of the request, so two different requests must give different
    // words even when both are default-made.
    EXPECT_NE(RequestKind(ClearLog{}), RequestKind(SetLevel{}));
    const ConnectionIdentity conn{"::1", "40000", "[::1]", "443", 4242, 123456789012ull};
    // RuleDone carries back the path, code and connection that a RuleCommand brings, so it gets
    // the same odd path and the same wide number.
    auto done = RoundTrip(Event{RuleDone{kOddPath, "1", conn}});
    ASSERT_TRUE(done && std::holds_alternative<RuleDone>(*done));
    EXPECT_EQ(std::get<RuleDone>(*done).path, kOddPath);
    EXPECT_EQ(std::get<RuleDone>(*done).code, "1");
    EXPECT_TRUE(std::get<RuleDone>(*done).conn == conn);
}

// The command-line tool's messages, and the site's mark, which an older
// peer does not send: absent, it reads as not set.
TEST(Protocol, TheToolsMessagesAndTheSiteMarkSurviveEncoding) {
    // Requests built with nothing set still have to name their type, or the decoder could not
    // choose the alternative.
    for (const Request& r : {Request{GetState{}}, Request{Subscribe{}}, Request{Tool{}}}) {
        const std::string frame = EncodeRequest(r);
        const auto back =
            DecodeRequest(reinterpret_cast<const uint8_t*>(frame.data()) + 4, frame.size() - 4);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->index(), r.index());
    }
    ServiceState st;
    st.kernelMode = "nftables";
    st.level = SecurityLevel::BlockAll;
    st.counters = Counters{1, 2, 3};
    // The two peers have opposite flags, so a flag read from the wrong peer comes out false in the
    // checks below.
    st.peers = {PeerInfo{1000, false, true, false}, PeerInfo{0, true, false, true}};
    // The count is deliberately different from the two peers listed: it travels as a number of its
    // own and must not be worked out from the list's length.
    st.peerCount = 5;
    st.siteFolder = "/etc/orvanta-firewall/rules.d";
    st.siteRules = 7;
    auto state = RoundTrip(Event{st});
    ASSERT_TRUE(state && std::holds_alternative<ServiceState>(*state));
    const ServiceState& s = std::get<ServiceState>(*state);
    EXPECT_EQ(s.kernelMode, "nftables");
    EXPECT_EQ(s.level, SecurityLevel::BlockAll);
    EXPECT_EQ(s.counters.BlockedCount, 3);
    ASSERT_EQ(s.peers.size(), 2u);
    EXPECT_TRUE(s.peers[0].mainVisible);
    EXPECT_TRUE(s.peers[1].subscribed);
    EXPECT_EQ(s.peerCount, 5u);
    EXPECT_EQ(s.siteRules, 7u);

    // Most of the members are strings given by position; distinct values make a shifted or swapped
    // field visible.
    Activity a{"decision", "Blocked", kOddPath, "192.0.2.1", "443", "50000", "out", 42, "text"};
    auto activity = RoundTrip(Event{a});
    ASSERT_TRUE(activity && std::holds_alternative<Activity>(*activity));
    EXPECT_EQ(std::get<Activity>(*activity).path, kOddPath);
    EXPECT_EQ(std::get<Activity>(*activity).pid, 42);
    EXPECT_EQ(std::get<Activity>(*activity).direction, "out");

    // The second row leaves the mark at its default, so one list covers a row that is marked and
    // one that is not.
    auto rules = RoundTrip(Event{Rules{{RuleRow{"/a", "1", "", "", true}, RuleRow{"/b", "2"}}}});
    ASSERT_TRUE(rules && std::holds_alternative<Rules>(*rules));
    EXPECT_TRUE(std::get<Rules>(*rules).rows[0].site);
    EXPECT_FALSE(std::get<Rules>(*rules).rows[1].site);
    // A row as an older service sends it, without the mark.
    const std::string older(
        "\xa3\x61"
        "v\x01\x61"
        "t\x65"
        "rules\x61"
        "d\xa1\x64"
        "rows\x81\xa4\x64"
        "path\x42/a\x64"
        "code\x41\x31\x64"
        "name\x40\x67"
        "version\x40",
        52);
    // This body has no length in front, so it is passed whole. Its literal is split because a hex
    // escape swallows the hex digits after it: \x61 directly followed by d would be read as one
    // longer escape. The count of 52 covers the joined pieces.
    const auto old = DecodeEvent(reinterpret_cast<const uint8_t*>(older.data()), older.size());
    ASSERT_TRUE(old && std::holds_alternative<Rules>(*old));
    EXPECT_FALSE(std::get<Rules>(*old).rows.at(0).site);
    EXPECT_EQ(std::get<Rules>(*old).rows.at(0).code, "1");
}

// A row carries its program's rule, every one of them; a number no rule has
// reads as a rule this version does not know, which shows no picture.
TEST(Protocol, ListRowsCarryTheirRule) {
    for (const ProgramRule rule : {ProgramRule::Ask, ProgramRule::Block, ProgramRule::Trust,
                                   ProgramRule::Terminate, ProgramRule::Unknown}) {
        ListItem item;
        item.Rule = rule;
        const auto back = RoundTrip(Event{List{{item}, Counters{}}});
        ASSERT_TRUE(back && std::holds_alternative<List>(*back));
        // The rule's number is printed on failure, since the loop runs the same check for several
        // rules.
        EXPECT_EQ(std::get<List>(*back).items.at(0).Rule, rule) << static_cast<int>(rule);
    }
    ListItem item;
    item.Rule = ProgramRule::Trust;
    std::string body = EncodeEvent(Event{List{{item}, Counters{}}}).substr(4);
    // "rule": 2 is encoded as 0x64 "rule" 0x02.
    const auto at = body.find(std::string("\x64rule\x02", 6));
    ASSERT_NE(at, std::string::npos);
    // The match starts at the 0x64 header, followed by the four letters, so the value sits at
    // offset 5. Small integers take one byte in CBOR, so 9 replaces 2 without shifting anything
    // and the body stays well formed.
    body[at + 5] = 0x09;
    const auto odd = DecodeEvent(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    ASSERT_TRUE(odd && std::holds_alternative<List>(*odd));
    // The unknown number costs the row its rule, not the whole message: the list still decodes.
    EXPECT_EQ(std::get<List>(*odd).items.at(0).Rule, ProgramRule::Unknown);
}

// Bodies a hostile window might send; each is refused, none crashes.
TEST(Protocol, MalformedBodiesAreRefused) {
    const std::string good = EncodeRequest(SetRule{"/usr/bin/a", "2"}).substr(4);
    std::string otherVersion = good;
    // "v": 1 is encoded as 0x61 'v' 0x01; another version is refused.
    const auto v = otherVersion.find(std::string("\x61v\x01", 3));
    ASSERT_NE(v, std::string::npos);
    // The match is three bytes long, header, letter and value, so the version is at offset 2.
    otherVersion[v + 2] = 0x02;
    // Each 0x81 opens an array of one element, which gives 40 levels. The 0 appended next fills
    // the innermost one, so the body is complete and is not refused for being cut short.
    std::string deep(40, '\x81');
    deep += '\x00';
    // The cases with raw bytes give their length, so the bytes taken do not depend on where a NUL
    // would end the literal.
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 3),  // cut short
        otherVersion,
        deep,                                 // nested past any message
        std::string("\xa0", 1),               // an empty map
        std::string("\x83\x01\x02\x03", 4),   // an array, not a map
        std::string("\xbf\x61v\x01\xff", 5),  // no type
    };
    for (const std::string& body : cases) {
        EXPECT_FALSE(DecodeRequest(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
            << testing::PrintToString(body);
    }
    // A field of the wrong kind: the path as a number.
    std::string wrongKind = good;
    const auto p = wrongKind.find("path");
    ASSERT_NE(p, std::string::npos);
    // The path is 10 bytes long, short enough for CBOR to keep type and length in the single byte
    // after the key's four letters.
    wrongKind[p + 4] = 0x05;  // the byte string's header becomes the integer 5
    EXPECT_FALSE(
        DecodeRequest(reinterpret_cast<const uint8_t*>(wrongKind.data()), wrongKind.size()));
}

TEST(Protocol, FramesAreCutFromAStreamAndLimited) {
    const std::string a = EncodeRequest(ForceCycle{});
    const std::string b = EncodeRequest(SetRule{kOddPath, "1"});
    const std::string stream = a + b;
    FrameReader reader(kMaxRequest);
    // One byte at a time: nothing before a frame is whole.
    int frames = 0;
    // The cuts fall inside the length as well as inside the body. Next is tried after every byte
    // and must stay empty until the last byte of a frame, so the count goes to 1 at the end of the
    // first and to 2 at the end of the second.
    for (char c : stream) {
        ASSERT_TRUE(reader.Feed(&c, 1));
        while (reader.Next()) ++frames;
    }
    EXPECT_EQ(frames, 2);
    // Nothing may stay behind, neither a length nor body bytes, or the next frame would start in
    // the wrong place.
    EXPECT_EQ(reader.Buffered(), 0u);

    // A frame announcing more than the limit breaks the stream at once,
    // before its body is buffered.
    FrameReader limited(16);
    // Read high byte first, the length is 17, one more than the limit of 16. The explicit 4 is
    // needed because the literal starts with a NUL and would otherwise give an empty string.
    const std::string big("\x00\x00\x00\x11", 4);
    EXPECT_FALSE(limited.Feed(big.data(), big.size()));
    EXPECT_FALSE(limited.Next().has_value());
    // A refused stream stays refused. Once a body is not read, the reader no longer knows where
    // the next frame begins, so even a properly encoded one is turned away.
    EXPECT_FALSE(limited.Feed(a.data(), a.size()));
}

}  // namespace
}  // namespace ov::proto
