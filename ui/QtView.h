// What the firewall tells the windows, carried out with Qt.
#pragma once

#include <functional>

#include "ui/FirewallLink.h"

class frmMain;

// Passes each event on to the main window or to the question and warning windows. It owns neither
// the link nor the main window, so both must outlive it.
class QtView final : public LinkEvents {
  public:
    // startIdle starts the wait for the idle tray picture.
    QtView(FirewallLink& link, frmMain& main, std::function<void()> startIdle)
        : link_(link), main_(main), startIdle_(std::move(startIdle)) {}

    void OnStatus(ov::SecurityLevel level, bool admin, const std::string& notice) override;
    // On a loss, every open question window is dismissed as well.
    void OnConnection(bool connected) override;
    void SetTrayImage(int image) override;
    void RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters) override;
    void StartIdleTimer() override;
    bool ShowQuestion(const ov::ConsentRequest& request) override;
    // Finds the window by its request's id; an id with no open window does nothing.
    void CloseQuestion(uint64_t id) override;
    void ShowWarning(const std::string& text) override;
    void OnRefused(const std::string& what) override;
    void OnUnasked(bool refuse) override;
    void OnRuleDone(const std::string& path, const std::string& code,
                    const ov::ConnectionIdentity& conn) override;
    bool MainWindowShown() override;

  private:
    FirewallLink& link_;
    frmMain& main_;
    // May be empty; StartIdleTimer then does nothing.
    std::function<void()> startIdle_;
};
