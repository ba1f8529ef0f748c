// OV_FW, the windows of the firewall: the main window is loaded hidden and
// the program lives in the tray until "Ukončit". It runs as the desktop user
// with no privilege; everything that acts is the service's.
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <clocale>
#include <cstdio>

#include "platform/linux/LinuxPlatform.h"
#include "protocol/Messages.h"
#include "store/Clock.h"
#include "ui/App.h"
#include "ui/DisplayGuard.h"
#include "ui/ExitSignals.h"
#include "ui/ServiceLink.h"
#include "ui/SingleInstance.h"
#include "ui/frmMain.h"

namespace {

// A toolkit program loads plugins named by its environment, so it must not
// hold any privilege: started with raised privileges it refuses, and any
// capability it inherited is dropped before the toolkit starts.
bool ShedPrivileges() {
    if (::getauxval(AT_SECURE) != 0) {
        std::fprintf(stderr,
                     "OV_FW: nespustí se s rozšířenými oprávněními (setuid nebo capabilities "
                     "souboru). Okna firewallu žádná oprávnění nepotřebují.\n");
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if ((data[0].permitted | data[1].permitted | data[0].inheritable | data[1].inheritable) != 0) {
        __user_cap_data_struct none[2]{};
        if (::syscall(SYS_capset, &header, none) != 0) return false;
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ShedPrivileges()) return 1;
    std::setlocale(LC_ALL, "");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName(QStringLiteral("Orvanta Firewall"));

    // One windows program per session: a later start shows the first one's
    // main window and ends before it makes a window or a tray icon.
    SingleInstance single;
    if (single.Start() == SingleInstance::Claim::HandedOver) return 0;

    const std::string folder = QCoreApplication::applicationDirPath().toStdString();
    ov::LinuxPlatform os;
    ov::SystemClock clock;
    ServiceLink link(ov::proto::ControlSocketPath(), folder, clock);
    // The processes that show our windows are never frozen.
    DisplayGuard displayGuard(os, [&link](int pid) { link.Protect(pid); });

    App windows(link, os);
    frmMain& main = windows.Main();
    // Asked to end from outside: the same orderly exit as "Ukončit".
    ExitSignals exitSignals([&windows](int) { windows.Exit(); });
    QObject::connect(&single, &SingleInstance::showRequested, &main, [&main] { main.ShowMain(); });
    windows.Start();
    // Without a notification area the window is the only way in: show it.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) main.show();
    return app.exec();
}
