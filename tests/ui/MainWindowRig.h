// The windows program's main window over a real firewall on the in-memory platform, with every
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

#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "store/Clock.h"
#include "support/ListingText.h"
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

struct Conn {
    int pid;
    std::string exe;
    uint64_t start;
    int localPort;
    int remotePort;
};

struct MainWindowRig {
    QTemporaryDir folder;
    ov::FakePlatform os;
    FixedClock clock;
    std::unique_ptr<ov::Firewall> fw;
    std::unique_ptr<LocalLink> link;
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
        os.caps = {true, true, true};
        fw = std::make_unique<ov::Firewall>(folder.path().toStdString(), os, clock);
        fw->RulesIni().setPath(Path("Firewall.dat"));
        link = std::make_unique<LocalLink>(*fw);
        app = std::make_unique<App>(*link, os);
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
        link.reset();
        fw.reset();
    }

    std::string Path(const char* name) const { return folder.path().toStdString() + "/" + name; }

    // The machine's connections, as the listing tool would print them.
    void SetConnections(const std::vector<Conn>& conns) {
        std::vector<ov::test::ListedConnection> listed;
        os.processes.clear();
        os.tcpRows.clear();
        for (const Conn& c : conns) {
            listed.push_back({"127.0.0.1", static_cast<uint16_t>(c.localPort), "127.0.0.1",
                              static_cast<uint16_t>(c.remotePort), c.pid});
            ov::FakePlatform::Process p;
            p.exe = c.exe;
            p.startTime = c.start;
            p.threads = {c.pid};
            os.processes[c.pid] = p;
            os.AddRow("127.0.0.1", static_cast<uint16_t>(c.localPort), "127.0.0.1",
                      static_cast<uint16_t>(c.remotePort));
        }
        os.captureResult = {};
        os.captureResult.output = ov::test::ListingOf(listed);
    }

    void SetRule(const std::string& path, const char* code) {
        ::SetRule(fw->RulesIni(), path, code);
    }
    std::string Rule(const std::string& path) { return RuleOf(fw->RulesIni(), path); }
    // Number of full passes so far (each captures the listing once).
    int Passes() const { return static_cast<int>(os.captures.size()); }
};
