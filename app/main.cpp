// Orvanta Firewall: the main window is loaded hidden and its timers drive the
// monitor; the program lives in the tray until "Ukončit".
#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <clocale>

#include "core/Clock.h"
#include "core/Firewall.h"
#include "platform/linux/LinuxPlatform.h"
#include "ui/DisplayGuard.h"
#include "ui/ExitSignals.h"
#include "ui/frmMain.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("Orvanta Firewall"));

    const std::string folder = QCoreApplication::applicationDirPath().toStdString();
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder, os, clock);
    // The processes that show our windows are never frozen.
    DisplayGuard displayGuard(os, [&fw](int pid) { fw.ProtectPid(pid); });

    frmMain main(fw);
    // Asked to end from outside: the same orderly exit as "Ukončit".
    ExitSignals exitSignals([&main](int) { main.mnuExit_Click(); });
    main.Load();
    // Without a notification area the window is the only way in: show it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) main.show();
    return app.exec();
}
