// The windows program's main window over the window tests' firewall rig, with every
// hook that would leave the test (message boxes, menus at the pointer, the
// tray, ending the process) recorded instead.
#pragma once

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "support/FirewallRig.h"
#include "ui/App.h"
#include "ui/DialupMonitor.h"
#include "ui/SysTray.h"
#include "ui/UiSupport.h"
#include "ui/frmAlert.h"
#include "ui/frmMain.h"

// Points the per-user settings and the machine-wide autostart folder at
// temporary folders, before the application touches either.
struct IsolatedConfig {
    QTemporaryDir home, dirs;
    IsolatedConfig() {
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        qputenv("XDG_CONFIG_DIRS", dirs.path().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
};

using Conn = ov::test::RigConnection;

struct MainWindowRig : ov::test::FirewallRig {
    std::unique_ptr<App> app;
    frmMain* w = nullptr;  // app's main window
    int notices = 0;
    int exits = 0;
    std::vector<QMenu*> popups;
    std::vector<TrayNotify> tray;
    std::vector<QString> dialupMessages;
    std::vector<QString> exitQuestions;
    bool confirmExit = true;

    MainWindowRig() {
        app = std::make_unique<App>(link, os);
        w = &app->Main();
        w->ActiveXNotice = [this] { ++notices; };
        app->ExitProgram = [this] { ++exits; };
        w->PopupMenu = [this](QMenu* m) { popups.push_back(m); };
        w->SysTray->Shell = [this](const TrayNotify& n) { tray.push_back(n); };
        app->Dialup()->showMessage = [this](const QString& s) { dialupMessages.push_back(s); };
        w->ConfirmExit = [this](const QString& text) {
            exitQuestions.push_back(text);
            return confirmExit;
        };
        w->ShowConnection(true);  // as the service's first word does
    }
    ~MainWindowRig() {
        // Question windows answer the firewall when they go: before it goes.
        for (QWidget* top : QApplication::topLevelWidgets())
            if (qobject_cast<frmAlert*>(top) != nullptr) delete top;
        w = nullptr;
        app.reset();
    }
};
