// The control socket: the windows of every desktop user connect here. The
// server checks who is at the other end of each connection, hands out what
// the monitor shows (list, tray pictures, questions, warnings) to the windows
// that may see it, and carries out what the windows ask for when the sender
// may ask for it.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "protocol/Messages.h"
#include "service/PeerLimits.h"
#include "store/Clock.h"
#include "store/Log.h"

namespace ov {

class Firewall;

class ControlServer final : public MonitorView, public EventLoop, public LogListener {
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
    };

    ControlServer(Firewall& fw, Options options);
    ~ControlServer() override;
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Creates the socket (a stale socket at the path is replaced; anything
    // else there is left alone and reported) and, unless told to wait,
    // starts taking connections.
    bool Listen(std::string* error, bool accepting = true);
    // Starts taking connections on a socket made by Listen(error, false).
    bool Accepting(std::string* error);
    // Adds the listening socket and every connection to `fds`.
    void AddPollFds(std::vector<pollfd>& fds) const;
    // Serves what poll reported for the entries AddPollFds added from `first` on.
    void Serve(const std::vector<pollfd>& fds, std::size_t first);
    // One round without waiting: what is already there is served.
    void ServeNow();
    // Closes every connection (each as if its window went away) and the socket.
    void Shutdown();

    std::size_t Connections() const { return peers_.size(); }
    // Writes what the connection limits have to say (the service's tick).
    void Tick();

    // A notice of how the service watches connections on this machine (empty
    // when nothing is amiss), sent to every window after what the machine
    // does not let the firewall do.
    void SetModeNotice(std::string text);
    // How the gate's kernel rules are made (told to the command-line tool);
    // empty while the gate does not run.
    void SetKernelMode(std::string mode) { kernelMode_ = std::move(mode); }

    // --- LogListener: every log line goes to the subscribed connections ----------
    void OnLogLine(bool security, const std::string& type, const std::string& text,
                   const LogFields& fields) override;

    // --- MonitorView ----------------------------------------------------------
    Answerer WhoAnswers(uint32_t uid) override;
    SecurityLevel Level() override;
    bool MainWindowVisible() override;
    void SetTrayImage(int image) override;
    void RefreshList(const std::vector<ListItem>& items, const Counters& counters) override;
    void StartIdleTimer() override;
    bool ShowConsentPrompt(const ConsentRequest& request) override;
    void CloseConsentPrompt(uint64_t id) override;
    void ShowServiceAlert(const std::string& text) override;

    // --- EventLoop --------------------------------------------------------------
    void Yield() override;

  private:
    struct Peer {
        int fd = -1;
        uint32_t uid = 0;
        bool admin = false;
        bool mainVisible = false;
        bool closing = false;
        bool subscribed = false;  // takes Activity
        bool tool = false;        // the command-line tool: never asked, no window
        proto::FrameReader reader{proto::kMaxRequest};
        std::string out;
        std::size_t outOffset = 0;
        std::map<uint64_t, ConsentRequest> questions;  // put to this window, not yet answered
    };

    void Accept();
    // Takes one connection while the process has no descriptor to spare
    // and closes it at once, so that the listening socket does not stay
    // readable for ever.
    void ShedOne();
    void ReportLimits();
    void Read(Peer& p);
    void Flush(Peer& p);
    void Send(Peer& p, const proto::Event& e);
    void Handle(Peer& p, const proto::Request& r);
    bool Refuse(Peer& p, const std::string& request, const std::string& what);
    void SendStatus(Peer& p);
    // The last list the monitor made, as far as this window may see it.
    void SendList(Peer& p);
    // Ends a connection: its open questions count as closed, which thaws
    // whatever was frozen for them.
    void Drop(std::list<Peer>::iterator it);
    void DropClosing();
    bool IsAdministrator(int fd, uint32_t uid, uint32_t gid) const;
    std::vector<ListItem> VisibleTo(const Peer& p, const std::vector<ListItem>& items);
    proto::ServiceState StateFor(const Peer& p);
    // Sends `a` to every subscribed connection that may see a process of `uid`
    // (an administrator's sees all; unknown: administrators only).
    void Announce(const proto::Activity& a, std::optional<uint32_t> uid);
    void AnnounceAnswer(const ConsentRequest& request, ConsentAnswer answer);

    Firewall& fw_;
    Options options_;
    int listenFd_ = -1;
    std::list<Peer> peers_;
    std::vector<ListItem> lastItems_;
    Counters lastCounters_;
    // lastItems_ is what is open now: every cycle since it was made made a
    // list (the monitor makes one only while some main window is shown).
    bool listCurrent_ = false;
    bool listMade_ = false;  // by the cycle now running
    bool serving_ = false;
    std::string modeNotice_;
    std::string kernelMode_;
    PeerLimits limits_;
    int spareFd_ = -1;
};

}  // namespace ov
