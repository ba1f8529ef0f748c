#include "service/ControlServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <utility>

#include "platform/Platform.h"
#include "service/Firewall.h"
#include "store/RuleStore.h"

namespace ov {

namespace {

const char* AnswerName(ConsentAnswer a) {
    return a == ConsentAnswer::Yes ? "Ano" : a == ConsentAnswer::No ? "Ne" : "Zavřeno";
}

}  // namespace

ControlServer::ControlServer(Firewall& fw, Options options)
    : fw_(fw), options_(std::move(options)), limits_(options_.limits) {
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fw_.Log().AddListener(this);
}

ControlServer::~ControlServer() {
    fw_.Log().RemoveListener(this);
    Shutdown();
    if (spareFd_ >= 0) ::close(spareFd_);
}

bool ControlServer::Listen(std::string* error, bool accepting) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return false;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& path = options_.socketPath;
    if (path.empty() || path[0] != '/' || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail("neplatná cesta k řídicímu soketu " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Only a socket left behind by an earlier run is taken away; a file or
    // link of anybody else at that path stays and the start fails.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
            errno = EEXIST;
            return fail("v cestě řídicího soketu je jiný soubor: " + path);
        }
        ::unlink(path.c_str());
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return fail("socket");
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind " + path);
    // Every user may connect; what each may do is decided per connection.
    if (::chmod(path.c_str(), 0666) != 0) return fail("chmod " + path);
    return !accepting || Accepting(error);
}

bool ControlServer::Accepting(std::string* error) {
    if (listenFd_ >= 0 && ::listen(listenFd_, 128) == 0) return true;
    if (error) *error = std::string("listen ") + options_.socketPath + ": " + std::strerror(errno);
    return false;
}

void ControlServer::AddPollFds(std::vector<pollfd>& fds) const {
    if (listenFd_ >= 0) fds.push_back(pollfd{listenFd_, POLLIN, 0});
    for (const Peer& p : peers_) {
        short events = POLLIN;
        if (p.out.size() > p.outOffset) events |= POLLOUT;
        fds.push_back(pollfd{p.fd, events, 0});
    }
}

void ControlServer::Serve(const std::vector<pollfd>& fds, std::size_t first) {
    if (serving_) return;
    serving_ = true;
    for (std::size_t i = first; i < fds.size(); ++i) {
        const pollfd& f = fds[i];
        if (f.revents == 0) continue;
        if (f.fd == listenFd_) {
            Accept();
            continue;
        }
        auto it =
            std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.fd == f.fd; });
        if (it == peers_.end() || it->closing) continue;
        if (f.revents & POLLOUT) Flush(*it);
        if (f.revents & (POLLIN | POLLHUP | POLLERR)) Read(*it);
    }
    serving_ = false;
    DropClosing();
}

void ControlServer::Yield() {
    if (options_.onYield) options_.onYield();
    ServeNow();
}

void ControlServer::ServeNow() {
    if (serving_) return;
    std::vector<pollfd> fds;
    AddPollFds(fds);
    if (fds.empty()) return;
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    Serve(fds, 0);
}

void ControlServer::Shutdown() {
    serving_ = true;
    for (Peer& p : peers_) p.closing = true;
    serving_ = false;
    DropClosing();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(options_.socketPath.c_str());
    }
}

bool ControlServer::IsAdministrator(int fd, uint32_t uid, uint32_t gid) const {
    if (uid == 0) return true;
    if (options_.adminGid < 0) return false;
    const auto admin = static_cast<gid_t>(options_.adminGid);
    if (gid == admin) return true;
    // The supplementary groups the peer had when it connected.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return std::find(groups.begin(), groups.end(), admin) != groups.end();
        }
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t) + 16);
    }
    return false;
}

void ControlServer::Accept() {
    for (int n = 0; n < 64; ++n) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) ShedOne();
            break;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            ::close(fd);
            continue;
        }
        const bool admin = IsAdministrator(fd, cred.uid, cred.gid);
        // Beyond its share a connection is closed at once: the peer sees
        // its connection end before any message.
        if (!limits_.Admit(cred.uid, admin)) {
            ::close(fd);
            continue;
        }
        Peer& p = peers_.emplace_back();
        p.fd = fd;
        p.uid = cred.uid;
        p.admin = admin;
        SendStatus(p);
    }
    ReportLimits();
}

void ControlServer::ShedOne() {
    if (spareFd_ < 0) return;
    ::close(spareFd_);
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    limits_.RefusedUnknown();
}

void ControlServer::Tick() { ReportLimits(); }

void ControlServer::ReportLimits() {
    const std::time_t now = options_.clock ? options_.clock->Now() : std::time(nullptr);
    if (auto line = limits_.Report(now)) fw_.Log().WriteSecurityLog("Warning", *line);
}

void ControlServer::Read(Peer& p) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            p.closing = true;
            return;
        }
        // An oversized frame or a malformed message ends this connection only.
        if (!p.reader.Feed(buf, static_cast<std::size_t>(n))) {
            p.closing = true;
            return;
        }
        while (auto body = p.reader.Next()) {
            const auto request =
                proto::DecodeRequest(reinterpret_cast<const uint8_t*>(body->data()), body->size());
            if (!request) {
                p.closing = true;
                return;
            }
            try {
                Handle(p, *request);
                if (options_.onChange &&
                    !std::holds_alternative<proto::MainWindowShown>(*request) &&
                    !std::holds_alternative<proto::GetRules>(*request) &&
                    !std::holds_alternative<proto::GetState>(*request) &&
                    !std::holds_alternative<proto::Subscribe>(*request) &&
                    !std::holds_alternative<proto::Tool>(*request))
                    options_.onChange(fw_.Level());
            } catch (...) {
                // A request that failed half-way changes nothing more; the
                // connection stays.
            }
            if (p.closing) return;
        }
        if (!p.reader.Feed("", 0)) {
            p.closing = true;
            return;
        }
    }
}

void ControlServer::Flush(Peer& p) {
    while (p.outOffset < p.out.size()) {
        const ssize_t n = ::send(p.fd, p.out.data() + p.outOffset, p.out.size() - p.outOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            p.closing = true;
            return;
        }
        p.outOffset += static_cast<std::size_t>(n);
    }
    if (p.outOffset == p.out.size()) {
        p.out.clear();
        p.outOffset = 0;
    }
}

void ControlServer::Send(Peer& p, const proto::Event& e) {
    if (p.closing) return;
    p.out += proto::EncodeEvent(e);
    // A window that does not read never holds the service up: past the
    // limit it is let go.
    if (p.out.size() - p.outOffset > options_.maxPending) {
        p.closing = true;
        return;
    }
    Flush(p);
}

void ControlServer::SetModeNotice(std::string text) {
    if (text == modeNotice_) return;
    modeNotice_ = std::move(text);
    for (Peer& p : peers_) SendStatus(p);
}

void ControlServer::SendStatus(Peer& p) {
    // One text, so that a window of any version shows all of it.
    std::string notice = fw_.CapabilityNotice();
    if (!notice.empty() && !modeNotice_.empty()) notice += ' ';
    notice += modeNotice_;
    Send(p, proto::Status{fw_.Level(), p.admin, std::move(notice), fw_.RefusesUnasked()});
}

void ControlServer::Drop(std::list<Peer>::iterator it) {
    const std::map<uint64_t, ConsentRequest> open = std::move(it->questions);
    ::close(it->fd);
    limits_.Release(it->uid, it->admin);
    peers_.erase(it);
    for (const auto& [id, request] : open) {
        try {
            fw_.AnswerConsent(request, ConsentAnswer::Closed, false);
            AnnounceAnswer(request, ConsentAnswer::Closed);
        } catch (...) {
        }
    }
}

void ControlServer::DropClosing() {
    if (serving_) return;
    for (auto it = peers_.begin(); it != peers_.end();) {
        auto next = std::next(it);
        if (it->closing) Drop(it);
        it = next;
    }
}

Answerer ControlServer::WhoAnswers(uint32_t uid) {
    bool admin = false;
    for (const Peer& p : peers_) {
        if (p.closing || p.tool) continue;
        if (p.uid == uid) return Answerer::Owner;
        admin = admin || p.admin;
    }
    return admin ? Answerer::Administrator : Answerer::Nobody;
}

SecurityLevel ControlServer::Level() { return fw_.Level(); }

bool ControlServer::MainWindowVisible() {
    return std::any_of(peers_.begin(), peers_.end(),
                       [](const Peer& p) { return p.mainVisible && !p.closing; });
}

void ControlServer::SetTrayImage(int image) {
    for (Peer& p : peers_) Send(p, proto::TrayPicture{image});
}

std::vector<ListItem> ControlServer::VisibleTo(const Peer& p, const std::vector<ListItem>& items) {
    std::vector<ListItem> mine;
    for (const ListItem& i : items) {
        const auto uid = fw_.Os().ProcessUid(i.Conn.ProcessId);
        if (uid && *uid == p.uid) mine.push_back(i);
    }
    return mine;
}

void ControlServer::SendList(Peer& p) {
    // Another user's programs are shown only to administrators.
    Send(p, proto::List{p.admin ? lastItems_ : VisibleTo(p, lastItems_), lastCounters_});
}

void ControlServer::RefreshList(const std::vector<ListItem>& items, const Counters& counters) {
    lastItems_ = items;
    lastCounters_ = counters;
    listCurrent_ = true;
    listMade_ = true;
    for (Peer& p : peers_) {
        if (p.mainVisible) SendList(p);
    }
}

void ControlServer::StartIdleTimer() {
    // The end of every full cycle: one that made no list (no window was
    // shown) leaves the last list behind what is open.
    if (!listMade_) listCurrent_ = false;
    listMade_ = false;
    for (Peer& p : peers_) Send(p, proto::IdleTimer{});
}

bool ControlServer::ShowConsentPrompt(const ConsentRequest& request) {
    // The process's own user first, otherwise an administrator.
    Peer* target = nullptr;
    for (Peer& p : peers_) {
        if (p.closing || p.tool) continue;
        if (p.uid == request.Uid) {
            target = &p;
            break;
        }
        if (p.admin && target == nullptr) target = &p;
    }
    if (target == nullptr) return false;
    target->questions[request.Id] = request;
    Send(*target, proto::Question{request});
    if (target->closing) {
        target->questions.erase(request.Id);
        return false;
    }
    return true;
}

void ControlServer::CloseConsentPrompt(uint64_t id) {
    for (Peer& p : peers_) {
        if (p.questions.erase(id) != 0) Send(p, proto::QuestionClosed{id});
    }
}

void ControlServer::ShowServiceAlert(const std::string& text) {
    for (Peer& p : peers_) {
        if (p.admin) Send(p, proto::Warning{text});
    }
}

proto::ServiceState ControlServer::StateFor(const Peer& p) {
    proto::ServiceState s;
    s.kernelMode = kernelMode_;
    s.level = fw_.Level();
    s.counters = fw_.Count();
    for (const Peer& q : peers_) {
        if (q.closing) continue;
        ++s.peerCount;
        // Who else is connected is an administrator's business.
        if (p.admin || q.uid == p.uid)
            s.peers.push_back(proto::PeerInfo{q.uid, q.admin, q.mainVisible, q.subscribed});
    }
    s.siteFolder = fw_.Site().Folder();
    s.siteRules = static_cast<uint32_t>(fw_.Site().All().size());
    return s;
}

void ControlServer::Announce(const proto::Activity& a, std::optional<uint32_t> uid) {
    for (Peer& p : peers_) {
        if (!p.subscribed || p.closing) continue;
        if (p.admin || (uid && *uid == p.uid)) Send(p, a);
    }
}

void ControlServer::AnnounceAnswer(const ConsentRequest& request, ConsentAnswer answer) {
    if (std::none_of(peers_.begin(), peers_.end(), [](const Peer& p) { return p.subscribed; }))
        return;
    proto::Activity a;
    a.kind = "decision";
    a.type = AnswerName(answer);
    a.path = request.Path;
    a.remoteAddress = request.Conn.RemoteAddress;
    a.remotePort = request.Conn.RemotePort;
    a.localPort = request.Conn.LocalPort;
    a.direction = request.Incoming ? "in" : "out";
    a.pid = request.Conn.ProcessId;
    a.text = std::string("Odpověď na dotaz: ") + AnswerName(answer);
    Announce(a, request.Uid);
}

void ControlServer::OnLogLine(bool security, const std::string& type, const std::string& text,
                              const LogFields& fields) {
    if (std::none_of(peers_.begin(), peers_.end(), [](const Peer& p) { return p.subscribed; }))
        return;
    proto::Activity a;
    if (!security) {
        a.kind = type == "Incoming" || type == "Outbound" ? "connection" : "decision";
    } else {
        a.kind = type == "Low" ? "question" : "security";
    }
    a.type = type;
    a.path = fields.path;
    a.remoteAddress = fields.remoteAddress;
    a.remotePort = fields.remotePort;
    a.localPort = fields.localPort;
    a.direction = fields.direction;
    a.pid = fields.pid;
    a.text = text;
    std::optional<uint32_t> uid;
    if (fields.pid > 0) uid = fw_.Os().ProcessUid(fields.pid);
    Announce(a, uid);
}

}  // namespace ov
