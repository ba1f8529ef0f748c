// What the windows ask of the firewall, and what the firewall tells them.
// OV_FW speaks to the service over the control socket (ServiceLink); the
// window tests put a firewall of their own behind the same interface.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "core/Types.h"
#include "protocol/Messages.h"
#include "service/ServiceConfig.h"

// What the firewall tells the windows. QtView carries it out.
class LinkEvents {
  public:
    virtual ~LinkEvents() = default;
    // The level in force, whether this user may change rules and levels, and
    // what the service cannot do on this machine.
    virtual void OnStatus(ov::SecurityLevel level, bool admin, const std::string& notice) = 0;
    // The service came or went.
    virtual void OnConnection(bool connected) = 0;
    virtual void SetTrayImage(int image) = 0;
    virtual void RefreshList(const std::vector<ov::ListItem>& items,
                             const ov::Counters& counters) = 0;
    virtual void StartIdleTimer() = 0;
    // Opens a question window; false when it could not be shown.
    virtual bool ShowQuestion(const ov::ConsentRequest& request) = 0;
    // The firewall ended a question itself.
    virtual void CloseQuestion(uint64_t id) = 0;
    virtual void ShowWarning(const std::string& text) = 0;
    // A request was refused (no right to it, or the program is gone).
    virtual void OnRefused(const std::string& what) = 0;
    // A rule-menu command was carried out by the firewall.
    virtual void OnRuleDone(const std::string& path, const std::string& code,
                            const ov::ConnectionIdentity& conn) = 0;
    // What happens to unknown programs while nobody may answer (with every status).
    virtual void OnUnasked(bool refuse) = 0;
    // Whether the main window is shown (the firewall asks while it runs a cycle).
    virtual bool MainWindowShown() = 0;
};

class FirewallLink {
  public:
    virtual ~FirewallLink() = default;

    void SetEvents(LinkEvents* events) { events_ = events; }

    // Shows the refusal of a request: the window that sends a request of
    // `kind` (proto::RequestKind) names itself here first, so that a refusal
    // is shown where the user acted. Without one, the main window shows it.
    using RefusalFn = std::function<void(const std::string& what)>;
    void RefuseTo(const std::string& kind, RefusalFn show) { refusalTo_[kind] = std::move(show); }
    // Whether this user administers the firewall, as far as the windows know.
    virtual bool Administrator() const { return true; }
    // The group whose members administer the firewall, named where a window
    // tells a user why he may not do something.
    virtual std::string AdminGroup() const { return ov::kAdminGroup; }

    // Start-up: connects (and keeps connecting while the service is away).
    virtual void Start() = 0;
    // Every 100 ms while the windows run.
    virtual void Tick() {}
    virtual bool Connected() const = 0;

    virtual void SetMainWindowVisible(bool visible) = 0;
    virtual void SetLevel(ov::SecurityLevel level) = 0;
    // Unknown programs refused (true) or let through while nobody may answer.
    virtual void SetRefuseUnasked(bool refuse) = 0;
    // Apply the rules now, even when the connections did not change.
    virtual void ForceCycle() = 0;
    // A rule-menu command for the program of a row (see proto::RuleCommand).
    // False when it could not be sent; otherwise the answer comes later as
    // OnRuleDone or OnRefused.
    virtual bool RuleCommand(const std::string& path, const char* code,
                             const ov::ConnectionIdentity& conn) = 0;
    // A rule set or (empty code) removed in "Aplikace".
    virtual void SetRule(const std::string& path, const std::string& code) = 0;
    // Every stored rule with names; `done` may run later.
    virtual void RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) = 0;
    virtual void Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) = 0;
    virtual void ClearLog(bool security) = 0;
    // A process that shows our windows is never frozen.
    virtual void Protect(int pid) = 0;
    // The windows leave ("Ukončit"): whatever was frozen for their questions runs again.
    virtual void Quit() = 0;

    // The program folder (logs, the info page) and today's log file stem.
    virtual std::string ProgramFolder() const = 0;
    virtual std::string LogFileDate() const = 0;

  protected:
    // Hands a refusal to the window that made the request, else to the events.
    void Refused(const std::string& kind, const std::string& what) {
        auto it = refusalTo_.find(kind);
        if (it != refusalTo_.end() && it->second) {
            it->second(what);
        } else if (events_) {
            events_->OnRefused(what);
        }
    }

    LinkEvents* events_ = nullptr;

  private:
    std::map<std::string, RefusalFn> refusalTo_;
};
