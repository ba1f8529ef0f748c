/*
 * Lists the programs the firewall has rules for and lets an administrator change or remove a rule.
 * LoadApplications() asks the link for the rules and fills the rows when the reply comes; a row
 * carries the program's path and, for a site rule, a mark. Command3 opens a menu for the selected
 * row, whose actions go through SetAccess() or RemoveSelected() to link_.SetRule(). The list is
 * updated without waiting for a confirmation, and a refused change shows its reason and loads the
 * list again. Closing ends in Unload(), which calls ForceCycle() for an administrator.
 */
#include "ui/frmApplications.h"

#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>

#include "service/ServiceConfig.h"
#include "store/Ini.h"
#include "store/RuleStore.h"
#include "ui/FirewallLink.h"
#include "ui/Form.h"
#include "ui/PathText.h"
#include "ui/Twips.h"

namespace {

// Takes the text after the last slash or backslash, whichever comes later: "/usr/bin/curl" gives
// "curl". A path without either comes back whole, and one that ends in a separator gives an empty
// text.
QString FileNameOf(const QString& path) {
    const qsizetype cut =
        std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? path : path.mid(cut + 1);
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

frmApplications::frmApplications(FirewallLink& link, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
      link_(link) {
    SetUpForm(this, QStringLiteral("frmApplications"), QStringLiteral("Aplikace"), 5415, 5535);

    // Kept in a member because ShowRights() swaps the label between this text and the read-only
    // notice.
    intro_ = QStringLiteral(
        "Zde uvedený seznam obsahuje aplikace, které už byly kontrolovány. Můžete "
        "zněnit jejich nastavení (Zablokovat/Odblokovat přístup k síti), nebo je ze "
        "seznamu odstranit.");
    Label1 = new QLabel(intro_, this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Label1->setGeometry(TwipsRect(240, 120, 5055, 615, this));

    lvApplications = new QTreeWidget(this);
    lvApplications->setObjectName(QStringLiteral("lvApplications"));
    lvApplications->setGeometry(TwipsRect(120, 840, 5175, 4095, this));
    lvApplications->setHeaderLabels({QStringLiteral("Application Name"), QStringLiteral("Version"),
                                     QStringLiteral("Access"), QStringLiteral("Path")});
    lvApplications->setRootIsDecorated(false);
    lvApplications->setUniformRowHeights(true);
    lvApplications->setSelectionMode(QAbstractItemView::SingleSelection);
    lvApplications->setAllColumnsShowFocus(true);
    lvApplications->setTextElideMode(Qt::ElideMiddle);
    lvApplications->setColumnWidth(ColName, TwipsToPixels(1500, this));
    lvApplications->setColumnWidth(ColVersion, TwipsToPixels(800, this));
    lvApplications->setColumnWidth(ColAccess, TwipsToPixels(1200, this));

    Command3 = AddCommandButton(this, QStringLiteral("Změnit nastavení"),
                                QStringLiteral("Command3"), QRect(2160, 5040, 1695, 375), false);
    Command2 = AddCommandButton(this, QStringLiteral("OK"), QStringLiteral("Command2"),
                                QRect(4080, 5040, 1215, 375), true);

    // The captions set here are placeholders: BuildChangeMenu() writes the program's name into
    // them before the menu pops up.
    mnuModify = new QMenu(this);
    mnuModify->setObjectName(QStringLiteral("mnuModify"));
    mnuModifyTrust = mnuModify->addAction(QStringLiteral("Povolit"));
    mnuModifyAsk = mnuModify->addAction(QStringLiteral("Žádat souhlas"));
    mnuModifyBlock = mnuModify->addAction(QStringLiteral("Blokovat"));
    mnuModify->addSeparator();
    mnuModifyDelete = mnuModify->addAction(QStringLiteral("Smazat"));

    connect(mnuModifyTrust, &QAction::triggered, this, [this] { SetAccess(ov::rules::kTrust); });
    connect(mnuModifyAsk, &QAction::triggered, this, [this] { SetAccess(ov::rules::kAsk); });
    connect(mnuModifyBlock, &QAction::triggered, this, [this] { SetAccess(ov::rules::kBlock); });
    connect(mnuModifyDelete, &QAction::triggered, this, [this] { RemoveSelected(); });
    connect(Command3, &QPushButton::clicked, this, [this] {
        if (QMenu* menu = BuildChangeMenu()) menu->popup(QCursor::pos());
    });
    connect(Command2, &QPushButton::clicked, this, &QWidget::close);
}

QString frmApplications::GetRule(const QString& code) {
    if (code == QLatin1String(ov::rules::kAsk)) return QStringLiteral("Žádat souhlas");
    if (code == QLatin1String(ov::rules::kBlock)) return QStringLiteral("Blokovat");
    if (code == QLatin1String(ov::rules::kTrust)) return QStringLiteral("Povolit");
    return {};
}

// The handler is held by the link and may be called after this window is gone, hence the QPointer
// test before any member is touched. Pass `reload` as false for the request that loads the list:
// reloading on its refusal would send the same request again, and each further refusal would
// repeat that.
void frmApplications::ShowRefusalsHere(const std::string& kind, bool reload) {
    QPointer<frmApplications> self(this);
    link_.RefuseTo(kind, [self, reload](const std::string& what) {
        if (self.isNull()) return;
        self->lastRefusal_ = Q(what);
        ShowRefusalIn(self, self->lastRefusal_, self->link_.AdminGroup());
        if (reload) self->LoadApplications();
    });
}

QString frmApplications::ReadOnlyText(const std::string& group) {
    return QStringLiteral(
               "Pravidla zde jen prohlížíte: měnit je smí jen správce firewallu (člen skupiny "
               "%1). Vidíte pravidla programů ze složek, které si sami můžete prohlédnout.")
        .arg(QString::fromStdString(group));
}

// Runs at each load, so readOnly_ follows the link's current answer. SetAccess(), RemoveSelected()
// and BuildChangeMenu() test the stored flag and do not ask the link again.
void frmApplications::ShowRights() {
    readOnly_ = !link_.Administrator();
    Label1->setText(readOnly_ ? ReadOnlyText(link_.AdminGroup()) : intro_);
    Command3->setEnabled(!readOnly_);
    Command3->setToolTip(readOnly_ ? ReadOnlyText(link_.AdminGroup()) : QString());
}

void frmApplications::LoadApplications() {
    ShowRights();
    lvApplications->clear();
    // Registered before the request goes out, so that a refusal already finds its handler.
    ShowRefusalsHere(ov::proto::RequestKind(ov::proto::GetRules{}), false);
    QPointer<frmApplications> self(this);
    link_.RequestRules([self](const std::vector<ov::proto::RuleRow>& rows) {
        if (self.isNull()) return;
        // Cleared a second time because two loads may be under way at once, for example after a
        // refused change; without this the later reply would add its rows below those of the
        // earlier one.
        self->lvApplications->clear();
        for (const ov::proto::RuleRow& r : rows) {
            auto* row = new QTreeWidgetItem(self->lvApplications);
            row->setText(ColName, ov::ui::ShowPath(r.name));
            row->setText(ColAccess, GetRule(Q(r.code)));
            row->setText(ColVersion, ov::ui::ShowPath(r.version));
            // SetAccess() and RemoveSelected() get the path back with RowPath() to name the rule
            // to the firewall, so they do not depend on the escaped text in the name column.
            ov::ui::SetRowPath(row, ColPath, r.path);
            if (r.site) self->MarkSiteRow(row);
        }
    });
}

QString frmApplications::SiteMark() { return QStringLiteral(" (nastaveno správou)"); }

// The mark is a flag in the user data of the access column, not the visible suffix. A row that was
// never marked holds an invalid QVariant there, which toBool() turns into false; a null row gives
// false too.
bool frmApplications::IsSiteRow(const QTreeWidgetItem* row) {
    return row != nullptr && row->data(ColAccess, Qt::UserRole).toBool();
}

// Call it once per row and after the access text is set: the suffix is appended to whatever text
// stands there, so a second call would add it twice.
void frmApplications::MarkSiteRow(QTreeWidgetItem* row) {
    row->setData(ColAccess, Qt::UserRole, true);
    row->setText(ColAccess, row->text(ColAccess) + SiteMark());
    const QString tip =
        QStringLiteral("Toto pravidlo nastavila správa počítače a v tomto okně ho nelze změnit.");
    for (int c = 0; c < lvApplications->columnCount(); ++c) {
        row->setToolTip(c, tip);
        QFont f = row->font(c);
        f.setItalic(true);
        row->setFont(c, f);
    }
}

QMenu* frmApplications::BuildChangeMenu() {
    QTreeWidgetItem* row = lvApplications->currentItem();
    // The current item can stay current after its selection is taken away, so both are tested;
    // otherwise the menu would act on a row that is not highlighted.
    if (row == nullptr || !row->isSelected()) return nullptr;
    // A rule set by the site is shown, never changed here.
    const bool own = !IsSiteRow(row) && !readOnly_;
    // The menu still opens for a site rule, with its four actions greyed out.
    for (QAction* a : {mnuModifyTrust, mnuModifyAsk, mnuModifyBlock, mnuModifyDelete})
        a->setEnabled(own);
    QString name = row->text(ColName);
    // A rule stored without a name still gets a usable caption, built from the last part of its
    // path.
    if (name.isEmpty()) name = FileNameOf(row->text(ColPath));
    mnuModifyTrust->setText(QStringLiteral("Vždy povolit ") + name);
    mnuModifyBlock->setText(QStringLiteral("Vždy bolkovat ") + name);
    mnuModifyAsk->setText(QStringLiteral("Žádat souhlas pro") + name);
    mnuModifyDelete->setText(QStringLiteral("Odstranit ") + name + QStringLiteral(" ze seznamu."));
    return mnuModify;
}

void frmApplications::SetAccess(const char* code) {
    QTreeWidgetItem* row = lvApplications->currentItem();
    // The same conditions that grey out the menu are tested again here, so the rule holds for any
    // caller and not just for the menu.
    if (row == nullptr || IsSiteRow(row) || readOnly_) return;
    ShowRefusalsHere(ov::proto::RequestKind(ov::proto::SetRule{}), true);
    link_.SetRule(ov::ui::RowPath(row, ColPath), code);
    row->setText(ColAccess, GetRule(QLatin1String(code)));
}

void frmApplications::RemoveSelected() {
    QTreeWidgetItem* row = lvApplications->currentItem();
    if (row == nullptr || IsSiteRow(row) || readOnly_) return;
    ShowRefusalsHere(ov::proto::RequestKind(ov::proto::SetRule{}), true);
    // The path must be read before the row is deleted. Deleting a QTreeWidgetItem also takes it
    // out of its tree, so no separate removal is needed.
    link_.SetRule(ov::ui::RowPath(row, ColPath), std::string());
    delete row;
}

// Both closeEvent() and done() come here, and one closing may pass through both; the flag keeps
// that to a single ForceCycle(). It is not reset, so an instance does this once in its life.
void frmApplications::Unload() {
    if (unloaded_) return;
    unloaded_ = true;
    // Changed rules apply at once, even when the connection table is unchanged
    // (only an administrator can have changed any).
    if (link_.Administrator()) link_.ForceCycle();
}

void frmApplications::closeEvent(QCloseEvent* e) {
    Unload();
    e->accept();
}

void frmApplications::done(int r) {
    // Esc closes the window like its close box.
    Unload();
    QDialog::done(r);
}

frmApplications* frmApplications::ShowOrRaise(FirewallLink& link, QWidget* parent) {
    static QPointer<frmApplications> open;
    return ShowOrRaiseWindow(open, [&link, parent] {
        auto* w = new frmApplications(link, parent);
        // Requested once, when the window is created; an open window that is raised keeps the rows
        // it has.
        w->LoadApplications();
        return w;
    });
}
