// The control server: the windows of every desktop user connect here. Made
// of three parts: the socket (connections, who is at the other end, frames
// and limits), the requests (what each sender may ask for, carried out or
// refused) and the windows' views (what each connection is sent).
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "protocol/Messages.h"
#include "service/ControlRequests.h"
#include "service/ControlSocket.h"
#include "service/PeerLimits.h"
#include "service/WindowViews.h"
#include "store/Clock.h"
#include "store/Log.h"

namespace ov {

class Firewall;

class ControlServer final : public MonitorView,
                            public EventLoop,
                            public LogListener,
                            private ControlSocket::Handler,
                            private WindowViews::Outbox {
  public:
    struct Options {
        std::string socketPath;
        // Members of this group (and root) are administrators; -1: root only.
        int64_t adminGid = -1;
        // Output a window has not read yet; past this its connection is closed.
        std::size_t maxPending = 32 * 1024 * 1024;
        // After a request that may have changed the rules or the level, with the level.
        std::function<void(SecurityLevel)> onChange;
        // Other work of the loop done at every yield of a running cycle
        // (the gate's questions), so that a long cycle holds none of it up.
        std::function<void()> onYield;
        // How many connections are kept, per user and in total.
        PeerLimits::Options limits;
        // The wall clock of the refusal notices (the system's when null).
        Clock* clock = nullptr;
        // A main window was shown while the last list is not what is open
        // now: a full cycle should run (it sends the list to every window
        // shown). Unset: the cycle runs at once.
        std::function<void()> onListWanted;
        // The administrators' group by name, for the refusals.
        std::string adminGroup = "orvanta";
        // How folders are looked at for the rules a plain user may see
        // (the machine's when unset).
        FolderStat folderStat;
    };

    ControlServer(Firewall& fw, Options options);
    ~ControlServer() override;
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket (a stale socket at the path is replaced; anything
    // else there is left alone and reported) and, unless told to wait,
    // starts taking connections.
    bool Listen(std::string* error, bool accepting = true) {
        return socket_.Listen(error, accepting);
    }
    // Starts taking connections on a socket made by Listen(error, false).
    bool Accepting(std::string* error) { return socket_.Accepting(error); }
    // Adds the listening socket and every connection to `fds`.
    void AddPollFds(std::vector<pollfd>& fds) const { socket_.AddPollFds(fds); }
    // Serves what poll reported for the entries AddPollFds added from `first` on.
    void Serve(const std::vector<pollfd>& fds, std::size_t first) { socket_.Serve(fds, first); }
    // One round without waiting: what is already there is served.
    void ServeNow() { socket_.ServeNow(); }
    // Closes every connection (each as if its window went away) and the socket.
    void Shutdown() { socket_.Shutdown(); }

    std::size_t Connections() const { return socket_.Connections(); }
    // Writes what the connection limits have to say (the service's tick).
    void Tick() { socket_.Tick(); }
    // True while the limits have more to say later.
    bool Reporting() const { return socket_.Reporting(); }

    // A notice of how the service watches connections on this machine (empty
    // when nothing is amiss), sent to every window after what the machine
    // does not let the firewall do.
    void SetModeNotice(std::string text) { views_.SetModeNotice(std::move(text)); }
    // How the gate's kernel rules are made (told to the command-line tool);
    // empty while the gate does not run.
    void SetKernelMode(std::string mode) { views_.SetKernelMode(std::move(mode)); }

    // --- LogListener: every log line goes to the subscribed connections ----------
    void OnLogLine(bool security, const std::string& type, const std::string& text,
                   const LogFields& fields) override {
        views_.OnLogLine(security, type, text, fields);
    }

    // --- MonitorView ----------------------------------------------------------
    Answerer WhoAnswers(uint32_t uid) override { return views_.WhoAnswers(uid); }
    SecurityLevel Level() override { return requests_.Level(); }
    bool MainWindowVisible() override { return views_.MainWindowVisible(); }
    void SetTrayImage(int image) override { views_.SetTrayImage(image); }
    void RefreshList(const std::vector<ListItem>& items, const Counters& counters) override {
        views_.RefreshList(items, counters);
    }
    void StartIdleTimer() override { views_.StartIdleTimer(); }
    bool ShowConsentPrompt(const ConsentRequest& request) override {
        return views_.ShowConsentPrompt(request);
    }
    void CloseConsentPrompt(uint64_t id) override { views_.CloseConsentPrompt(id); }
    void ShowServiceAlert(const std::string& text) override { views_.ShowServiceAlert(text); }
    void ShowPortWarning(const std::string& text, std::optional<uint32_t> uid) override {
        views_.ShowPortWarning(text, uid);
    }

    // --- EventLoop --------------------------------------------------------------
    void Yield() override;

  private:
    // --- ControlSocket::Handler --------------------------------------------------
    void Opened(ControlSocket::Id id, const ControlPeer& peer) override;
    void Received(ControlSocket::Id id, const ControlPeer& peer,
                  const proto::Request& request) override;
    void Closed(ControlSocket::Id id) override;

    // --- WindowViews::Outbox -------------------------------------------------------
    void Send(WindowViews::Id id, const proto::Event& e) override { socket_.Send(id, e); }
    bool Open(WindowViews::Id id) const override { return socket_.Open(id); }

    Firewall& fw_;
    Options options_;
    ControlRequests requests_;
    WindowViews views_;
    // Last: its connections end (and tell the views so) before the views go.
    ControlSocket socket_;
};

}  // namespace ov
