// The monitor's view of the windows and of the event loop, over Qt.
#pragma once

#include "core/MonitorView.h"

class frmMain;

namespace ov {
class Firewall;
}

class QtView final : public ov::MonitorView, public ov::EventLoop {
  public:
    QtView(ov::Firewall& fw, frmMain& main) : fw_(fw), main_(main) {}

    ov::SecurityLevel Level() override;
    bool MainWindowVisible() override;
    void SetTrayImage(int image) override;
    void RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) override;
    void StartIdleTimer() override;
    bool ShowConsentPrompt(const ov::ConsentRequest& request) override;
    void ShowServiceAlert(const std::string& text) override;

    void Yield() override;

  private:
    ov::Firewall& fw_;
    frmMain& main_;
};
