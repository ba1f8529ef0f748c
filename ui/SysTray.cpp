/*
 * Keeps the wanted picture and tip of a tray icon and turns changes into TrayNotify requests for
 * Shell. The setters send only while the icon is added; values set earlier travel with the Add
 * request. DefaultShell carries requests out on a QSystemTrayIcon, whose activations come back
 * through TrayWndProc as this component's signals.
 */
#include "ui/SysTray.h"

#include "ui/Artwork.h"

cSysTray::cSysTray(QObject* parent)
    : QObject(parent),
      icon_(ArtIcon(QStringLiteral("start"))),
      tip_(QStringLiteral("Telnet Server")) {
    Shell = [this](const TrayNotify& n) { DefaultShell(n); };
}

cSysTray::~cSysTray() {
    // This still sends Delete through Shell, so whatever a replaced Shell refers to must be alive
    // at this point.
    if (inTray_) setInTray(false);
}

void cSysTray::Load(const Properties& props) {
    // Cleared directly, because setTrayIcon ignores a null icon and could not remove the start
    // picture.
    icon_ = QIcon();
    tip_.clear();
    // Runs first, so Add goes out without picture or tip; the two calls below then follow as
    // Modify requests.
    setInTray(props.InTray);
    setTrayIcon(props.TrayIcon);
    setTrayTip(props.TrayTip);
}

void cSysTray::Send(const TrayNotify& n) {
    if (Shell) Shell(n);
}

void cSysTray::setInTray(bool value) {
    if (value == inTray_) return;
    if (value) {
        TrayNotify n;
        n.op = TrayNotify::Add;
        n.flags = TrayNotify::NIF_MESSAGE;
        if (!icon_.isNull()) {
            n.flags |= TrayNotify::NIF_ICON;
            n.icon = icon_;
        }
        if (!tip_.isEmpty()) {
            n.flags |= TrayNotify::NIF_TIP;
            // Only the request is shortened: a tip of 70 characters is sent as 63, while tip_
            // keeps all 70.
            n.tip = tip_.left(TrayNotify::kTipMax);
        }
        Send(n);
        added_ = true;  // whatever the shell made of it
    } else if (added_) {
        TrayNotify n;
        n.op = TrayNotify::Delete;
        Send(n);
        added_ = false;
    }
    inTray_ = value;
}

void cSysTray::setTrayIcon(const QVariant& picture) {
    // canConvert alone would also accept types that merely convert to an icon; the type test
    // narrows it to QIcon itself.
    if (!picture.canConvert<QIcon>() || picture.typeId() != QMetaType::QIcon) return;
    const QIcon icon = picture.value<QIcon>();
    if (icon.isNull()) return;
    if (added_) {
        TrayNotify n;
        n.op = TrayNotify::Modify;
        n.flags = TrayNotify::NIF_ICON;
        n.icon = icon;
        Send(n);
    }
    icon_ = icon;
}

void cSysTray::setTrayTip(const QString& tip) {
    if (added_) {
        TrayNotify n;
        n.op = TrayNotify::Modify;
        n.flags = TrayNotify::NIF_TIP;
        n.tip = tip.left(TrayNotify::kTipMax);
        Send(n);
    }
    tip_ = tip;
}

void cSysTray::DefaultShell(const TrayNotify& n) {
    // Created at the first request, so a component with another Shell makes no Qt icon.
    if (native_ == nullptr) {
        native_ = new QSystemTrayIcon(this);
        native_->setObjectName(QStringLiteral("SysTrayIcon"));
        connect(native_, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    mSysTray::TrayWndProc(*this, reason);
                });
    }
    // Only flagged fields are applied; a Modify of the tip leaves the picture as it is.
    if (n.flags & TrayNotify::NIF_ICON) native_->setIcon(n.icon);
    if (n.flags & TrayNotify::NIF_TIP) native_->setToolTip(n.tip);
    switch (n.op) {
        case TrayNotify::Add:
            // Remembers an Add that came without a picture, so the Modify that brings one can show
            // the icon.
            nativeWanted_ = true;
            break;
        case TrayNotify::Modify:
            break;
        case TrayNotify::Delete:
            nativeWanted_ = false;
            native_->hide();
            // Returns past the show below, which would otherwise follow the switch.
            return;
    }
    // Qt refuses to show an icon without a picture: it appears with the first one.
    if (nativeWanted_ && !native_->icon().isNull() && !native_->isVisible()) native_->show();
}

void mSysTray::TrayWndProc(cSysTray& tray, QSystemTrayIcon::ActivationReason reason) {
    const unsigned id = 0;
    switch (reason) {
        // Qt reports a click as one activation, so press and release are emitted together, in that
        // order.
        case QSystemTrayIcon::Trigger:
            emit tray.MouseDown(vbLeftButton, id);
            emit tray.MouseUp(vbLeftButton, id);
            break;
        case QSystemTrayIcon::Context:
            emit tray.MouseDown(vbRightButton, id);
            emit tray.MouseUp(vbRightButton, id);
            break;
        case QSystemTrayIcon::DoubleClick:
            emit tray.MouseDblClick(vbLeftButton, id);
            break;
        case QSystemTrayIcon::MiddleClick:
        case QSystemTrayIcon::Unknown:
            break;
    }
}
