// The messages between the firewall service and the windows. Each message
// travels as one frame: four bytes of length (big-endian), then a CBOR map
// that names the protocol version, the message and its fields. Texts travel
// as byte strings, so program paths that are not valid UTF-8 arrive as they
// were sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/MonitorView.h"
#include "core/Types.h"

namespace ov::proto {

inline constexpr uint32_t kVersion = 1;
inline constexpr const char* kDefaultSocketFolder = "/run/orvanta-firewall";
inline constexpr const char* kDefaultSocket = "/run/orvanta-firewall/control";
// The control socket: OV_FW_SOCKET when it is set, else the default.
std::string ControlSocketPath();
// Largest body a window may send, and the largest the service sends (a list
// of every program on the network fits many times over).
inline constexpr std::size_t kMaxRequest = 64 * 1024;
inline constexpr std::size_t kMaxEvent = 16 * 1024 * 1024;

// --- window -> service -------------------------------------------------------
struct MainWindowShown {
    bool visible = false;
};
struct ForceCycle {};
struct SetLevel {
    SecurityLevel level = SecurityLevel::Normal;
};
// What happens to unknown programs while nobody may answer (administrators only).
struct SetUnasked {
    bool refuse = false;
};
// A command of the main window's rule menu for the program of one row: acts
// only while that process still runs. Rule "3" also ends it.
struct RuleCommand {
    std::string path;
    std::string code;
    ConnectionIdentity conn;
};
// A change in "Aplikace": an empty code removes the program's rule.
struct SetRule {
    std::string path;
    std::string code;
};
struct GetRules {};
struct Answer {
    uint64_t id = 0;
    ConsentAnswer answer = ConsentAnswer::Closed;
    bool save = false;
};
struct ClearLog {
    bool security = false;  // today's security log, else today's traffic log
};
// A process that shows our windows (display server, window manager).
struct Protect {
    int32_t pid = 0;
};

// This connection is the command-line tool's, not a window: it is never
// asked a question and never counts as a window of its user.
struct Tool {};
// The state of the service for the command-line tool (answered by ServiceState).
struct GetState {};
// From now on this connection is told of new connections, decisions and
// questions (Activity), as far as it may see them.
struct Subscribe {};

using Request = std::variant<MainWindowShown, ForceCycle, SetLevel, RuleCommand, SetRule, GetRules,
                             Answer, ClearLog, Protect, SetUnasked, GetState, Subscribe, Tool>;

// --- service -> window -------------------------------------------------------
struct Status {
    SecurityLevel level = SecurityLevel::Normal;
    bool admin = false;          // this window may change rules and levels
    std::string notice;          // what the service cannot do on this machine; empty when all works
    bool refuseUnasked = false;  // with nobody to ask, unknown programs are refused
    // The group whose members administer the firewall, as the service was
    // set up; empty from a service that does not say.
    std::string adminGroup;
};
struct TrayPicture {
    int32_t image = 0;
};
struct IdleTimer {};
struct List {
    std::vector<ListItem> items;
    Counters counters;
};
struct Question {
    ConsentRequest request;
};
// The service ended a question itself (its program is gone or was answered elsewhere).
struct QuestionClosed {
    uint64_t id = 0;
};
struct Warning {
    std::string text;
};
struct RuleRow {
    std::string path;
    std::string code;
    std::string name;
    std::string version;
    bool site = false;  // set by the site: not changeable by the user
};
struct Rules {
    std::vector<RuleRow> rows;
};
// A request this window may not make, or that failed.
struct Refused {
    std::string what;
    std::string request;  // RequestKind of the request refused; empty when not told
};
// A rule-menu command was carried out: the rule is stored (and the program
// ended for rule Terminate). Sent to the window that asked, after the change.
struct RuleDone {
    std::string path;
    std::string code;
    ConnectionIdentity conn;
};

// One connection to the control socket.
struct PeerInfo {
    uint32_t uid = 0;
    bool admin = false;
    bool mainVisible = false;  // shows the main window
    bool subscribed = false;   // takes Activity (the command-line tool's events)
};
struct ServiceState {
    std::string kernelMode;  // how the gate's kernel rules are made; empty: no gate
    SecurityLevel level = SecurityLevel::Normal;
    Counters counters;
    std::vector<PeerInfo> peers;  // an administrator sees all, another user only his own
    uint32_t peerCount = 0;       // every connection, whoever may see them
    std::string siteFolder;
    uint32_t siteRules = 0;  // programs the site sets a rule for
};
// Something the service did or met, for a subscribed connection.
struct Activity {
    std::string kind;  // "connection", "decision", "question"
    std::string type;  // the log line's type ("Outbound", "Blocked", "Low", ...) or the answer
    std::string path;
    std::string remoteAddress;
    std::string remotePort;
    std::string localPort;
    std::string direction;  // "in", "out" or empty
    int32_t pid = 0;
    std::string text;
};

using Event = std::variant<Status, TrayPicture, IdleTimer, List, Question, QuestionClosed, Warning,
                           Rules, Refused, RuleDone, ServiceState, Activity>;

// Visits a message with one lambda for each kind.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The name a request travels under ("clear", "level", ...).
std::string RequestKind(const Request& r);

// Whole frames, length prefix included.
std::string EncodeRequest(const Request& r);
std::string EncodeEvent(const Event& e);

// A body without its length prefix. Anything malformed, of another version,
// nested too deeply or with a field of the wrong kind gives nullopt.
std::optional<Request> DecodeRequest(const uint8_t* body, std::size_t size);
std::optional<Event> DecodeEvent(const uint8_t* body, std::size_t size);

// Cuts a byte stream into frame bodies.
class FrameReader {
  public:
    explicit FrameReader(std::size_t maxBody) : maxBody_(maxBody) {}

    // Takes received bytes. False once a frame announces more than the
    // limit: the stream cannot be trusted any more and must be closed.
    bool Feed(const char* data, std::size_t size);
    // The next complete body, if one is there.
    std::optional<std::string> Next();
    // Bytes received and not yet handed out.
    std::size_t Buffered() const { return buffer_.size() - offset_; }

  private:
    std::size_t maxBody_;
    std::string buffer_;
    std::size_t offset_ = 0;
    bool broken_ = false;
};

}  // namespace ov::proto
