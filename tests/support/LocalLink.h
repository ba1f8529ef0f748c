// The windows' link to a firewall running in the test's own process: what
// the service does over the control socket, done by direct calls, so that a
// window test sees the real rule store, logs and monitor behind its clicks.
#pragma once

#include "core/MonitorView.h"
#include "service/Firewall.h"
#include "ui/FirewallLink.h"

class LocalLink final : public FirewallLink, public ov::MonitorView, public ov::EventLoop {
  public:
    explicit LocalLink(ov::Firewall& fw);
    ~LocalLink() override;

    // --- FirewallLink -----------------------------------------------------------
    void Start() override;
    void Tick() override { fw_.RunMonitorCycle(false); }
    bool Connected() const override { return started_; }
    void SetMainWindowVisible(bool visible) override { mainVisible_ = visible; }
    void SetLevel(ov::SecurityLevel level) override { level_ = level; }
    void SetRefuseUnasked(bool refuse) override {
        fw_.SetRefuseUnasked(refuse);
        if (events_) events_->OnUnasked(fw_.RefusesUnasked());
    }
    void ForceCycle() override { fw_.RunMonitorCycle(true); }
    bool RuleCommand(const std::string& path, const char* code,
                     const ov::ConnectionIdentity& conn) override;
    void SetRule(const std::string& path, const std::string& code) override;
    void RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) override;
    void Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) override;
    void ClearLog(bool security) override { fw_.ClearTodaysLog(security); }
    void Protect(int pid) override { fw_.ProtectPid(pid); }
    void Quit() override { fw_.ThawAll(); }
    std::string ProgramFolder() const override { return fw_.ProgramFolder(); }
    std::string LogFileDate() const override { return fw_.Log().LogFileDate(); }

    // --- MonitorView --------------------------------------------------------------
    ov::SecurityLevel Level() override { return level_; }
    bool MainWindowVisible() override { return events_ != nullptr && events_->MainWindowShown(); }
    void SetTrayImage(int image) override;
    void RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) override;
    void StartIdleTimer() override;
    bool ShowConsentPrompt(const ov::ConsentRequest& request) override;
    void ShowServiceAlert(const std::string& text) override;
    void Yield() override;

    // When set, every rule-menu command is refused with this text.
    const char* refuseRules = nullptr;

  private:
    ov::Firewall& fw_;
    ov::SecurityLevel level_ = ov::SecurityLevel::Normal;
    bool mainVisible_ = false;
    bool started_ = false;
};
