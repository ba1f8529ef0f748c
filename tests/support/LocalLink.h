// The windows' link to a firewall running in the test's own process: every
// request goes through the service's own request handling (with its checks
// and refusals) by direct calls instead of the socket, so that a window test
// sees the real rule store, logs and monitor behind its clicks and meets the
// refusals the service gives.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "service/ControlRequests.h"
#include "service/Firewall.h"
#include "ui/FirewallLink.h"

class LocalLink final : public FirewallLink, public ov::MonitorView, public ov::EventLoop {
  public:
    // The windows are those of an administrator unless told otherwise.
    explicit LocalLink(ov::Firewall& fw);
    ~LocalLink() override;

    // Who the service takes the windows' user to be.
    ov::ControlPeer peer;

    // --- FirewallLink -----------------------------------------------------------
    bool Administrator() const override { return peer.admin; }
    void Start() override;
    void Tick() override { fw_.RunMonitorCycle(false); }
    bool Connected() const override { return started_; }
    void SetMainWindowVisible(bool visible) override;
    void SetLevel(ov::SecurityLevel level) override;
    void SetRefuseUnasked(bool refuse) override;
    void ForceCycle() override;
    bool RuleCommand(const std::string& path, const char* code,
                     const ov::ConnectionIdentity& conn) override;
    void SetRule(const std::string& path, const std::string& code) override;
    void RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) override;
    void Answer(const ov::ConsentRequest& request, ov::ConsentAnswer answer, bool save) override;
    void ClearLog(bool security) override;
    void Protect(int pid) override;
    void Quit() override { fw_.ThawAll(); }
    std::string ProgramFolder() const override { return fw_.ProgramFolder(); }
    std::string LogFileDate() const override { return fw_.Log().LogFileDate(); }

    // --- MonitorView --------------------------------------------------------------
    ov::SecurityLevel Level() override { return requests_.Level(); }
    bool MainWindowVisible() override { return events_ != nullptr && events_->MainWindowShown(); }
    void SetTrayImage(int image) override;
    void RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) override;
    void StartIdleTimer() override;
    bool ShowConsentPrompt(const ov::ConsentRequest& request) override;
    void ShowServiceAlert(const std::string& text) override;
    void Yield() override;

  private:
    // Hands `r` to the service's request handling and tells the windows
    // what the service would send back; the answer to a question is
    // carried out for `asked`, the question the window was shown.
    void Request(const ov::proto::Request& r, const ov::ConsentRequest* asked = nullptr);
    void SendStatus();

    ov::Firewall& fw_;
    ov::ControlRequests requests_;
    bool started_ = false;
    std::function<void(const std::vector<ov::proto::RuleRow>&)> rulesWaiting_;
};
