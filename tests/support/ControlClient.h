// A window's end of the control socket, for tests: sends requests and reads
// back what the service sent, frame by frame.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "protocol/Messages.h"

namespace ov::test {

class ControlClient {
  public:
    // Connects to the socket at `path`; Ok() tells whether it did.
    explicit ControlClient(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    // Takes over a connection made elsewhere (by another user's process, say).
    explicit ControlClient(int connectedFd) : fd_(connectedFd) {}
    ~ControlClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;
    bool Ok() const { return fd_ >= 0; }

    void Send(const proto::Request& r) { SendBytes(proto::EncodeRequest(r)); }
    void SendBytes(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }

    // Every message already sent, in order (the server sends at once).
    std::vector<proto::Event> Events() {
        std::vector<proto::Event> out;
        char buf[65536];
        pollfd p{fd_, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            reader_.Feed(buf, static_cast<std::size_t>(n));
        }
        while (auto body = reader_.Next()) {
            auto e =
                proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()), body->size());
            if (e) out.push_back(std::move(*e));
        }
        return out;
    }
    // The messages of kind T among `events`, in order.
    template <class T>
    static std::vector<T> Of(const std::vector<proto::Event>& events) {
        std::vector<T> out;
        for (const proto::Event& e : events)
            if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
        return out;
    }
    // Every message of kind T already sent, in order.
    template <class T>
    std::vector<T> Received() {
        return Of<T>(Events());
    }
    std::vector<proto::Status> Statuses() { return Received<proto::Status>(); }

    // Whether the service has closed this connection (what it sent before is skipped).
    bool Ended() {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

  private:
    int fd_ = -1;
    proto::FrameReader reader_{proto::kMaxEvent};
};

}  // namespace ov::test
