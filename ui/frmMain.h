// The main window: the programs on the network with their rules, the four
// picture buttons with their menus, the dial-up frame, the information panel
// and the status bar. Its tray component is the program's presence on the
// desktop. App joins it to the service and runs the timers.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "core/Types.h"
#include "ui/ConnectionList.h"
#include "ui/RememberedBoxes.h"
#include "ui/ServiceStatus.h"

class QAction;
class QCheckBox;
class QFrame;
class QGroupBox;
class QMenu;
class QStatusBar;
class QTextBrowser;
class cSysTray;

class FirewallLink;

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

class frmMain : public QWidget {
    Q_OBJECT
  public:
    // The window is created hidden.
    explicit frmMain(FirewallLink& link, QWidget* parent = nullptr);
    ~frmMain() override;

    // --- hooks (tests replace them) ----------------------------------------
    // The ActiveX notice; defaults to an information message box.
    std::function<void()> ActiveXNotice;
    // "Ukončit" was chosen (and confirmed): the program ends.
    std::function<void()> ExitChosen;
    // Opens a menu at the pointer; defaults to QMenu::popup at the cursor.
    std::function<void(QMenu*)> PopupMenu;
    // Asks whether to end the windows with the given text; defaults to a
    // question box. "Ukončit" ends them only on yes.
    std::function<bool(const QString&)> ConfirmExit;

    // --- what the service shows (through QtView) ----------------------------
    ov::SecurityLevel Level() const { return status_.Level(); }
    void SetSecurityLevel(ov::SecurityLevel level) { status_.SetSecurityLevel(level); }
    void SetTrayImage(int image) { status_.SetTrayImage(image); }  // 1..10 of ilTray
    void RefreshList(const std::vector<ov::ListItem>& items, const ov::Counters& counters);
    // The consent window's stored answer: the first row with that path gets the icon.
    void SetIconForPath(const std::string& path, int icon) { list_->SetIconForPath(path, icon); }
    void ShowStatus(ov::SecurityLevel level, bool admin, const std::string& notice) {
        status_.ShowStatus(level, admin, notice);
    }
    void ShowConnection(bool connected) { status_.ShowConnection(connected); }
    bool ServiceAway() const { return status_.ServiceAway(); }
    void ShowRefusal(const std::string& what) { status_.ShowRefusal(QString::fromStdString(what)); }
    void ShowUnasked(bool refuse) { status_.ShowUnasked(refuse); }
    void ShowRuleDone(const std::string& path, const std::string& code,
                      const ov::ConnectionIdentity& conn) {
        list_->ShowRuleDone(path, code, conn);
    }
    // Shows the main window and brings it forward ("Zobrazit hlavní okno").
    void ShowMain();
    // Puts the tray icon up with the start-up picture.
    void ShowTray();
    // The tray icon was clicked.
    void OpenTrayMenu() { OpenMenu(MnuPopuptray); }

    // The rule menu: what MouseDown of the list does.
    void lvFirewall_MouseDown(Qt::MouseButton button) { list_->MouseDown(button); }

    // "Ukončit".
    void mnuExit_Click();

    // The parts of the window by job.
    ServiceStatus& Status() { return status_; }
    RememberedBoxes& Boxes() { return *boxes_; }
    ConnectionList& List() { return *list_; }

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

    std::vector<QIcon> ilTray;  // images 1..10 at [0..9]
    cSysTray* SysTray = nullptr;

    FirewallLink& Link() const { return link_; }

  protected:
    void closeEvent(QCloseEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

  private:
    void BuildControls();
    void BuildMenus();
    void OpenMenu(QMenu* menu);

    FirewallLink& link_;
    ServiceStatus status_;
    std::unique_ptr<RememberedBoxes> boxes_;
    std::unique_ptr<ConnectionList> list_;
};
