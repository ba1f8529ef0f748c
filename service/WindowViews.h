// What each connected window is sent: its status, the tray pictures, the
// list of programs (another user's programs to administrators only), the
// questions it may answer, the guard's warnings, and for the command-line
// tool the service's state and its activity, each as far as the user at the
// other end may see it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "protocol/Messages.h"
#include "service/ControlRequests.h"
#include "store/Log.h"

namespace ov {

class Firewall;

class WindowViews {
  public:
    using Id = uint64_t;

    // Where the messages go: one connection each.
    class Outbox {
      public:
        virtual ~Outbox() = default;
        virtual void Send(Id id, const proto::Event& e) = 0;
        // False once the connection is closing (it is sent nothing more).
        virtual bool Open(Id id) const = 0;
    };

    struct Options {
        // A main window was shown while the last list is not what is open
        // now: a full cycle should run (it sends the list to every window
        // shown). Unset: the cycle runs at once.
        std::function<void()> onListWanted;
        // The security level in force.
        std::function<SecurityLevel()> level;
        // The group of the firewall's administrators, named in the windows' texts.
        std::string adminGroup;
    };

    WindowViews(Firewall& fw, Outbox& out, Options options);

    // A connection was taken: it gets its status.
    void Opened(Id id, const ControlPeer& peer);
    // A connection has gone: the questions put to it count as closed, which
    // thaws whatever was frozen for them. Which window a question was put
    // to is noted in the firewall's book of questions.
    void Closed(Id id);
    // What is left of a request of the connection once it was allowed.
    void Carry(Id id, const ControlAction& action);
    // Every window is sent its status again.
    void StatusChanged();

    void SetModeNotice(std::string text);
    void SetKernelMode(std::string mode) { kernelMode_ = std::move(mode); }

    // --- what the monitor shows ---------------------------------------------
    Answerer WhoAnswers(uint32_t uid) const;
    bool MainWindowVisible() const;
    void SetTrayImage(int image);
    void RefreshList(const std::vector<ListItem>& items, const Counters& counters);
    void StartIdleTimer();
    bool ShowConsentPrompt(const ConsentRequest& request);
    void CloseConsentPrompt(uint64_t id);
    void ShowServiceAlert(const std::string& text);
    // A warning about a program of `uid`: to the administrators and to that
    // user's windows, never another user's (unknown: administrators only).
    void ShowPortWarning(const std::string& text, std::optional<uint32_t> uid);
    // A log line, to the subscribed connections that may see it.
    void OnLogLine(bool security, const std::string& type, const std::string& text,
                   const LogFields& fields);

  private:
    struct Window {
        ControlPeer peer;
        bool mainVisible = false;
        bool subscribed = false;  // takes Activity
        bool tool = false;        // the command-line tool: never asked, no window
    };

    void SendStatus(Id id, const Window& w);
    // The last list the monitor made, as far as this window may see it.
    void SendList(Id id, const Window& w);
    void Shown(Id id, Window& w, bool visible);
    void Answer(Id id, const control::Answer& a);
    void BecomeTool(Id id, Window& w);
    proto::ServiceState StateFor(const Window& w) const;
    std::vector<ListItem> VisibleTo(const Window& w, const std::vector<ListItem>& items);
    // Sends `a` to every subscribed connection that may see a process of `uid`
    // (an administrator's sees all; unknown: administrators only).
    void Announce(const proto::Activity& a, std::optional<uint32_t> uid);
    void AnnounceAnswer(const ConsentRequest& request, ConsentAnswer answer);

    Firewall& fw_;
    Outbox& out_;
    Options options_;
    // In the order the connections came: the first of them is asked first.
    std::map<Id, Window> windows_;
    std::vector<ListItem> lastItems_;
    Counters lastCounters_;
    // lastItems_ is what is open now: every cycle since it was made made a
    // list (the monitor makes one only while some main window is shown).
    bool listCurrent_ = false;
    bool listMade_ = false;  // by the cycle now running
    std::string modeNotice_;
    std::string kernelMode_;
};

}  // namespace ov
