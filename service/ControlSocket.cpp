#include "service/ControlSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "store/Clock.h"
#include "store/Log.h"

namespace ov {

ControlSocket::ControlSocket(Options options, Handler& handler, Logs& log)
    : options_(std::move(options)), handler_(handler), log_(log), limits_(options_.limits) {
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

ControlSocket::~ControlSocket() {
    Shutdown();
    if (spareFd_ >= 0) ::close(spareFd_);
}

bool ControlSocket::Listen(std::string* error, bool accepting) {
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

bool ControlSocket::Accepting(std::string* error) {
    if (listenFd_ >= 0 && ::listen(listenFd_, 128) == 0) return true;
    if (error) *error = std::string("listen ") + options_.socketPath + ": " + std::strerror(errno);
    return false;
}

void ControlSocket::AddPollFds(std::vector<pollfd>& fds) const {
    if (listenFd_ >= 0) fds.push_back(pollfd{listenFd_, POLLIN, 0});
    for (const Conn& c : conns_) {
        short events = POLLIN;
        if (c.out.size() > c.outOffset) events |= POLLOUT;
        fds.push_back(pollfd{c.fd, events, 0});
    }
}

void ControlSocket::Serve(const std::vector<pollfd>& fds, std::size_t first) {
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
            std::find_if(conns_.begin(), conns_.end(), [&](const Conn& c) { return c.fd == f.fd; });
        if (it == conns_.end() || it->closing) continue;
        if (f.revents & POLLOUT) Flush(*it);
        if (f.revents & (POLLIN | POLLHUP | POLLERR)) Read(*it);
    }
    serving_ = false;
    DropClosing();
}

void ControlSocket::ServeNow() {
    if (serving_) return;
    std::vector<pollfd> fds;
    AddPollFds(fds);
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) return Serve(fds, 0);
    // Nothing came: a connection let go since still goes now.
    DropClosing();
}

void ControlSocket::Shutdown() {
    for (Conn& c : conns_) c.closing = true;
    DropClosing();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(options_.socketPath.c_str());
    }
}

std::vector<uint32_t> ControlSocket::PeerGroups(int fd, uint32_t gid) {
    std::vector<uint32_t> out{gid};
    // The supplementary groups the peer had when it connected.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            out.insert(out.end(), groups.begin(), groups.end());
            break;
        }
        if (errno != ERANGE) break;
        groups.resize(len / sizeof(gid_t) + 16);
    }
    return out;
}

bool ControlSocket::IsAdministrator(uint32_t uid, const std::vector<uint32_t>& groups) const {
    if (uid == 0) return true;
    if (options_.adminGid < 0) return false;
    const auto admin = static_cast<uint32_t>(options_.adminGid);
    return std::find(groups.begin(), groups.end(), admin) != groups.end();
}

void ControlSocket::Accept() {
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
        std::vector<uint32_t> groups = PeerGroups(fd, cred.gid);
        const bool admin = IsAdministrator(cred.uid, groups);
        // Beyond its share a connection is closed at once: the peer sees
        // its connection end before any message.
        if (!limits_.Admit(cred.uid, admin)) {
            ::close(fd);
            continue;
        }
        Conn& c = conns_.emplace_back();
        c.id = nextId_++;
        c.fd = fd;
        c.peer = ControlPeer{cred.uid, admin, std::move(groups)};
        handler_.Opened(c.id, c.peer);
    }
    ReportLimits();
}

void ControlSocket::ShedOne() {
    if (spareFd_ < 0) return;
    ::close(spareFd_);
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    limits_.RefusedUnknown();
}

void ControlSocket::ReportLimits() {
    const std::time_t now = options_.clock ? options_.clock->Now() : std::time(nullptr);
    if (auto line = limits_.Report(now)) log_.WriteSecurityLog("Warning", *line);
}

void ControlSocket::Read(Conn& c) {
    // One read a round: a connection that never stops writing is served a
    // buffer at a time, between the other connections and the loop's other
    // work, and never holds the loop to itself.
    char buf[16384];
    ssize_t n;
    do {
        n = ::recv(c.fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The peer gone, or an oversized frame or a malformed message: this
    // connection ends, the others stay.
    if (n <= 0 || !c.reader.Feed(buf, static_cast<std::size_t>(n))) {
        c.closing = true;
        return;
    }
    while (auto body = c.reader.Next()) {
        const auto request =
            proto::DecodeRequest(reinterpret_cast<const uint8_t*>(body->data()), body->size());
        if (!request) {
            c.closing = true;
            return;
        }
        handler_.Received(c.id, c.peer, *request);
        if (c.closing) return;
    }
    if (!c.reader.Feed("", 0)) c.closing = true;
}

void ControlSocket::Flush(Conn& c) {
    while (c.outOffset < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.outOffset, c.out.size() - c.outOffset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            c.closing = true;
            return;
        }
        c.outOffset += static_cast<std::size_t>(n);
    }
    if (c.outOffset == c.out.size()) {
        c.out.clear();
        c.outOffset = 0;
    }
}

void ControlSocket::Send(Id id, const proto::Event& e) {
    Conn* c = Find(id);
    if (c == nullptr || c->closing) return;
    c->out += proto::EncodeEvent(e);
    // A window that does not read never holds the service up: past the
    // limit it is let go.
    if (c->out.size() - c->outOffset > options_.maxPending) {
        c->closing = true;
        return;
    }
    Flush(*c);
}

bool ControlSocket::Open(Id id) const {
    const Conn* c = Find(id);
    return c != nullptr && !c->closing;
}

ControlSocket::Conn* ControlSocket::Find(Id id) {
    for (Conn& c : conns_)
        if (c.id == id) return &c;
    return nullptr;
}

const ControlSocket::Conn* ControlSocket::Find(Id id) const {
    for (const Conn& c : conns_)
        if (c.id == id) return &c;
    return nullptr;
}

void ControlSocket::DropClosing() {
    if (serving_) return;
    // What the handler does for a connection gone may close others, or
    // serve the socket again: the list is looked at afresh each time.
    for (;;) {
        auto it =
            std::find_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.closing; });
        if (it == conns_.end()) return;
        const Id id = it->id;
        ::close(it->fd);
        limits_.Release(it->peer.uid, it->peer.admin);
        conns_.erase(it);
        handler_.Closed(id);
    }
}

}  // namespace ov
