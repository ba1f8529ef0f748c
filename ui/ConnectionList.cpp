/*
 * Fills the program list and turns mouse presses on it into rule commands for the firewall.
 * Refresh rebuilds the rows and stores in their item data what identifies each program. A press
 * reaches MouseDown, which remembers the program as target_ and may open the menu; ApplyRule later
 * sends the command for that target. The answer comes back through ShowRuleDone, which finds the
 * row again by path and identity.
 */
#include "ui/ConnectionList.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <algorithm>

#include "core/HostNames.h"
#include "store/RuleStore.h"
#include "ui/Artwork.h"
#include "ui/FirewallLink.h"
#include "ui/ListIcons.h"
#include "ui/PathText.h"

namespace {

// A row whose name is exactly this text appears in the menu under its file name instead.
const QString kNoName = QStringLiteral("(No Application Name)");

// Item data of a row of the list.
enum RowRole {
    // These values are stored on the name column; they must be read back through the same column.
    kRoleTag = Qt::UserRole,
    kRoleIcon,
    kRolePid,
    kRoleStart,
    // Four strings in fixed order: local address, local port, remote address, remote port.
    // RowIdentity reads them by position.
    kRoleEndpoints,
    kRoleSite,  // the site sets the program's rule
};

// Columns of the list.
constexpr int kColumnName = 0;
constexpr int kColumnPath = 2;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The file name of a path: after the last "/" or "\", the whole text if none.
QString FileNameOf(const QString& path) {
    // lastIndexOf gives -1 when nothing is found, so cut + 1 is 0 and the whole text remains. With
    // both separators the later one counts.
    const int cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

}  // namespace

void ProgramList::mousePressEvent(QMouseEvent* e) {
    // The base class goes first, so that a listener asking for currentItem() gets the row of this
    // press and not the one before.
    QTreeWidget::mousePressEvent(e);
    emit MouseDown(e->button());
}

ConnectionList::ConnectionList(ProgramList* view, RuleMenu menu, FirewallLink& link)
    : view_(view), menu_(menu), link_(link) {
    // Pushed in icon order, because SetRowIcon finds icon n at index n - 1.
    for (int icon = ov::ui::kListIconAsk; icon <= ov::ui::kListIconTrust; ++icon)
        pictures_.push_back(ArtIcon(ov::ui::ListIconArt(icon)));
}

int ConnectionList::RowIcon(const QTreeWidgetItem* row) {
    return row->data(kColumnName, kRoleIcon).toInt();
}

ov::ConnectionIdentity ConnectionList::RowIdentity(const QTreeWidgetItem* row) {
    ov::ConnectionIdentity id;
    id.ProcessId = row->data(kColumnName, kRolePid).toInt();
    id.StartTime = row->data(kColumnName, kRoleStart).toULongLong();
    const QStringList ends = row->data(kColumnName, kRoleEndpoints).toStringList();
    // Without all four ends the addresses and ports stay unset, and no index runs past the list.
    if (ends.size() == 4) {
        id.LocalAddress = ends[0].toStdString();
        id.LocalPort = ends[1].toStdString();
        id.RemoteAddress = ends[2].toStdString();
        id.RemotePort = ends[3].toStdString();
    }
    return id;
}

void ConnectionList::SetRowIcon(QTreeWidgetItem* row, int icon) const {
    // The number is stored even when it has no picture, since RowIcon reads it back from here.
    row->setData(kColumnName, kRoleIcon, icon);
    row->setIcon(kColumnName, icon >= 1 && icon <= static_cast<int>(pictures_.size())
                                  ? pictures_[icon - 1]
                                  : QIcon());
}

void ConnectionList::Refresh(const std::vector<ov::ListItem>& items) {
    // This deletes the row items, so no pointer to a row may be kept across a refresh. That is why
    // target_ holds a path and an identity.
    view_->clear();
    for (const ov::ListItem& it : items) {
        auto* row = new QTreeWidgetItem(view_);
        row->setText(kColumnName, ov::ui::ShowPath(it.Name));
        row->setText(1, ov::ui::ShowPath(it.Version));
        // Later comparisons read this path back with RowPath, not from the column's text.
        ov::ui::SetRowPath(row, kColumnPath, it.Path);
        // The host name is text from the network: shown escaped like a path.
        row->setText(3, ov::ui::ShowPath(ov::NamedAddress(it.RemoteName, it.Conn.RemoteAddress)));
        row->setData(kColumnName, kRoleTag, it.Tag);
        row->setData(kColumnName, kRolePid, it.Conn.ProcessId);
        row->setData(kColumnName, kRoleStart, QVariant::fromValue<qulonglong>(it.Conn.StartTime));
        row->setData(kColumnName, kRoleEndpoints,
                     QStringList{Q(it.Conn.LocalAddress), Q(it.Conn.LocalPort),
                                 Q(it.Conn.RemoteAddress), Q(it.Conn.RemotePort)});
        row->setData(kColumnName, kRoleSite, it.Site);
        SetRowIcon(row, ov::ui::ListIconOf(it.Rule));
    }
}

void ConnectionList::SetIconForPath(const std::string& path, int icon) {
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = view_->topLevelItem(i);
        if (ov::ui::RowPath(row, kColumnPath) == path) {
            SetRowIcon(row, icon);
            return;
        }
    }
}

void ConnectionList::MouseDown(Qt::MouseButton button) {
    QTreeWidgetItem* row = view_->currentItem();
    // The tree can keep a current item that is no longer selected, as after a press beside the
    // rows. Such a press counts as having no program.
    if (row != nullptr && !row->isSelected()) row = nullptr;
    QString name = row != nullptr ? row->text(kColumnName) : QString();
    // Counted from one, with 0 for no row: the third row gives the tag "3".
    const int position = row != nullptr ? view_->indexOfTopLevelItem(row) + 1 : 0;
    menu_.menu->setProperty("Tag", QString::number(position));
    if (row != nullptr) {
        // The command acts on this program, whatever the list shows later.
        target_.valid = true;
        target_.path = ov::ui::RowPath(row, kColumnPath);
        target_.conn = RowIdentity(row);
    } else {
        // Clearing the old target makes ApplyRule do nothing after a press that hit no program.
        target_ = MenuTarget{};
    }
    // A nameless program at /opt/x/agent gives the menu text "Povolit agent".
    if (name == kNoName && row != nullptr) name = FileNameOf(row->text(kColumnPath));
    // By now target_ has been updated, so a left press moves it too although no menu opens.
    if (button != Qt::RightButton || name.isEmpty()) return;
    menu_.trust->setText(QStringLiteral("Povolit ") + name);
    menu_.ask->setText(QStringLiteral("Žádat souhlas ") + name);
    menu_.block->setText(QStringLiteral("Blokovat ") + name);
    menu_.terminate->setText(QStringLiteral("Vždy ukončit program ") + name);
    // A rule the site sets is not the user's to change.
    const bool site = row != nullptr && row->data(kColumnName, kRoleSite).toBool();
    // With no mayChange callback set, the user counts as allowed.
    const bool admin = !mayChange || mayChange();
    // The menu still opens for a site rule or a user without rights, with its commands greyed out.
    for (QAction* a : {menu_.trust, menu_.ask, menu_.block, menu_.terminate})
        a->setEnabled(admin && !site);
    if (openMenu) openMenu(menu_.menu);
}

// The start time tells a program from a later one that was given the same pid. The endpoints are
// left out of the comparison, so a row is still found when it shows another connection of the same
// process.
QTreeWidgetItem* ConnectionList::RowOf(const std::string& path,
                                       const ov::ConnectionIdentity& conn) const {
    for (int i = 0; i < view_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = view_->topLevelItem(i);
        const ov::ConnectionIdentity id = RowIdentity(row);
        if (ov::ui::RowPath(row, kColumnPath) == path && id.ProcessId == conn.ProcessId &&
            id.StartTime == conn.StartTime)
            return row;
    }
    return nullptr;
}

void ConnectionList::ApplyRule(const char* code) {
    // The row changes when the firewall says the change is made (ShowRuleDone);
    // a refusal is shown in its place and the row stays as it was.
    if (!target_.valid || target_.path.empty()) return;
    // The firewall changes nothing when the program is no longer running.
    if (!link_.RuleCommand(target_.path, code, target_.conn) && notSent) notSent();
}

void ConnectionList::ShowRuleDone(const std::string& path, const std::string& code,
                                  const ov::ConnectionIdentity& conn) {
    QTreeWidgetItem* row = RowOf(path, conn);
    // The list may have been refreshed between command and answer, and the program may have left
    // it.
    if (row == nullptr) return;
    if (code == ov::rules::kTerminate) {
        delete row;  // a program to be ended has no row
        return;
    }
    const int icon = ov::ui::ListIconOfRule(code);
    // A code without a list icon leaves the row's picture alone.
    if (icon != ov::ui::kNoListIcon) SetRowIcon(row, icon);
}
