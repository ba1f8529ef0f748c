#include "ui/App.h"

#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "ui/Autostart.h"
#include "ui/DialupMonitor.h"
#include "ui/FirewallLink.h"
#include "ui/InfoPanel.h"
#include "ui/QtView.h"
#include "ui/ServiceStatus.h"
#include "ui/SysTray.h"
#include "ui/frmMain.h"

namespace {

QTimer* MakeTimer(QObject* owner, int milliseconds, bool singleShot) {
    auto* t = new QTimer(owner);
    t->setInterval(milliseconds);
    t->setSingleShot(singleShot);
    return t;
}

}  // namespace

App::App(FirewallLink& link, ov::Platform& os)
    : link_(link), main_(std::make_unique<frmMain>(link)) {
    frmMain& w = *main_;
    ExitProgram = [] {
        std::fflush(nullptr);
        std::_Exit(0);
    };
    dialup_ = std::make_unique<DialupMonitor>(os, w.lblActiveConn, w.Check1, &w);
    info_ = std::make_unique<InfoPanel>(os, w.www, w.countx,
                                        QString::fromStdString(link.ProgramFolder()));
    linkTimer = MakeTimer(&w, 100, false);
    idleTimer = MakeTimer(&w, 5000, true);
    secondTimer = MakeTimer(&w, 1000, false);
    infoTimer = MakeTimer(&w, 1000, false);
    view_ = std::make_unique<QtView>(link, w, [this] { idleTimer->start(); });
    link_.SetEvents(view_.get());

    QObject::connect(linkTimer, &QTimer::timeout, &w, [this] { link_.Tick(); });
    QObject::connect(idleTimer, &QTimer::timeout, &w, [&w] { w.SetTrayImage(10); });
    QObject::connect(secondTimer, &QTimer::timeout, &w, [this, &w] {
        dialup_->Poll();
        w.SysTray->setTrayTip(w.Status().TrayTip());
    });
    QObject::connect(infoTimer, &QTimer::timeout, &w, [this] { info_->Tick(); });
    // The tray icon opens the tray menu.
    QObject::connect(w.SysTray, &cSysTray::MouseDown, &w,
                     [&w](int, unsigned) { w.OpenTrayMenu(); });
    w.ExitChosen = [this] { Exit(); };
}

App::~App() { link_.SetEvents(nullptr); }

void App::Start() {
    frmMain& w = *main_;
    // Until the service says who we are, nothing can be changed.
    w.Status().EnableChanges(false);
    try {
        link_.Start();
    } catch (...) {
    }
    try {
        // The icon comes first: a notice the restored boxes show waits for
        // the user, and the firewall is to be seen meanwhile.
        w.ShowTray();
    } catch (...) {
    }
    try {
        w.Boxes().Restore();
    } catch (...) {
    }
    try {
        info_->NavigateHome();
    } catch (...) {
    }
    try {
        RegisterAutostart(QString::fromStdString(link_.ProgramFolder()));
    } catch (...) {
    }

    w.Status().ShowCapabilityNotice();

    linkTimer->start();
    idleTimer->start();
    secondTimer->start();
    infoTimer->start();
}

void App::Exit() {
    for (QTimer* t : {linkTimer, idleTimer, secondTimer, infoTimer}) t->stop();
    main_->SysTray->setInTray(false);
    // The firewall goes on; what was frozen for our questions runs again.
    link_.Quit();
    if (ExitProgram) ExitProgram();
}
