// The tray icon component: an icon with a tip in the desktop's notification
// area, and the mouse events that reach it.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariant>
#include <functional>

// One request to the notification area, in the shape the shell takes it.
struct TrayNotify {
    enum Op { Add, Modify, Delete };
    static constexpr unsigned NIF_MESSAGE = 1;
    static constexpr unsigned NIF_ICON = 2;
    static constexpr unsigned NIF_TIP = 4;
    // The tip field holds 64 bytes with its terminator.
    static constexpr int kTipMax = 63;

    Op op = Add;
    unsigned flags = 0;
    QIcon icon;   // valid with NIF_ICON
    QString tip;  // valid with NIF_TIP, at most kTipMax characters
    unsigned id = 0;
};

class cSysTray : public QObject {
    Q_OBJECT
  public:
    // A new instance: not in the tray, tip "Telnet Server", its own picture.
    explicit cSysTray(QObject* parent = nullptr);
    // Destruction takes the icon out of the tray.
    ~cSysTray() override;

    // Stored settings of an instance, applied in this order by Load().
    struct Properties {
        bool InTray = false;
        QVariant TrayIcon;
        QString TrayTip;
    };
    // An instance made from stored settings: starts with no picture and no
    // tip, then applies InTray, TrayIcon and TrayTip in this order.
    void Load(const Properties& props);

    bool InTray() const { return inTray_; }
    void setInTray(bool value);
    // Only a non-null QIcon is taken; any other picture is ignored.
    QIcon TrayIcon() const { return icon_; }
    void setTrayIcon(const QVariant& picture);
    void setTrayIcon(const QIcon& icon) { setTrayIcon(QVariant::fromValue(icon)); }
    QString TrayTip() const { return tip_; }
    void setTrayTip(const QString& tip);

    // The notification area. By default a QSystemTrayIcon; tests record the
    // requests instead.
    std::function<void(const TrayNotify&)> Shell;
    // The Qt icon behind the default shell (nullptr until the first request).
    QSystemTrayIcon* NativeIcon() const { return native_; }

  signals:
    void MouseMove(unsigned id);
    void MouseDown(int button, unsigned id);
    void MouseUp(int button, unsigned id);
    void MouseDblClick(int button, unsigned id);

  private:
    friend struct mSysTray;
    void Send(const TrayNotify& n);
    void DefaultShell(const TrayNotify& n);

    bool inTray_ = false;
    bool added_ = false;
    QIcon icon_;
    QString tip_;
    QSystemTrayIcon* native_ = nullptr;
    bool nativeWanted_ = false;
};

// Turns what the notification area reports into the component's events.
struct mSysTray {
    static constexpr int vbLeftButton = 1;
    static constexpr int vbRightButton = 2;
    // Left press: MouseDown(1), MouseUp(1); right press (context request):
    // MouseDown(2), MouseUp(2); double click: MouseDblClick(1); the middle
    // button and anything else: no event.
    static void TrayWndProc(cSysTray& tray, QSystemTrayIcon::ActivationReason reason);
};
