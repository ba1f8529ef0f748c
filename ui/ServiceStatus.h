// What the main window shows of the service: whether it runs, the level in
// force, whether this user may change anything, what it cannot do here; the
// tray picture and tip; the level menu and the items that change rules.
#pragma once

#include <QIcon>
#include <QString>
#include <string>

#include "core/Types.h"

class frmMain;
class FirewallLink;

class ServiceStatus {
  public:
    ServiceStatus(frmMain& form, FirewallLink& link) : form_(form), link_(link) {}

    // The level the menu shows, and showing one.
    ov::SecurityLevel Level() const;
    void SetSecurityLevel(ov::SecurityLevel level);
    // The user chose a level in the menu: asked of the service while it runs.
    void RequestLevel(ov::SecurityLevel level);
    // The user clicked "Bez spuštěných oken odmítat neznámé aplikace".
    void RequestRefuseUnasked(bool refuse);

    // The tray picture 1..10 of the form's tray pictures.
    void SetTrayImage(int image);
    // The tray picture and tip now: image 1..10, or the start-up icon before
    // the first, marked while the service is away.
    void ShowTrayFace();
    QString TrayTip() const;
    // The start-up icon, marked while the service is away.
    QIcon StartFace() const;

    // What the service says of itself.
    void ShowStatus(ov::SecurityLevel level, bool admin, const std::string& notice);
    // The service came or went (or was not there from the start).
    void ShowConnection(bool connected);
    bool ServiceAway() const { return service_ == Service::Away; }
    bool Connected() const { return connected_; }
    bool Administrator() const { return admin_; }
    // A request the service refused.
    void ShowRefusal(const QString& what);
    // What the service does with unknown programs while nobody may answer.
    void ShowUnasked(bool refuse);
    // What this machine does not let the service do, said again.
    void ShowCapabilityNotice();
    // The level and rule items: enabled only while connected, for administrators.
    void EnableChanges(bool enabled);
    // The confirmation "Ukončit" asks for, saying what goes on without windows.
    QString ExitQuestion() const;

    // The status line while the service is away, and when it comes back.
    static QString NoServiceStatus();
    static QString NoServiceCommand();
    static QString ServiceBackText();
    // The tray tip while the service is away.
    static QString NoServiceText();
    // How this user becomes an administrator (the command).
    static QString AdminHint();

  private:
    frmMain& form_;
    FirewallLink& link_;
    std::string notice_;
    bool connected_ = false;
    enum class Service { Unknown, Running, Away };
    Service service_ = Service::Unknown;
    int trayImage_ = 0;
    ov::SecurityLevel shownLevel_ = ov::SecurityLevel::Normal;
    // The service lets this user change rules and levels (as the menus are
    // until its status says otherwise).
    bool admin_ = true;
    bool refuseUnasked_ = false;
    bool adminHintShown_ = false;
};
