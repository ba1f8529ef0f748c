// The windows program: makes the main window and the parts that serve it,
// joins them to the link with the service, and runs the program's timers.
// main.cpp makes one; the window tests make one over a firewall of their own.
#pragma once

#include <functional>
#include <memory>

class DialupMonitor;
class FirewallLink;
class InfoPanel;
class QTimer;
class QtView;
class frmMain;
namespace ov {
class Platform;
}

class App {
  public:
    // os serves the dial-up frame and the information panel; the main
    // window is made hidden.
    App(FirewallLink& link, ov::Platform& os);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    frmMain& Main() const { return *main_; }
    DialupMonitor* Dialup() const { return dialup_.get(); }
    InfoPanel* Info() const { return info_.get(); }

    // Start-up (each step on its own: a failing one is skipped), then the timers.
    void Start();
    // "Ukončit": the timers stop, the tray icon goes, the service thaws what
    // it froze for our questions, and ExitProgram ends the process.
    void Exit();

    // Ends the process; defaults to leaving at once. Tests replace it.
    std::function<void()> ExitProgram;

    // Every 100 ms: the link's tick.
    QTimer* linkTimer = nullptr;
    // Five seconds after the last traffic picture: the idle tray picture.
    QTimer* idleTimer = nullptr;
    // Every second: the dial-up frame and the tray tip.
    QTimer* secondTimer = nullptr;
    // Every second: the information panel.
    QTimer* infoTimer = nullptr;

  private:
    FirewallLink& link_;
    std::unique_ptr<frmMain> main_;
    std::unique_ptr<DialupMonitor> dialup_;
    std::unique_ptr<InfoPanel> info_;
    std::unique_ptr<QtView> view_;
};
