/*
 * Turns requests and events into length-prefixed CBOR frames and turns received bodies back into
 * the same types. On the way out, a visitor picks the overload for the message, wraps its fields
 * in a common envelope, and Frame serializes that and puts the length in front. On the way in,
 * Decode checks the size, Parse checks depth, version and envelope, and a function chosen for the
 * direction builds the message by its type name. The field readers throw Malformed at the first
 * bad field, and Decode turns that into an empty result. Nothing is kept between calls. Type names
 * and keys are written out separately for encoding and decoding, so a change to one needs the same
 * change in the other.
 */
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "protocol/Messages.h"

namespace ov::proto {

namespace {

using json = nlohmann::json;

// Nesting deeper than any message of ours is refused before the document is
// built, so a hostile frame cannot run the decoder's recursion down the stack.
constexpr int kMaxDepth = 8;

// A SAX handler that stores no values and just tracks how many containers are open. Returning true
// lets the parser go on, returning false stops it. The list message reaches depth 5: envelope,
// "d", "items", one item, its "conn".
class DepthCheck final : public nlohmann::json_sax<json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // The container being opened is counted before the comparison, so the eighth level passes and
    // the ninth stops the parse. Stopping here also bounds the recursion of this checking pass
    // itself.
    bool start_object(std::size_t) override { return ++depth_ <= kMaxDepth; }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return ++depth_ <= kMaxDepth; }
    bool end_array() override {
        --depth_;
        return true;
    }
    // False makes sax_parse report failure through its result, so bad CBOR is not an exception in
    // this pass.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Belongs to one parse: after an aborted one the count is not back at 0, so each document
    // needs a new DepthCheck.
    int depth_ = 0;
};

// Thrown for a field that is missing or of the wrong kind.
struct Malformed {};

// json::binary is needed because a plain vector of bytes would become an array of numbers, which
// Text refuses.
json Bytes(const std::string& s) {
    return json::binary(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// The result refers into obj, so obj must outlive it. Decode keeps the fields alive until the
// message is built. If obj is not an object, find gives end() and the field counts as missing.
const json& Field(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) throw Malformed{};
    return *it;
}
// Takes byte strings only; a CBOR text string under the same key is refused. An empty byte string
// is valid and gives an empty text.
std::string Text(const json& obj, const char* name) {
    const json& v = Field(obj, name);
    if (!v.is_binary()) throw Malformed{};
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
}
// The numbers 0 and 1 are not taken for booleans.
bool Flag(const json& obj, const char* name) {
    const json& v = Field(obj, name);
    if (!v.is_boolean()) throw Malformed{};
    return v.get<bool>();
}
// A field added after the first version: absent reads as false.
bool OptionalFlag(const json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return false;
    if (!it->is_boolean()) throw Malformed{};
    return it->get<bool>();
}
// A text added after the first version: absent reads as empty.
std::string OptionalText(const json& obj, const char* name) {
    // Only absence is forgiven: a field that is present with the wrong kind still throws in Text.
    return obj.contains(name) ? Text(obj, name) : std::string();
}
// The CBOR decoder stores non-negative integers as unsigned and negative ones as signed, so this
// test refuses negative numbers as well as floats.
uint64_t Unsigned(const json& obj, const char* name) {
    const json& v = Field(obj, name);
    if (!v.is_number_unsigned()) throw Malformed{};
    return v.get<uint64_t>();
}
int64_t Signed(const json& obj, const char* name) {
    const json& v = Field(obj, name);
    // Non-negative values arrive as unsigned, even for a field that is signed in the message. This
    // branch has to come first because is_number_integer is also true for unsigned values; without
    // it, 2^63 would wrap to a negative number instead of being refused.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw Malformed{};
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (!v.is_number_integer()) throw Malformed{};
    return v.get<int64_t>();
}
int32_t Int32(const json& obj, const char* name) {
    const int64_t v = Signed(obj, name);
    // Checked before narrowing: 2147483648 is refused rather than becoming -2147483648.
    if (v < INT32_MIN || v > INT32_MAX) throw Malformed{};
    return static_cast<int32_t>(v);
}
uint32_t Uint32(const json& obj, const char* name) {
    const uint64_t v = Unsigned(obj, name);
    if (v > UINT32_MAX) throw Malformed{};
    return static_cast<uint32_t>(v);
}
const json& Array(const json& obj, const char* name) {
    const json& v = Field(obj, name);
    // A range-for over a json scalar visits the scalar itself and over null visits nothing, so
    // without this test a wrong kind could pass for a list.
    if (!v.is_array()) throw Malformed{};
    return v;
}
const json& Object(const json& obj, const char* name) {
    const json& v = Field(obj, name);
    if (!v.is_object()) throw Malformed{};
    return v;
}

// These wire numbers are not the OV_FP_LEVEL_* values of the socket hooks: here 1 is BlockAll and
// 2 is AllowAll, there it is the other way round. Never pass one off as the other. An unknown
// level refuses the whole message instead of falling back to a default.
SecurityLevel Level(const json& obj, const char* name) {
    switch (Unsigned(obj, name)) {
        case 0:
            return SecurityLevel::Normal;
        case 1:
            return SecurityLevel::BlockAll;
        case 2:
            return SecurityLevel::AllowAll;
        default:
            throw Malformed{};
    }
}
// The inverse of Level. Anything other than BlockAll and AllowAll travels as 0, so a level added
// to the enum needs its own number here and in Level.
uint64_t LevelCode(SecurityLevel l) {
    return l == SecurityLevel::BlockAll ? 1 : l == SecurityLevel::AllowAll ? 2 : 0;
}

// A program's rule as the number of its code in the rule file; a rule this
// version does not know travels as 4, and so does any other number.
uint64_t RuleNumber(ProgramRule r) {
    switch (r) {
        case ProgramRule::Ask:
            return 0;
        case ProgramRule::Block:
            return 1;
        case ProgramRule::Trust:
            return 2;
        case ProgramRule::Terminate:
            return 3;
        case ProgramRule::Unknown:
            break;
    }
    return 4;
}
ProgramRule RuleOfNumber(uint64_t n) {
    // The position in this table is the wire number, so the order must match RuleNumber. With four
    // entries, 2 gives Trust, while 4 and above give Unknown, which lets Unknown survive a round
    // trip.
    constexpr ProgramRule kRules[] = {ProgramRule::Ask, ProgramRule::Block, ProgramRule::Trust,
                                      ProgramRule::Terminate};
    return n < std::size(kRules) ? kRules[n] : ProgramRule::Unknown;
}

// Addresses and ports travel as byte strings, the process id and start time as numbers. The
// overload below reads the same keys back.
json Identity(const ConnectionIdentity& c) {
    return json{{"la", Bytes(c.LocalAddress)},  {"lp", Bytes(c.LocalPort)},
                {"ra", Bytes(c.RemoteAddress)}, {"rp", Bytes(c.RemotePort)},
                {"pid", c.ProcessId},           {"st", c.StartTime}};
}
ConnectionIdentity Identity(const json& o) {
    ConnectionIdentity c;
    c.LocalAddress = Text(o, "la");
    c.LocalPort = Text(o, "lp");
    c.RemoteAddress = Text(o, "ra");
    c.RemotePort = Text(o, "rp");
    c.ProcessId = Int32(o, "pid");
    c.StartTime = Unsigned(o, "st");
    return c;
}

// The length counts the body without its own four bytes, high byte first, as FrameReader reads it.
// A body of 300 bytes (0x12C) starts with 00 00 01 2C. The size limits are applied when decoding,
// not here.
std::string Frame(const json& doc) {
    const std::vector<std::uint8_t> body = json::to_cbor(doc);
    std::string out;
    out.reserve(body.size() + 4);
    const auto n = static_cast<uint32_t>(body.size());
    // Each cast keeps the low eight bits of the shifted value.
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out.append(body.begin(), body.end());
    return out;
}

// The envelope Parse expects. QuestionClosed with id 7 becomes {"v": 1, "t": "closed", "d": {"id":
// 7}}. The type name is a CBOR text string, unlike the texts inside the fields, which are byte
// strings.
json Message(const char* type, json fields) {
    return json{{"v", kVersion}, {"t", type}, {"d", std::move(fields)}};
}

// The checked document, its type name and its fields.
std::optional<json> Parse(const uint8_t* body, std::size_t size, std::string& type) {
    if (body == nullptr || size == 0) return std::nullopt;
    DepthCheck depth;
    // The final true asks for strict parsing: bytes left over after the document make it fail, so
    // a body holds exactly one message.
    if (!json::sax_parse(body, body + size, &depth, json::input_format_t::cbor, true))
        return std::nullopt;
    // A second pass over the same bytes, now building the tree. With exceptions switched off,
    // failure shows as a discarded value.
    json doc = json::from_cbor(body, body + size, true, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto v = doc.find("v");
    // The kind is tested before the value is read. Another version is refused here, before its
    // type name or fields are looked at.
    if (v == doc.end() || !v->is_number_unsigned() || v->get<uint64_t>() != kVersion)
        return std::nullopt;
    auto t = doc.find("t");
    if (t == doc.end() || !t->is_string()) return std::nullopt;
    // Set before "d" has been checked, so type may be filled although the result is empty. Use it
    // only when a document comes back.
    type = t->get<std::string>();
    auto d = doc.find("d");
    if (d == doc.end() || !d->is_object()) return std::nullopt;
    // Moves the fields out of the envelope, which is dropped on return, and so avoids copying what
    // may be a long list.
    return std::move(*d);
}

// Has one overload for each alternative of Request; std::visit does not compile if one is missing.
// Each returns the whole envelope, which RequestKind also relies on to find the name.
struct EncodeRequestVisitor {
    json operator()(const MainWindowShown& m) const {
        return Message("shown", {{"visible", m.visible}});
    }
    // A message without fields still carries an empty map, because Parse refuses one whose "d" is
    // missing or null.
    json operator()(const ForceCycle&) const { return Message("cycle", json::object()); }
    json operator()(const SetLevel& m) const {
        return Message("level", {{"level", LevelCode(m.level)}});
    }
    json operator()(const SetUnasked& m) const {
        return Message("unasked", {{"refuse", m.refuse}});
    }
    json operator()(const RuleCommand& m) const {
        return Message(
            "command",
            {{"path", Bytes(m.path)}, {"code", Bytes(m.code)}, {"conn", Identity(m.conn)}});
    }
    json operator()(const SetRule& m) const {
        return Message("rule", {{"path", Bytes(m.path)}, {"code", Bytes(m.code)}});
    }
    json operator()(const GetRules&) const { return Message("rules?", json::object()); }
    json operator()(const Answer& m) const {
        // Closed, and any value other than Yes and No, travels as 0. DecodeRequestFields holds the
        // reverse mapping.
        const uint64_t a = m.answer == ConsentAnswer::Yes  ? 1
                           : m.answer == ConsentAnswer::No ? 2
                                                           : 0;
        return Message("answer", {{"id", m.id}, {"answer", a}, {"save", m.save}});
    }
    json operator()(const ClearLog& m) const {
        return Message("clear", {{"security", m.security}});
    }
    json operator()(const Protect& m) const { return Message("protect", {{"pid", m.pid}}); }
    json operator()(const GetState&) const { return Message("state?", json::object()); }
    json operator()(const Subscribe&) const { return Message("subscribe", json::object()); }
    json operator()(const Tool&) const { return Message("tool", json::object()); }
};

// Shared by every row of a List event. The rule goes as a number and the connection as a nested
// map.
json Item(const ListItem& i) {
    return json{{"name", Bytes(i.Name)},
                {"version", Bytes(i.Version)},
                {"path", Bytes(i.Path)},
                {"host", Bytes(i.RemoteName)},
                {"tag", i.Tag},
                {"rule", RuleNumber(i.Rule)},
                {"conn", Identity(i.Conn)},
                {"site", i.Site}};
}
ListItem Item(const json& o) {
    ListItem i;
    i.Name = Text(o, "name");
    i.Version = Text(o, "version");
    i.Path = Text(o, "path");
    i.RemoteName = Text(o, "host");
    i.Tag = Int32(o, "tag");
    // A rule number this build does not know becomes Unknown, so a single new rule does not make
    // the whole list unreadable.
    i.Rule = RuleOfNumber(Unsigned(o, "rule"));
    i.Conn = Identity(Object(o, "conn"));
    i.Site = OptionalFlag(o, "site");
    return i;
}

// The counterpart of EncodeRequestVisitor for Event, with the same need for one overload per
// alternative.
struct EncodeEventVisitor {
    json operator()(const Status& m) const {
        return Message("status", {{"level", LevelCode(m.level)},
                                  {"admin", m.admin},
                                  {"notice", Bytes(m.notice)},
                                  {"unasked", m.refuseUnasked},
                                  {"group", Bytes(m.adminGroup)}});
    }
    json operator()(const TrayPicture& m) const { return Message("tray", {{"image", m.image}}); }
    json operator()(const IdleTimer&) const { return Message("idle", json::object()); }
    json operator()(const List& m) const {
        // Starts as an explicit array so that an empty list travels as an empty array. A default
        // json value would be null, which Array refuses on the other side.
        json items = json::array();
        for (const ListItem& i : m.items) items.push_back(Item(i));
        const Counters& c = m.counters;
        return Message("list", {{"items", std::move(items)},
                                {"in", c.IncomingCount},
                                {"out", c.OutgoingCount},
                                {"blocked", c.BlockedCount}});
    }
    json operator()(const Question& m) const {
        const ConsentRequest& r = m.request;
        return Message("question", {{"id", r.Id},
                                    {"text", Bytes(r.Text)},
                                    {"path", Bytes(r.Path)},
                                    {"conn", Identity(r.Conn)},
                                    {"index", r.Index},
                                    {"incoming", r.Incoming},
                                    {"uid", r.Uid}});
    }
    json operator()(const QuestionClosed& m) const { return Message("closed", {{"id", m.id}}); }
    json operator()(const Warning& m) const {
        return Message("warning", {{"text", Bytes(m.text)}});
    }
    json operator()(const Rules& m) const {
        json rows = json::array();
        for (const RuleRow& r : m.rows) {
            rows.push_back(json{{"path", Bytes(r.path)},
                                {"code", Bytes(r.code)},
                                {"name", Bytes(r.name)},
                                {"version", Bytes(r.version)},
                                {"site", r.site}});
        }
        return Message("rules", {{"rows", std::move(rows)}});
    }
    json operator()(const Refused& m) const {
        return Message("refused", {{"what", Bytes(m.what)}, {"request", Bytes(m.request)}});
    }
    json operator()(const RuleDone& m) const {
        return Message(
            "rule-done",
            {{"path", Bytes(m.path)}, {"code", Bytes(m.code)}, {"conn", Identity(m.conn)}});
    }
    // "count" travels separately from "peers" because the receiver may be shown fewer connections
    // than exist. Here "site" is the folder as a byte string, while in list items and rule rows
    // the same key is a boolean.
    json operator()(const ServiceState& m) const {
        json peers = json::array();
        for (const PeerInfo& p : m.peers) {
            peers.push_back(json{{"uid", p.uid},
                                 {"admin", p.admin},
                                 {"main", p.mainVisible},
                                 {"subscribed", p.subscribed}});
        }
        const Counters& c = m.counters;
        return Message("state", {{"mode", Bytes(m.kernelMode)},
                                 {"level", LevelCode(m.level)},
                                 {"in", c.IncomingCount},
                                 {"out", c.OutgoingCount},
                                 {"blocked", c.BlockedCount},
                                 {"peers", std::move(peers)},
                                 {"count", m.peerCount},
                                 {"site", Bytes(m.siteFolder)},
                                 {"siteRules", m.siteRules}});
    }
    json operator()(const Activity& m) const {
        return Message("activity", {{"kind", Bytes(m.kind)},
                                    {"type", Bytes(m.type)},
                                    {"path", Bytes(m.path)},
                                    {"ra", Bytes(m.remoteAddress)},
                                    {"rp", Bytes(m.remotePort)},
                                    {"lp", Bytes(m.localPort)},
                                    {"dir", Bytes(m.direction)},
                                    {"pid", m.pid},
                                    {"text", Bytes(m.text)}});
    }
};

// Picks the message by exact type name; an unknown name ends in Malformed. Fields the message does
// not use are ignored. The braced returns fill members by position, so they depend on the
// declaration order in Messages.h: swapping path and code there would still compile but exchange
// their values.
Request DecodeRequestFields(const std::string& t, const json& d) {
    if (t == "shown") return MainWindowShown{Flag(d, "visible")};
    if (t == "cycle") return ForceCycle{};
    if (t == "level") return SetLevel{Level(d, "level")};
    if (t == "unasked") return SetUnasked{Flag(d, "refuse")};
    if (t == "command")
        return RuleCommand{Text(d, "path"), Text(d, "code"), Identity(Object(d, "conn"))};
    if (t == "rule") return SetRule{Text(d, "path"), Text(d, "code")};
    if (t == "rules?") return GetRules{};
    if (t == "answer") {
        Answer a;
        a.id = Unsigned(d, "id");
        // A number outside 0 to 2, such as 3, refuses the request, so it can't be mistaken for
        // Closed.
        switch (Unsigned(d, "answer")) {
            case 0:
                a.answer = ConsentAnswer::Closed;
                break;
            case 1:
                a.answer = ConsentAnswer::Yes;
                break;
            case 2:
                a.answer = ConsentAnswer::No;
                break;
            default:
                throw Malformed{};
        }
        a.save = Flag(d, "save");
        return a;
    }
    if (t == "clear") return ClearLog{Flag(d, "security")};
    if (t == "protect") return Protect{Int32(d, "pid")};
    if (t == "state?") return GetState{};
    if (t == "subscribe") return Subscribe{};
    if (t == "tool") return Tool{};
    throw Malformed{};
}

// Works as DecodeRequestFields does, for the service's messages, including the reliance on member
// order in the braced returns.
Event DecodeEventFields(const std::string& t, const json& d) {
    if (t == "status")
        return Status{Level(d, "level"), Flag(d, "admin"), Text(d, "notice"), Flag(d, "unasked"),
                      OptionalText(d, "group")};
    if (t == "tray") return TrayPicture{Int32(d, "image")};
    if (t == "idle") return IdleTimer{};
    if (t == "list") {
        List l;
        for (const json& i : Array(d, "items")) {
            // One element of the wrong kind refuses the whole list; no partial list is returned.
            if (!i.is_object()) throw Malformed{};
            l.items.push_back(Item(i));
        }
        l.counters.IncomingCount = Int32(d, "in");
        l.counters.OutgoingCount = Int32(d, "out");
        l.counters.BlockedCount = Int32(d, "blocked");
        return l;
    }
    if (t == "question") {
        Question q;
        q.request.Id = Unsigned(d, "id");
        q.request.Text = Text(d, "text");
        q.request.Path = Text(d, "path");
        q.request.Conn = Identity(Object(d, "conn"));
        q.request.Index = Int32(d, "index");
        q.request.Incoming = Flag(d, "incoming");
        // Read as unsigned 32-bit, so -1 is refused instead of turning into the largest uid.
        q.request.Uid = Uint32(d, "uid");
        return q;
    }
    if (t == "closed") return QuestionClosed{Unsigned(d, "id")};
    if (t == "warning") return Warning{Text(d, "text")};
    if (t == "rules") {
        Rules r;
        for (const json& row : Array(d, "rows")) {
            if (!row.is_object()) throw Malformed{};
            r.rows.push_back(RuleRow{Text(row, "path"), Text(row, "code"), Text(row, "name"),
                                     Text(row, "version"), OptionalFlag(row, "site")});
        }
        return r;
    }
    if (t == "refused") {
        // A service of an earlier build does not name the request.
        return Refused{Text(d, "what"), d.contains("request") ? Text(d, "request") : ""};
    }
    if (t == "rule-done")
        return RuleDone{Text(d, "path"), Text(d, "code"), Identity(Object(d, "conn"))};
    if (t == "state") {
        // Every field of this message is required, those of each peer included. A field added
        // later needs an optional reader if states without it are still to be accepted.
        ServiceState s;
        s.kernelMode = Text(d, "mode");
        s.level = Level(d, "level");
        s.counters.IncomingCount = Int32(d, "in");
        s.counters.OutgoingCount = Int32(d, "out");
        s.counters.BlockedCount = Int32(d, "blocked");
        for (const json& p : Array(d, "peers")) {
            if (!p.is_object()) throw Malformed{};
            s.peers.push_back(PeerInfo{Uint32(p, "uid"), Flag(p, "admin"), Flag(p, "main"),
                                       Flag(p, "subscribed")});
        }
        // Not compared with the number of peers decoded, since the two may rightly differ.
        s.peerCount = Uint32(d, "count");
        s.siteFolder = Text(d, "site");
        s.siteRules = Uint32(d, "siteRules");
        return s;
    }
    if (t == "activity") {
        // The texts are taken as they come: kind, type and direction are not checked against the
        // values listed in Messages.h.
        Activity a;
        a.kind = Text(d, "kind");
        a.type = Text(d, "type");
        a.path = Text(d, "path");
        a.remoteAddress = Text(d, "ra");
        a.remotePort = Text(d, "rp");
        a.localPort = Text(d, "lp");
        a.direction = Text(d, "dir");
        a.pid = Int32(d, "pid");
        a.text = Text(d, "text");
        return a;
    }
    throw Malformed{};
}

}  // namespace

std::string ControlSocketPath() {
    // The environment is read on each call. A variable that is set but empty counts as unset.
    const char* s = std::getenv("OV_FW_SOCKET");
    return s != nullptr && *s != '\0' ? std::string(s) : std::string(kDefaultSocket);
}

std::string RequestKind(const Request& r) {
    // Encodes the whole request just to read its name, so the result always equals the name that
    // travels: SetLevel gives "level". The string is copied out before the temporary document goes
    // away.
    return std::visit(EncodeRequestVisitor{}, r)["t"].get<std::string>();
}

std::string EncodeRequest(const Request& r) { return Frame(std::visit(EncodeRequestVisitor{}, r)); }
std::string EncodeEvent(const Event& e) { return Frame(std::visit(EncodeEventVisitor{}, e)); }

namespace {

// The fields of a body of at most `limit` bytes, decoded by `fields`.
template <class T, class F>
std::optional<T> Decode(const uint8_t* body, std::size_t size, std::size_t limit, F fields) {
    // The limit is inclusive and is tested before any parsing: with kMaxRequest, 65536 bytes pass
    // and 65537 do not.
    if (size > limit) return std::nullopt;
    try {
        std::string type;
        // Must stay alive while fields runs, because the readers hand out references into it. The
        // finished message holds its own copies.
        const std::optional<json> d = Parse(body, size, type);
        if (!d) return std::nullopt;
        return fields(type, *d);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Expects the body as FrameReader::Next returns it, with the length already removed.
std::optional<Request> DecodeRequest(const uint8_t* body, std::size_t size) {
    return Decode<Request>(body, size, kMaxRequest, DecodeRequestFields);
}

// Uses the larger limit because lists and rule tables grow with the number of programs.
std::optional<Event> DecodeEvent(const uint8_t* body, std::size_t size) {
    return Decode<Event>(body, size, kMaxEvent, DecodeEventFields);
}

}  // namespace ov::proto
