// The applications window: every program of the rule store with its access.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace ov {
class Firewall;
}

class frmApplications : public QDialog {
    Q_OBJECT
  public:
    // Shows the one applications window, creating it when none is open.
    static frmApplications* ShowOrRaise(ov::Firewall& fw, QWidget* parent = nullptr);

    // The access text of a stored code: "2" trusted, "1" blocked, "0" ask.
    static QString GetRule(const QString& code);

    // Fills the list from the rule store.
    void LoadApplications();
    // Builds the "Změnit nastavení" menu for the selected row (nullptr when none).
    QMenu* BuildChangeMenu();

    QLabel* Label1 = nullptr;
    QTreeWidget* lvApplications = nullptr;
    QPushButton* cmdChange = nullptr;
    QPushButton* cmdOK = nullptr;

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    frmApplications(ov::Firewall& fw, QWidget* parent);
    void SetAccess(const QString& code);
    void RemoveSelected();

    ov::Firewall& fw_;
    bool cycleRun_ = false;
};
