// The applications window: every program of the rule store with its access,
// and a menu to change or remove a program's rule.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class FirewallLink;

class frmApplications : public QDialog {
    Q_OBJECT
  public:
    // Shows the one applications window, creating and filling it when none
    // is open; an open one is only brought forward.
    static frmApplications* ShowOrRaise(FirewallLink& link, QWidget* parent = nullptr);

    // The access text of a stored code: "0" ask, "1" block, "2" allow; any
    // other code gives an empty text.
    static QString GetRule(const QString& code);

    // Fills the list from the RULES section of the rule store.
    void LoadApplications();
    // The refusal of the firewall shown last in this window (empty when none).
    QString LastRefusal() const { return lastRefusal_; }
    // Sets the captions of the "Změnit nastavení" menu for the selected row;
    // nullptr (and nothing changed) when no row is selected.
    QMenu* BuildChangeMenu();
    // Whether the list is only shown: the user does not administer the
    // firewall, every change control is disabled and Label1 says why.
    bool ReadOnly() const { return readOnly_; }
    static QString ReadOnlyText(const std::string& group);
    // What follows the Access text of a rule the site sets.
    static QString SiteMark();
    static bool IsSiteRow(const QTreeWidgetItem* row);

    enum Column { ColName = 0, ColVersion = 1, ColAccess = 2, ColPath = 3 };

    QLabel* Label1 = nullptr;
    QTreeWidget* lvApplications = nullptr;
    QPushButton* Command3 = nullptr;  // "Změnit nastavení"
    QPushButton* Command2 = nullptr;  // "OK"
    QMenu* mnuModify = nullptr;
    QAction* mnuModifyTrust = nullptr;
    QAction* mnuModifyAsk = nullptr;
    QAction* mnuModifyBlock = nullptr;
    QAction* mnuModifyDelete = nullptr;

  public slots:
    void done(int r) override;

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    frmApplications(FirewallLink& link, QWidget* parent);
    void SetAccess(const char* code);
    // Refusals of what this window asks are shown here; a refused change
    // reloads the list, which then shows the rules as stored.
    void ShowRefusalsHere(const std::string& kind, bool reload);
    QString lastRefusal_;
    void RemoveSelected();
    void MarkSiteRow(QTreeWidgetItem* row);
    void Unload();

    // Enables the change controls for an administrator, else says why not.
    void ShowRights();

    FirewallLink& link_;
    bool unloaded_ = false;
    bool readOnly_ = false;
    QString intro_;
};
