// The main window: the programs on the network with their rules, the four
// picture buttons with their menus, the dial-up frame, the information panel
// and the status bar. Its timers drive the monitor; its tray component is the
// program's presence on the desktop.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QString>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "core/Types.h"

class QAction;
class QCheckBox;
class QFrame;
class QGroupBox;
class QMenu;
class QStatusBar;
class QTextBrowser;
class QTimer;
class cSysTray;
class DialupMonitor;
class InfoPanel;
class QtView;

class FirewallLink;
namespace ov {
class Platform;
}

// A picture that acts as a button.
class PictureBox : public QLabel {
    Q_OBJECT
  public:
    using QLabel::QLabel;
  signals:
    void clicked();

  protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// The program list: reports every mouse press after the selection followed it.
class ProgramList : public QTreeWidget {
    Q_OBJECT
  public:
    using QTreeWidget::QTreeWidget;
  signals:
    void MouseDown(Qt::MouseButton button);

  protected:
    void mousePressEvent(QMouseEvent* e) override;
};

class frmMain : public QWidget {
    Q_OBJECT
  public:
    // The program's folder is link.ProgramFolder(); os serves the dial-up
    // frame and the info panel. The window is created hidden.
    frmMain(FirewallLink& link, ov::Platform& os, QWidget* parent = nullptr);
    ~frmMain() override;

    // Start-up (each step on its own), then the timers start.
    void Load();

    // --- hooks (tests replace them) ----------------------------------------
    // The ActiveX notice; defaults to an information message box.
    std::function<void()> ActiveXNotice;
    // Ends the process; called after everything frozen was thawed and the
    // tray icon was taken away. Defaults to leaving at once.
    std::function<void()> ExitProgram;
    // Opens a menu at the pointer; defaults to QMenu::popup at the cursor.
    std::function<void(QMenu*)> PopupMenu;
    // Asks whether to end the windows with the given text; defaults to a
    // question box. "Ukončit" ends them only on yes.
    std::function<bool(const QString&)> ConfirmExit;

    // --- what the monitor calls (through QtView) ------------------------------
    ov::SecurityLevel Level() const;
    void SetSecurityLevel(ov::SecurityLevel level);
    void SetTrayImage(int image);  // 1..10 of ilTray
    void RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters);
    void StartIdleTimer();
    // The consent window's stored answer: the first row with that path gets the icon.
    void SetIconForPath(const std::string& path, int icon);
    // What the service says of itself: the level in force, whether this
    // user administers the firewall, what it cannot do here.
    void ShowStatus(ov::SecurityLevel level, bool admin, const std::string& notice);
    // The service came or went (or was not there from the start): the
    // status line and the tray picture say it while it is away, and the
    // windows say it again when it comes back.
    void ShowConnection(bool connected);
    // Whether the service is away as far as the windows were told.
    bool ServiceAway() const { return service_ == Service::Away; }
    // The status line while the service is away, and when it comes back.
    static QString NoServiceStatus();
    static QString NoServiceCommand();
    static QString ServiceBackText();
    // Shows the main window and brings it forward ("Zobrazit hlavní okno").
    void ShowMain();
    // A request the service refused.
    void ShowRefusal(const std::string& what);
    // What the service does with unknown programs while nobody may answer.
    void ShowUnasked(bool refuse);
    // The confirmation "Ukončit" asks for, saying what goes on without windows.
    QString ExitQuestion() const;
    // How this user becomes an administrator (the command).
    static QString AdminHint();
    // A rule-menu command the service carried out: the row shows it now.
    void ShowRuleDone(const std::string& path, const std::string& code,
                      const ov::ConnectionIdentity& conn);
    // The tray tip while the service is away.
    static QString NoServiceText();

    // The rule menu: what MouseDown of the list does.
    void lvFirewall_MouseDown(Qt::MouseButton button);
    // The four rule commands.
    void RuleTrust();
    void RuleAsk();
    void RuleBlock();
    void RuleTerminate();

    // "Ukončit".
    void mnuExit_Click();

    // The settings of the three boxes live under this organisation and group.
    static QString SettingsOrganisation() { return QStringLiteral("Orvanta"); }
    static QString SettingsGroup() { return QStringLiteral("Firewall"); }
    // The text of the autostart entry for this program folder.
    static QString AutostartEntry(const QString& programFolder);
    // Quotes one argument of an Exec line (quoting and string escapes).
    static QString QuoteExecArgument(const QString& argument);
    // The folder the autostart entry goes to: "autostart" in the first folder
    // of $XDG_CONFIG_DIRS (/etc/xdg when unset).
    static QString AutostartFolder();

    // Row helpers for the list.
    static int RowIcon(const QTreeWidgetItem* row);
    static ov::ConnectionIdentity RowIdentity(const QTreeWidgetItem* row);

    // --- controls, named as in the window's design -------------------------
    PictureBox* Image3 = nullptr;
    PictureBox* Image4 = nullptr;
    PictureBox* Image5 = nullptr;
    PictureBox* Image6 = nullptr;
    QFrame* Shape1 = nullptr;
    ProgramList* lvFirewall = nullptr;
    QGroupBox* Frame1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* lblActiveConn = nullptr;
    QCheckBox* Check1 = nullptr;
    QGroupBox* Frame2 = nullptr;
    QCheckBox* Check4 = nullptr;
    QCheckBox* Check5 = nullptr;
    QGroupBox* Frame3 = nullptr;
    QTextBrowser* www = nullptr;
    QLabel* countx = nullptr;
    QStatusBar* StatusBar1 = nullptr;
    QLabel* StatusPanel1 = nullptr;
    QLabel* StatusPanel2 = nullptr;
    QLabel* StatusNotice = nullptr;  // what this machine does not let us do
    QLabel* lblIncoming = nullptr;
    QLabel* lblOutgoing = nullptr;
    QLabel* lblBlocked = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* Image8 = nullptr;
    QLabel* Image7 = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblWeb = nullptr;
    QFrame* Line1 = nullptr;
    QFrame* Line2 = nullptr;

    QMenu* mnuFirewall = nullptr;
    // The service lets this user change rules and levels (as the menus are
    // until its status says otherwise).
    bool admin_ = true;
    QAction* mnuFirewallTrust = nullptr;
    QAction* mnuFirewallAsk = nullptr;
    QAction* mnuFirewallBlock = nullptr;
    QAction* mnuFirewallTerminate = nullptr;
    QMenu* mnuSecurity = nullptr;
    QAction* mnuSecurityBlock = nullptr;
    QAction* mnuSecurityNormal = nullptr;
    QAction* mnuSecurityAllow = nullptr;
    QAction* mnuapps = nullptr;
    QMenu* mnuLog = nullptr;
    QAction* mnuToolsLogsTraffic = nullptr;
    QAction* mnuToolsLogsSecurity = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction* mnuOnLine = nullptr;
    QAction* mnuAbout = nullptr;
    QMenu* mnuEnd = nullptr;
    QAction* mnuHide = nullptr;
    QAction* mnuExitAction = nullptr;
    QAction* mnuUnasked = nullptr;  // administrators: refuse unknown programs with no window
    QMenu* MnuPopuptray = nullptr;
    QAction* showmain = nullptr;
    QAction* nmublock = nullptr;

    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* timer = nullptr;
    QTimer* Timer4 = nullptr;

    std::vector<QIcon> ilTray;      // images 1..10 at [0..9]
    std::vector<QIcon> ilListview;  // images 1..3 at [0..2]
    cSysTray* SysTray = nullptr;
    DialupMonitor* Dialup() const { return dialup_.get(); }
    InfoPanel* Info() const { return info_.get(); }
    QtView* View() const { return view_.get(); }

    FirewallLink& Link() const { return link_; }

  protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

  private:
    void BuildControls();
    void BuildMenus();
    void CheckClicked(QCheckBox* box, const QString& key);
    void RestoreCheckBoxes();
    void RegisterAutostart();
    void ShowCapabilityNotice();
    void OpenMenu(QMenu* menu);
    // The tray picture now: image 1..10, or 0 for the start-up icon, marked
    // while the service is away.
    void ShowTrayFace();

    // The program the rule menu was opened for.
    struct MenuTarget {
        bool valid = false;
        std::string path;
        ov::ConnectionIdentity conn;
    };
    QTreeWidgetItem* TargetRow() const;
    QTreeWidgetItem* RowOf(const std::string& path, const ov::ConnectionIdentity& conn) const;
    // Asks for `code` as the target's rule; false when it could not be sent.
    bool StoreTargetRule(const char* code);
    void ApplyRule(const char* code);
    void RequestLevel(ov::SecurityLevel level);
    // The level and rule items: enabled only while connected, for administrators.
    void EnableChanges(bool enabled);

    FirewallLink& link_;
    ov::Platform& os_;
    std::string notice_;
    bool connected_ = false;
    enum class Service { Unknown, Running, Away };
    Service service_ = Service::Unknown;
    int trayImage_ = 0;
    ov::SecurityLevel shownLevel_ = ov::SecurityLevel::Normal;
    bool refuseUnasked_ = false;
    bool adminHintShown_ = false;
    QString programFolder_;
    MenuTarget target_;
    std::unique_ptr<DialupMonitor> dialup_;
    std::unique_ptr<InfoPanel> info_;
    std::unique_ptr<QtView> view_;
};
