// The main window's list of the programs on the network, and the rule menu
// it opens for a row.
#pragma once

#include <QIcon>
#include <QString>
#include <QTreeWidget>
#include <functional>
#include <string>
#include <vector>

#include "core/MonitorView.h"
#include "core/Types.h"

class QAction;
class QMenu;
class FirewallLink;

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

// The rule menu of the list and its four commands.
struct RuleMenu {
    QMenu* menu = nullptr;
    QAction* trust = nullptr;
    QAction* ask = nullptr;
    QAction* block = nullptr;
    QAction* terminate = nullptr;
};

class ConnectionList {
  public:
    ConnectionList(ProgramList* view, RuleMenu menu, FirewallLink& link);

    // Opens the rule menu at the pointer.
    std::function<void(QMenu*)> openMenu;
    // A rule command could not be sent to the firewall.
    std::function<void()> notSent;
    // Whether this user may change rules.
    std::function<bool()> mayChange;

    // The rows of the last pass.
    void Refresh(const std::vector<ov::ListItem>& items);
    // The consent window's stored answer: the first row with that path gets the icon.
    void SetIconForPath(const std::string& path, int icon);
    // A mouse press on the list: a right press on a program opens the rule menu.
    void MouseDown(Qt::MouseButton button);
    // Asks the firewall for `code` as the rule of the program the menu was opened for.
    void ApplyRule(const char* code);
    // A rule-menu command the service carried out: the row shows it now.
    void ShowRuleDone(const std::string& path, const std::string& code,
                      const ov::ConnectionIdentity& conn);

    static int RowIcon(const QTreeWidgetItem* row);
    static ov::ConnectionIdentity RowIdentity(const QTreeWidgetItem* row);

  private:
    // The program the rule menu was opened for.
    struct MenuTarget {
        bool valid = false;
        std::string path;
        ov::ConnectionIdentity conn;
    };
    QTreeWidgetItem* RowOf(const std::string& path, const ov::ConnectionIdentity& conn) const;
    void SetRowIcon(QTreeWidgetItem* row, int icon) const;

    ProgramList* view_;
    RuleMenu menu_;
    FirewallLink& link_;
    std::vector<QIcon> pictures_;  // list icons 1..3 at [0..2]
    MenuTarget target_;
};
