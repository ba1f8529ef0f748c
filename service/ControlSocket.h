// The control socket itself: takes the connections of every local user,
// learns from the kernel who is at the other end of each, keeps their number
// within limits, cuts the byte stream into requests and writes the service's
// messages back without ever waiting on a window. What a request means is
// the handler's business.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "protocol/Messages.h"
#include "service/ControlRequests.h"
#include "service/PeerLimits.h"

namespace ov {

class Clock;
class Logs;

class ControlSocket {
  public:
    // Names one connection for as long as the service runs.
    using Id = uint64_t;

    class Handler {
      public:
        virtual ~Handler() = default;
        // A connection was taken.
        virtual void Opened(Id id, const ControlPeer& peer) = 0;
        // A whole, well-formed request arrived on it.
        virtual void Received(Id id, const ControlPeer& peer, const proto::Request& request) = 0;
        // It has ended and is gone.
        virtual void Closed(Id id) = 0;
    };

    struct Options {
        std::string socketPath;
        // Members of this group (and root) are administrators; -1: root only.
        int64_t adminGid = -1;
        // Output a window has not read yet; past this its connection is closed.
        std::size_t maxPending = 32 * 1024 * 1024;
        // How many connections are kept, per user and in total.
        PeerLimits::Options limits;
        // The wall clock of the refusal notices (the system's when null).
        Clock* clock = nullptr;
    };

    // `log` takes what the connection limits have to say.
    ControlSocket(Options options, Handler& handler, Logs& log);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Creates the socket (a stale socket at the path is replaced; anything
    // else there is left alone and reported) and, unless told to wait,
    // starts taking connections.
    bool Listen(std::string* error, bool accepting);
    // Starts taking connections on a socket made by Listen(error, false).
    bool Accepting(std::string* error);
    void AddPollFds(std::vector<pollfd>& fds) const;
    void Serve(const std::vector<pollfd>& fds, std::size_t first);
    void ServeNow();
    // Closes every connection (each as if its peer went away) and the socket.
    void Shutdown();
    std::size_t Connections() const { return conns_.size(); }
    // Writes what the connection limits have to say.
    void Tick() { ReportLimits(); }
    // True while the limits have more to say later (Tick then has work).
    bool Reporting() const { return limits_.Reporting(); }

    // Queues `e` for the connection and writes what it can at once. A
    // connection that lets too much pile up is closed.
    void Send(Id id, const proto::Event& e);
    // Whether the connection is there and not being closed.
    bool Open(Id id) const;

  private:
    struct Conn {
        Id id = 0;
        int fd = -1;
        ControlPeer peer;
        bool closing = false;
        proto::FrameReader reader{proto::kMaxRequest};
        std::string out;
        std::size_t outOffset = 0;
    };

    void Accept();
    // Takes one connection while the process has no descriptor to spare
    // and closes it at once, so that the listening socket does not stay
    // readable for ever.
    void ShedOne();
    void ReportLimits();
    void Read(Conn& c);
    void Flush(Conn& c);
    void DropClosing();
    // The peer's primary group `gid` and the supplementary ones it had when
    // it connected.
    static std::vector<uint32_t> PeerGroups(int fd, uint32_t gid);
    bool IsAdministrator(uint32_t uid, const std::vector<uint32_t>& groups) const;
    Conn* Find(Id id);
    const Conn* Find(Id id) const;

    Options options_;
    Handler& handler_;
    Logs& log_;
    int listenFd_ = -1;
    std::list<Conn> conns_;
    Id nextId_ = 1;
    bool serving_ = false;
    PeerLimits limits_;
    int spareFd_ = -1;
};

}  // namespace ov
