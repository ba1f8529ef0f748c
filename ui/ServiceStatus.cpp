/*
 * Turns what the service reports into what the main form shows: panel text, notice label, menu
 * ticks, enabled items, tray picture and tip. Reports come in through ShowConnection, ShowStatus
 * and ShowUnasked; the user's choices go out through RequestLevel and RequestRefuseUnasked, which
 * reach link_ only while connected. The last level, notice, picture and connection state are kept
 * as members, so the display can be rebuilt when one of them changes. After a connection is made,
 * the items that change things stay disabled until ShowStatus says whether this user is an
 * administrator.
 */
#include "ui/ServiceStatus.h"

#include <QAction>
#include <QLabel>
#include <QPainter>
#include <QStatusBar>
#include <QSystemTrayIcon>

#include "ui/Artwork.h"
#include "ui/FirewallLink.h"
#include "ui/SysTray.h"
#include "ui/frmMain.h"

namespace {

const QString kTrayTip = QStringLiteral("Orvanta Firewall");

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A tray picture with the mark of a service that is not running over its
// lower right part.
QIcon MarkedServiceAway(const QIcon& face) {
    QIcon marked;
    const QIcon mark = ArtIcon(QStringLiteral("tray_off"));
    // The mark is drawn into each size separately, so it keeps its proportion whichever size the
    // tray picks.
    for (int px : {16, 24, 32, 48, 64}) {
        // The ratio 1.0 asks for exactly px device pixels, which the mark's position below relies
        // on.
        QPixmap pm = face.pixmap(QSize(px, px), 1.0);
        // Nothing can be painted on a null pixmap. If the face yields none at any size, the result
        // is a null icon.
        if (pm.isNull()) continue;
        {
            // The inner block ends the painter before the pixmap is added to the icon; a pixmap
            // should not be copied while it is being painted on.
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            // Five eighths of the edge, in whole pixels: at 16 the mark is 10 wide and starts at
            // 6, at 64 it is 40 wide and starts at 24.
            const int side = px * 5 / 8;
            p.drawPixmap(QRect(px - side, px - side, side, side),
                         mark.pixmap(QSize(side, side), 1.0));
        }
        marked.addPixmap(pm);
    }
    return marked;
}

struct LevelTexts {
    ov::SecurityLevel level;
    const char* status;
    const char* tip;
};
// SetSecurityLevel looks a level up here. One without a row would leave the panel, the ticks and
// the tip as they were.
constexpr LevelTexts kLevels[] = {
    {ov::SecurityLevel::BlockAll, "Všem aplikacím je blokován přístup k síti",
     "Orvanta Firewall - Vše blokováno"},
    {ov::SecurityLevel::Normal, "Normální režim", "Orvanta Firewall - Normální režim"},
    {ov::SecurityLevel::AllowAll, "Všem aplikacím je povolen přístup k síti",
     "Orvanta Firewall - Neaktivní"},
};

}  // namespace

QString ServiceStatus::NoServiceText() {
    return QStringLiteral("Služba Orvanta Firewall neběží – počítač není chráněn.");
}

QString ServiceStatus::NoServiceStatus() { return QStringLiteral("Nechráněno"); }

QString ServiceStatus::NoServiceCommand() {
    return QStringLiteral(
        "Služba Orvanta Firewall neběží. Spusťte ji: systemctl start orvanta-firewall");
}

QString ServiceStatus::ServiceBackText() {
    return QStringLiteral("Služba Orvanta Firewall opět běží – počítač je chráněn.");
}

QString ServiceStatus::AdminHint() {
    // An unset USER gives an empty string too, and a placeholder word then stands in the command.
    QString user = QString::fromLocal8Bit(qgetenv("USER"));
    if (user.isEmpty()) user = QStringLiteral("UŽIVATEL");
    return QStringLiteral(
               "Pravidla a úroveň mění jen správci firewallu. Správcem se stanete "
               "příkazem „sudo adduser %1 orvanta“ a novým přihlášením.")
        .arg(user);
}

// The word for the fate of unknown connections follows refuseUnasked_, the service's last report;
// until one arrives it says they are allowed.
QString ServiceStatus::ExitQuestion() const {
    return QStringLiteral(
               "Po ukončení oken Orvanta Firewall dál chrání počítač: pravidla platí a záznamy "
               "se zapisují. Na neznámé aplikace se ale nikdo nezeptá: dokud okna znovu "
               "nespustíte, jejich spojení budou ") +
           (refuseUnasked_ ? QStringLiteral("odmítnuta") : QStringLiteral("povolena")) +
           QStringLiteral(" a zapsána do záznamu. Ukončit okna?");
}

QIcon ServiceStatus::StartFace() const {
    const QIcon start = ArtIcon(QStringLiteral("start"));
    // The mark appears only once the service is known to be away, not while its state is still
    // unknown at start-up.
    return ServiceAway() ? MarkedServiceAway(start) : start;
}

QString ServiceStatus::TrayTip() const { return connected_ ? kTrayTip : NoServiceText(); }

void ServiceStatus::ShowUnasked(bool refuse) {
    refuseUnasked_ = refuse;
    form_.mnuUnasked->setChecked(refuse);
}

void ServiceStatus::RequestRefuseUnasked(bool refuse) {
    // The tick follows the service's word, not the click.
    form_.mnuUnasked->setChecked(refuseUnasked_);
    if (connected_) link_.SetRefuseUnasked(refuse);
}

void ServiceStatus::EnableChanges(bool enabled) {
    for (QAction* a : {form_.mnuSecurityBlock, form_.mnuSecurityNormal, form_.mnuSecurityAllow,
                       form_.mnuFirewallTrust, form_.mnuFirewallAsk, form_.mnuFirewallBlock,
                       form_.mnuFirewallTerminate, form_.mnuUnasked})
        a->setEnabled(enabled);
}

void ServiceStatus::ShowStatus(ov::SecurityLevel level, bool admin, const std::string& notice) {
    SetSecurityLevel(level);
    admin_ = admin;
    // Only an administrator may change levels and rules.
    EnableChanges(admin);
    form_.mnuUnasked->setVisible(admin);
    // A user who may not change anything learns how to become an administrator.
    if (!admin && !adminHintShown_) {
        // Statuses can repeat, so the hint is given once in this object's life and does not keep
        // covering other messages.
        adminHintShown_ = true;
        form_.StatusBar1->showMessage(AdminHint());
    }
    // Only a changed notice is shown, otherwise each status would raise the same tray message
    // again.
    if (notice != notice_) {
        notice_ = notice;
        ShowCapabilityNotice();
    }
}

void ServiceStatus::ShowConnection(bool connected) {
    connected_ = connected;
    // Kept because two later steps depend on the change: the tray face is redrawn only if the
    // state differs, and the return is announced only after an absence.
    const Service was = service_;
    service_ = connected ? Service::Running : Service::Away;
    // service_ must already hold the new state, since ShowTrayFace reads it to decide on the mark.
    if (was != service_) ShowTrayFace();
    if (!connected) {
        form_.StatusBar1->clearMessage();
        form_.StatusPanel2->setText(NoServiceStatus());
        // Nobody would carry out a level or a rule chosen now: nothing may
        // look chosen. The service's status enables them again.
        EnableChanges(false);
        form_.StatusNotice->setText(NoServiceCommand());
        form_.StatusNotice->setToolTip(NoServiceText());
        form_.StatusNotice->setVisible(true);
        form_.SysTray->setTrayTip(NoServiceText());
        // Forgotten so that the first status after a reconnection counts as a change and puts the
        // notice back on the label used above.
        notice_.clear();
        return;
    }
    form_.StatusNotice->clear();
    form_.StatusNotice->setVisible(false);
    // The menu ticks outlast the absence, so they give the level whose text replaces the "not
    // protected" panel.
    SetSecurityLevel(Level());
    form_.SysTray->setTrayTip(kTrayTip);
    ShowCapabilityNotice();
    // The first connection after start-up goes from Unknown to Running and is not announced as a
    // return.
    if (was != Service::Away) return;
    // Said where the user looks: the status line and a note at the tray icon.
    form_.StatusBar1->showMessage(ServiceBackText(), 15000);
    // The native icon is null until the tray component has handled its first request.
    if (QSystemTrayIcon* icon = form_.SysTray->NativeIcon();
        icon != nullptr && QSystemTrayIcon::isSystemTrayAvailable())
        icon->showMessage(QStringLiteral("Orvanta Firewall"), ServiceBackText(),
                          QSystemTrayIcon::Information, 10000);
}

void ServiceStatus::ShowRefusal(const QString& what) { form_.StatusBar1->showMessage(what, 10000); }

void ServiceStatus::RequestLevel(ov::SecurityLevel level) {
    if (!connected_) {
        SetSecurityLevel(shownLevel_);  // the check mark goes back where it was
        return;
    }
    // Shown at once without waiting for the service; the next ShowStatus overrides it if the level
    // in force differs.
    SetSecurityLevel(level);
    link_.SetLevel(level);
}

void ServiceStatus::ShowCapabilityNotice() {
    const QString notice = Q(notice_);
    if (notice.isEmpty()) return;
    form_.StatusNotice->setText(notice);
    form_.StatusNotice->setToolTip(notice);
    form_.StatusNotice->setVisible(true);
    if (QSystemTrayIcon* icon = form_.SysTray->NativeIcon();
        icon != nullptr && QSystemTrayIcon::isSystemTrayAvailable())
        icon->showMessage(QStringLiteral("Orvanta Firewall"), notice, QSystemTrayIcon::Warning,
                          15000);
}

// Read from the menu ticks; Normal is also the answer when nothing is ticked.
ov::SecurityLevel ServiceStatus::Level() const {
    if (form_.mnuSecurityAllow->isChecked()) return ov::SecurityLevel::AllowAll;
    if (form_.mnuSecurityBlock->isChecked()) return ov::SecurityLevel::BlockAll;
    return ov::SecurityLevel::Normal;
}

void ServiceStatus::SetSecurityLevel(ov::SecurityLevel level) {
    // Remembered apart from the ticks, because a click moves those before RequestLevel can put
    // them back.
    shownLevel_ = level;
    for (const LevelTexts& t : kLevels) {
        if (t.level != level) continue;
        form_.StatusPanel2->setText(QString::fromUtf8(t.status));
        form_.mnuSecurityNormal->setChecked(level == ov::SecurityLevel::Normal);
        form_.mnuSecurityAllow->setChecked(level == ov::SecurityLevel::AllowAll);
        form_.mnuSecurityBlock->setChecked(level == ov::SecurityLevel::BlockAll);
        form_.SysTray->setTrayTip(QString::fromUtf8(t.tip));
    }
}

void ServiceStatus::SetTrayImage(int image) {
    // Numbers start at 1: with ten pictures, 0 and 11 are ignored and the current picture stays.
    if (image < 1 || image > static_cast<int>(form_.ilTray.size())) return;
    trayImage_ = image;
    ShowTrayFace();
}

void ServiceStatus::ShowTrayFace() {
    // trayImage_ is 0 until a picture was accepted, which selects the start-up icon; picture 3 is
    // entry 2 of the list.
    const QIcon face = trayImage_ >= 1 && trayImage_ <= static_cast<int>(form_.ilTray.size())
                           ? form_.ilTray[trayImage_ - 1]
                           : ArtIcon(QStringLiteral("start"));
    form_.SysTray->setTrayIcon(ServiceAway() ? MarkedServiceAway(face) : face);
}
