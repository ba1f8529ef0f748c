// ovfwctl: the firewall service from the command line, over the control
// socket the windows use and under the same rules: every user may look at
// the state, only root and the administrators' group change rules and
// levels, and another user sees only his own programs.
//
// Exit codes (the manual page lists them too):
//   0  done
//   1  the service refused the request (not an administrator, a rule the
//      site sets, a program that is not running)
//   2  wrong use of the command
//   3  the service does not run (the control socket cannot be reached, or
//      the connection ended)
//   4  the service did not answer as expected (no answer in time, or a
//      message this tool does not understand)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/Messages.h"
#include "store/RuleStore.h"

namespace {

using json = nlohmann::json;
namespace proto = ov::proto;

// Runs one command against the service. The arguments are checked before the socket is opened, the
// connection then announces itself as a tool, and the command function's result becomes the exit
// code. One-shot commands go through Exchange, which sends their requests followed by a request
// for the state and gathers events into a Reply until that state arrives. The events command
// subscribes instead and prints until it is interrupted, its output closes or the connection
// fails. Results go to standard output and errors to standard error.
enum Exit { kOk = 0, kRefused = 1, kUsage = 2, kNotRunning = 3, kNoAnswer = 4 };

// How long a command waits for the service's answer.
constexpr auto kAnswerTime = std::chrono::seconds(20);

// The handler only sets this flag, which is about all a signal handler may do; Connection::Next
// looks at it between waits.
volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

// Kept off standard output, so that a script reading JSON there never meets an error text.
void Error(const std::string& text) { std::fprintf(stderr, "ovfwctl: %s\n", text.c_str()); }

const char* kUsageText =
    "Použití: ovfwctl [--json] PŘÍKAZ\n"
    "\n"
    "Příkazy:\n"
    "  status                   stav služby: brána, úroveň zabezpečení, počty spojení, kdo je "
    "připojen\n"
    "  rules                    seznam pravidel (pravidla správy jsou označena)\n"
    "  rule set CESTA PRAVIDLO  nastaví pravidlo programu (0 ask, 1 block, 2 trust, 3 terminate)\n"
    "  rule remove CESTA        odstraní pravidlo programu\n"
    "  level                    ukáže úroveň zabezpečení\n"
    "  level ÚROVEŇ             nastaví úroveň (normal, block-all, allow-all)\n"
    "  events                   vypisuje nová spojení, rozhodnutí a dotazy jako řádky JSON, "
    "dokud ho nepřerušíte\n"
    "\n"
    "  --json                   výstup ve formátu JSON\n"
    "\n"
    "Návratové kódy: 0 hotovo, 1 služba požadavek odmítla, 2 chybné použití, 3 služba neběží,\n"
    "4 služba neodpověděla, jak má.\n";

// The help goes to standard error here, while --help prints the same text to standard output and
// succeeds. An empty problem prints the help alone.
int Usage(const std::string& problem) {
    if (!problem.empty()) Error(problem);
    std::fputs(kUsageText, stderr);
    return kUsage;
}

// Text of the JSON document; bytes that are not UTF-8 (a program's path
// may hold any) become the replacement character.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Writes a line to standard output; false when nobody reads it any more.
bool Print(const std::string& line) {
    // The flush after each line lets a reader at the end of a pipe see an event at once, and makes
    // a closed pipe show up here as a failure instead of at some later write.
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF) return false;
    return std::fflush(stdout) == 0;
}

// The words used in JSON output. ParseLevel accepts the same three, so a level read from the
// output can be given back to the level command; keep the two in step.
const char* LevelName(ov::SecurityLevel l) {
    return l == ov::SecurityLevel::BlockAll   ? "block-all"
           : l == ov::SecurityLevel::AllowAll ? "allow-all"
                                              : "normal";
}
const char* LevelText(ov::SecurityLevel l) {
    return l == ov::SecurityLevel::BlockAll   ? "Blokovat vše"
           : l == ov::SecurityLevel::AllowAll ? "Povolit vše"
                                              : "Normální"
                                                " (podle pravidel)";
}
// Takes the name or its digit, so "block-all" and "1" give the same level. Matching is exact:
// "Normal" or "01" gives nullopt, which main reports as wrong use.
std::optional<ov::SecurityLevel> ParseLevel(const std::string& s) {
    if (s == "normal" || s == "0") return ov::SecurityLevel::Normal;
    if (s == "block-all" || s == "1") return ov::SecurityLevel::BlockAll;
    if (s == "allow-all" || s == "2") return ov::SecurityLevel::AllowAll;
    return std::nullopt;
}
// A code that the rule store knows passes through unchanged, and only then are the names tried.
// The result is therefore a stored code in either case, which is what SetRule sends and CodeText
// looks up.
std::optional<std::string> ParseCode(const std::string& s) {
    if (ov::rules::IsCode(s)) return s;
    if (s == "ask") return std::string(ov::rules::kAsk);
    if (s == "block") return std::string(ov::rules::kBlock);
    if (s == "trust") return std::string(ov::rules::kTrust);
    if (s == "terminate") return std::string(ov::rules::kTerminate);
    return std::nullopt;
}
// The reverse of the names in ParseCode. A code from the service that this tool does not know
// becomes "unknown", and the JSON list still carries the raw code beside it.
const char* CodeName(const std::string& code) {
    if (code == ov::rules::kAsk) return "ask";
    if (code == ov::rules::kBlock) return "block";
    if (code == ov::rules::kTrust) return "trust";
    if (code == ov::rules::kTerminate) return "terminate";
    return "unknown";
}
const char* CodeText(const std::string& code) {
    if (code == ov::rules::kAsk) return "Žádat souhlas";
    if (code == ov::rules::kBlock) return "Blokovat";
    if (code == ov::rules::kTrust) return "Povolit";
    if (code == ov::rules::kTerminate) return "Ukončit";
    return "?";
}

// One connection to the service's control socket.
class Connection {
  public:
    // The connection owns its descriptor. Pass it by reference, as the commands do: a copy would
    // close the same descriptor a second time.
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Exit code: kOk, or kNotRunning with the reason said.
    int Open(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for its terminating zero, hence >= and not >: with a 108-byte
        // sun_path the longest path accepted is 107 bytes. The copy below takes size() + 1 bytes
        // and relies on this check.
        if (path.empty() || path.size() >= sizeof addr.sun_path) {
            Error("neplatná cesta k řídicímu soketu: " + path);
            return kUsage;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On a failed connect the descriptor stays in fd_ and the destructor closes it. Closing it
        // here could also change errno before the message is built from it.
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            Error("služba Orvanta Firewall neběží nebo nepřijímá spojení (" + path + ": " +
                  std::strerror(errno) + ").");
            return kNotRunning;
        }
        return kOk;
    }

    bool Send(const proto::Request& r) {
        const std::string frame = proto::EncodeRequest(r);
        std::size_t done = 0;
        // A stream socket may take only part of a frame. If 60 of 100 bytes go out, the next round
        // sends the 40 that start at offset 60; stopping early would leave the service waiting in
        // the middle of a frame.
        while (done < frame.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return, so the
            // caller can report it and choose the exit code.
            const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next message; nullopt with `code` set when none came (kNotRunning:
    // the connection ended; kNoAnswer: time-out or not understood; kOk:
    // interrupted by a signal while `forever`).
    std::optional<proto::Event> Next(int& code, bool forever = false) {
        // The deadline belongs to this one call. A command that reads several messages gets the
        // full time for each, and bytes that do not complete a message do not extend it.
        const auto end = std::chrono::steady_clock::now() + kAnswerTime;
        for (;;) {
            // Buffered messages come first, before any wait. One recv can bring several frames; if
            // it brought three, the next two calls are served from here, while a poll first could
            // sleep with a whole message already in hand. A partial frame stays in reader_ between
            // calls.
            if (auto body = reader_.Next()) {
                auto e = proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()),
                                            body->size());
                if (!e) {
                    Error("služba poslala zprávu, které tento program nerozumí.");
                    code = kNoAnswer;
                }
                return e;
            }
            // Looked at on each round, so a signal that breaks the poll below with EINTR leads
            // back here and ends the wait. Messages already buffered are still handed out first.
            if (interrupted) {
                code = kOk;
                return std::nullopt;
            }
            int wait = -1;
            if (!forever) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now());
                // The remainder is cut down to whole milliseconds, so less than one millisecond
                // left counts as time-out. This also keeps zero and negative values out of poll,
                // where a negative wait would mean no limit.
                if (left.count() <= 0) {
                    Error("služba neodpověděla včas.");
                    code = kNoAnswer;
                    return std::nullopt;
                }
                wait = static_cast<int>(left.count());
            }
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, wait);
            if (r < 0 && errno == EINTR) continue;
            // A time-out is not reported here: the next round finds no time left and says so.
            if (r <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes means that the service closed the connection. A reader that rejects the
            // bytes ends the exchange in the same way, since the frames after them could no longer
            // be told apart.
            if (n <= 0 || !reader_.Feed(buf, static_cast<std::size_t>(n))) {
                Error("služba ukončila spojení.");
                code = kNotRunning;
                return std::nullopt;
            }
        }
    }

  private:
    int fd_ = -1;
    proto::FrameReader reader_{proto::kMaxEvent};
};

// What the service said up to the state that closes a command: the
// requests of one connection are served in order, so a refusal of any of
// them arrives before the state asked for after them.
struct Reply {
    // Empty when no such event came before the state, which is different from an event with empty
    // contents.
    std::optional<proto::Status> status;
    std::optional<proto::Rules> rules;
    // Every refusal is kept, in order of arrival; an empty list is what the commands take as
    // success.
    std::vector<std::string> refusals;
    proto::ServiceState state;
};

// Works even with no requests, as Status uses it: the state request alone closes the exchange. A
// refusal is not a failure here, so kOk means only that the state arrived; callers that asked for
// something check Refusals next.
int Exchange(Connection& c, const std::vector<proto::Request>& requests, Reply& reply) {
    for (const proto::Request& r : requests) {
        if (!c.Send(r)) {
            Error("služba ukončila spojení.");
            return kNotRunning;
        }
    }
    if (!c.Send(proto::GetState{})) {
        Error("služba ukončila spojení.");
        return kNotRunning;
    }
    for (;;) {
        int code = kNoAnswer;
        auto e = c.Next(code);
        // An interrupted wait comes back as kOk, which would pass for success with a half-filled
        // reply. A one-shot command cut short has no answer, so it becomes kNoAnswer.
        if (!e) return code == kOk ? kNoAnswer : code;
        // A later Status or Rules event replaces an earlier one. Events of other types, such as a
        // warning sent in the meantime, match no branch and are skipped.
        if (auto* s = std::get_if<proto::Status>(&*e)) {
            reply.status = *s;
        } else if (auto* r = std::get_if<proto::Rules>(&*e)) {
            reply.rules = std::move(*r);
        } else if (auto* f = std::get_if<proto::Refused>(&*e)) {
            reply.refusals.push_back(f->what);
        } else if (auto* st = std::get_if<proto::ServiceState>(&*e)) {
            reply.state = std::move(*st);
            return kOk;
        }
    }
}

// Says the refusals; kRefused when there were any.
int Refusals(const Reply& reply, bool asJson) {
    // Nothing is printed when there was no refusal, so the caller goes on to its own success
    // output.
    if (reply.refusals.empty()) return kOk;
    if (asJson) {
        json j = {{"ok", false}, {"refused", reply.refusals}};
        Print(Dump(j));
    }
    // Printed in JSON mode too: the document goes to standard output and these lines to standard
    // error.
    for (const std::string& what : reply.refusals) Error("služba odmítla: " + what);
    return kRefused;
}

int Status(Connection& c, bool asJson) {
    Reply reply;
    if (int code = Exchange(c, {}, reply); code != kOk) return code;
    const proto::ServiceState& s = reply.state;
    // Without a Status event the user counts as no administrator. This affects only what is
    // displayed.
    const bool admin = reply.status && reply.status->admin;
    if (asJson) {
        json peers = json::array();
        for (const proto::PeerInfo& p : s.peers) {
            peers.push_back({{"uid", p.uid},
                             {"admin", p.admin},
                             {"mainWindow", p.mainVisible},
                             {"events", p.subscribed}});
        }
        // An empty kernelMode is the sign that the gate is not running, in the text output below
        // as well. The peers array can be shorter than the connections count: an ordinary user is
        // told how many are connected but is shown only his own.
        json j = {{"running", true},
                  {"gate", !s.kernelMode.empty()},
                  {"kernelMode", s.kernelMode},
                  {"level", LevelName(s.level)},
                  {"counters",
                   {{"incoming", s.counters.IncomingCount},
                    {"outgoing", s.counters.OutgoingCount},
                    {"blocked", s.counters.BlockedCount}}},
                  {"connections", s.peerCount},
                  {"peers", std::move(peers)},
                  {"admin", admin},
                  {"siteFolder", s.siteFolder},
                  {"siteRules", s.siteRules}};
        // The key is left out when there is no notice, so readers must not expect it.
        if (reply.status && !reply.status->notice.empty()) j["notice"] = reply.status->notice;
        Print(Dump(j));
        return kOk;
    }
    std::string out = "Služba Orvanta Firewall běží.\n";
    out += "Brána: " +
           (s.kernelMode.empty() ? std::string("neběží (spojení se kontrolují jen po navázání)")
                                 : "rozhoduje o každém novém spojení (" + s.kernelMode + ")") +
           "\n";
    out += std::string("Úroveň zabezpečení: ") + LevelText(s.level) + "\n";
    out += "Spojení: příchozí " + std::to_string(s.counters.IncomingCount) + ", odchozí " +
           std::to_string(s.counters.OutgoingCount) + ", zablokovaná " +
           std::to_string(s.counters.BlockedCount) + "\n";
    out += "Připojeno k řídicímu soketu: " + std::to_string(s.peerCount) + "\n";
    for (const proto::PeerInfo& p : s.peers) {
        out += "  uživatel " + std::to_string(p.uid) + (p.admin ? " (správce)" : "") +
               (p.mainVisible ? ", hlavní okno" : "") + (p.subscribed ? ", odebírá události" : "") +
               "\n";
    }
    out += "Pravidla správy: " + std::to_string(s.siteRules) + " (" + s.siteFolder + ")\n";
    out += std::string("Vy: ") + (admin ? "správce" : "bez práva měnit pravidla a úroveň");
    if (reply.status && !reply.status->notice.empty()) out += "\n" + reply.status->notice;
    Print(out);
    return kOk;
}

int Rules(Connection& c, bool asJson) {
    Reply reply;
    if (int code = Exchange(c, {proto::GetRules{}}, reply); code != kOk) return code;
    // Comes before any output, so that a refused request is not shown as an empty list of rules.
    if (int code = Refusals(reply, asJson); code != kOk) return code;
    const std::vector<proto::RuleRow> rows = reply.rules ? reply.rules->rows : decltype(rows){};
    if (asJson) {
        json list = json::array();
        for (const proto::RuleRow& r : rows) {
            list.push_back({{"path", r.path},
                            {"code", r.code},
                            {"rule", CodeName(r.code)},
                            {"site", r.site},
                            {"name", r.name},
                            {"version", r.version}});
        }
        Print(Dump(json{{"rules", std::move(list)}}));
        return kOk;
    }
    // Columns are separated by tabs, and the name column is missing when the name is empty.
    std::string out;
    for (const proto::RuleRow& r : rows) {
        out += std::string(CodeText(r.code)) + (r.site ? " [správa]" : "") + "\t" + r.path;
        if (!r.name.empty()) out += "\t" + r.name;
        out += "\n";
    }
    if (rows.empty()) out = "Žádná pravidla.\n";
    // Each row already ends in a newline, so Print, which adds one, would leave a blank line at
    // the end.
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return kOk;
}

// Serves both rule commands: an empty code asks for the rule's removal, and the text output words
// the result accordingly. Success means that the service sent no refusal before its state; the
// rule is not read back.
int SetRule(Connection& c, bool asJson, const std::string& path, const std::string& code) {
    Reply reply;
    if (int r = Exchange(c, {proto::SetRule{path, code}}, reply); r != kOk) return r;
    if (int r = Refusals(reply, asJson); r != kOk) return r;
    if (asJson) {
        Print(Dump(json{{"ok", true}, {"path", path}, {"code", code}}));
    } else {
        Print(code.empty() ? "Pravidlo programu " + path + " bylo odstraněno."
                           : "Pravidlo programu " + path + ": " + CodeText(code) + ".");
    }
    return kOk;
}

int Level(Connection& c, bool asJson, const std::optional<ov::SecurityLevel>& set) {
    Reply reply;
    std::vector<proto::Request> requests;
    // Without a level nothing is asked beyond the state, so showing and setting the level share
    // the rest of the function.
    if (set) requests.push_back(proto::SetLevel{*set});
    if (int r = Exchange(c, requests, reply); r != kOk) return r;
    if (int r = Refusals(reply, asJson); r != kOk) return r;
    // Taken from the state the service sent after handling the request, not from the argument, so
    // the output shows the level really in force.
    const ov::SecurityLevel level = reply.state.level;
    if (asJson) {
        Print(Dump(json{{"ok", true}, {"level", LevelName(level)}}));
    } else {
        Print(std::string("Úroveň zabezpečení: ") + LevelText(level));
    }
    return kOk;
}

// Does not use Exchange, because there is no closing state to wait for: the stream has no natural
// end.
int Events(Connection& c) {
    if (!c.Send(proto::Subscribe{})) {
        Error("služba ukončila spojení.");
        return kNotRunning;
    }
    for (;;) {
        int code = kNoAnswer;
        // Waits with no deadline, since a quiet network may bring no event for hours.
        auto e = c.Next(code, true);
        // Stopping with Ctrl+C gives kOk here and so exits with 0; a lost connection or an
        // unreadable message keeps its own code.
        if (!e) return code;
        // Activities and questions are printed with the same nine keys, so one parser reads both;
        // "kind" tells them apart. Other events are passed over.
        if (auto* a = std::get_if<proto::Activity>(&*e)) {
            json j = {{"kind", a->kind},
                      {"type", a->type},
                      {"path", a->path},
                      {"remoteAddress", a->remoteAddress},
                      {"remotePort", a->remotePort},
                      {"localPort", a->localPort},
                      {"direction", a->direction},
                      {"pid", a->pid},
                      {"text", a->text}};
            // Nobody reads any more (a pipe closed): done.
            if (!Print(Dump(j))) return kOk;
        } else if (auto* q = std::get_if<proto::Question>(&*e)) {
            // A question put to this user (the tool does not answer it).
            json j = {{"kind", "question"},
                      {"type", "Question"},
                      {"path", q->request.Path},
                      {"remoteAddress", q->request.Conn.RemoteAddress},
                      {"remotePort", q->request.Conn.RemotePort},
                      {"localPort", q->request.Conn.LocalPort},
                      {"direction", q->request.Incoming ? "in" : "out"},
                      {"pid", q->request.Conn.ProcessId},
                      {"text", q->request.Text}};
            if (!Print(Dump(j))) return kOk;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Without this, a closed output pipe would kill the process at the next write. Ignored, the
    // write fails instead, Print returns false and the events command ends with 0.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    // No SA_RESTART is set: interrupted calls return EINTR, and the loops in Connection decide
    // whether to go on.
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    bool asJson = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // --json and --help are recognised in any position, but other words starting with a dash
        // are unknown options only before the command. After it they are arguments: in "rule set
        // /usr/bin/x -1" the "-1" reaches ParseCode and is reported as an unknown rule.
        const std::string a = argv[i];
        if (a == "--json") {
            asJson = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsageText, stdout);
            return kOk;
        } else if (a.size() > 1 && a[0] == '-' && args.empty()) {
            return Usage("neznámá volba " + a);
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return Usage("chybí příkaz");

    // What to do, checked before the service is asked anything.
    const std::string& cmd = args[0];
    std::optional<ov::SecurityLevel> level;
    // The code stays empty for "rule remove", which is how SetRule tells a removal from a setting.
    std::string path, code;
    if (cmd == "status" || cmd == "rules" || cmd == "events") {
        if (args.size() != 1) return Usage("příkaz " + cmd + " nemá další argumenty");
    } else if (cmd == "level") {
        if (args.size() > 2) return Usage("příkaz level má nejvýš jeden argument");
        if (args.size() == 2) {
            level = ParseLevel(args[1]);
            if (!level) return Usage("neznámá úroveň " + args[1]);
        }
    } else if (cmd == "rule") {
        if (args.size() >= 2 && args[1] == "set" && args.size() == 4) {
            path = args[2];
            const auto c = ParseCode(args[3]);
            if (!c) return Usage("neznámé pravidlo " + args[3]);
            code = *c;
        } else if (args.size() == 3 && args[1] == "remove") {
            path = args[2];
        } else {
            return Usage("použití: rule set CESTA PRAVIDLO, nebo rule remove CESTA");
        }
        // Applies to setting and removing alike. A relative path would depend on this tool's
        // working directory, which the service does not share.
        if (path.empty() || path[0] != '/') return Usage("cesta k programu musí být úplná");
    } else {
        return Usage("neznámý příkaz " + cmd);
    }

    Connection c;
    if (int r = c.Open(proto::ControlSocketPath()); r != kOk) return r;
    // First of all: this connection is no window, never to be asked.
    if (!c.Send(proto::Tool{})) {
        Error("služba ukončila spojení.");
        return kNotRunning;
    }
    // An exception, for instance from building the JSON, becomes a message and an exit code
    // instead of ending the process abruptly.
    try {
        if (cmd == "status") return Status(c, asJson);
        if (cmd == "rules") return Rules(c, asJson);
        if (cmd == "rule") return SetRule(c, asJson, path, code);
        if (cmd == "level") return Level(c, asJson, level);
        return Events(c);
    } catch (const std::exception& e) {
        Error(e.what());
        return kNoAnswer;
    }
}
