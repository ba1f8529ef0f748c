// Orvanta Firewall: the main window is loaded hidden and its timers drive the
// monitor; the program lives in the tray until "Ukončit".
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <clocale>

#include "core/Clock.h"
#include "core/Firewall.h"
#include "platform/linux/LinuxPlatform.h"
#include "ui/ExitSignals.h"
#include "ui/frmMain.h"

// The process at the other end of our display connection: freezing it would
// freeze every window of the desktop, the question window included.
static int DisplayServerPid(ov::Platform& os) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return 0;
    const int fd = xcb_get_file_descriptor(x11->connection());
    return fd >= 0 ? os.PeerPid(fd) : 0;
}

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("Orvanta Firewall"));

    const std::string folder = QCoreApplication::applicationDirPath().toStdString();
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ov::Firewall fw(folder, os, clock);
    if (const int pid = DisplayServerPid(os); pid > 0) fw.ProtectPid(pid);

    frmMain main(fw);
    // Asked to end from outside: the same orderly exit as "Ukončit".
    ExitSignals exitSignals([&main](int) { main.mnuExit_Click(); });
    main.Load();
    // Without a notification area the window is the only way in: show it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) main.show();
    return app.exec();
}
