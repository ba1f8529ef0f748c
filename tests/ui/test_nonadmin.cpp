// The windows of a user who does not administer the firewall: the question's
// "remember" box is off and says why, the log viewers say why they show
// nothing, and "Aplikace" shows the rules with every change control off.
#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTreeWidget>
#include <QtTest>

#include "ui/FirewallLink.h"
#include "ui/UiSupport.h"
#include "ui/frmAlert.h"
#include "ui/frmApplications.h"
#include "ui/frmLog.h"

namespace {

// The service as a window of a plain user (or, with `admin`, of an
// administrator) sees it; records what the windows send.
class UserLink final : public FirewallLink {
  public:
    bool admin = false;
    std::string folder;
    std::vector<ov::proto::RuleRow> rows;
    std::vector<std::pair<std::string, std::string>> setRules;
    std::vector<std::pair<ov::ConsentAnswer, bool>> answers;

    std::string group = "orvanta";

    bool Administrator() const override { return admin; }
    std::string AdminGroup() const override { return group; }
    void Start() override {}
    bool Connected() const override { return true; }
    void SetMainWindowVisible(bool) override {}
    void SetLevel(ov::SecurityLevel) override {}
    void SetRefuseUnasked(bool) override {}
    void ForceCycle() override {}
    bool RuleCommand(const std::string&, const char*, const ov::ConnectionIdentity&) override {
        return false;
    }
    void SetRule(const std::string& path, const std::string& code) override {
        setRules.emplace_back(path, code);
    }
    void RequestRules(std::function<void(const std::vector<ov::proto::RuleRow>&)> done) override {
        done(rows);
    }
    void Answer(const ov::ConsentRequest&, ov::ConsentAnswer answer, bool save) override {
        answers.emplace_back(answer, save);
    }
    void ClearLog(bool) override {}
    void Protect(int) override {}
    void Quit() override {}
    std::string ProgramFolder() const override { return folder; }
    std::string LogFileDate() const override { return "2004-05-15"; }
};

}  // namespace

class TestNonAdmin : public QObject {
    Q_OBJECT

  private slots:
    void init() { frmAlert::InputGuardMs = 0; }
    void cleanup() {
        CloseAll<frmAlert>();
        CloseAll<frmApplications>();
        CloseAll<frmLogTraffic>();
        CloseAll<frmLogSecurity>();
    }

    // The box stores a rule for every user: offered only to an administrator;
    // a plain user's answer still decides the connection, unsaved.
    void questionBoxOnlyForAdministrators_data() {
        QTest::addColumn<bool>("admin");
        QTest::newRow("administrator") << true;
        QTest::newRow("plain user") << false;
    }
    void questionBoxOnlyForAdministrators() {
        QFETCH(bool, admin);
        UserLink link;
        link.admin = admin;
        ov::ConsentRequest r;
        r.Id = 7;
        r.Path = "/usr/bin/curl";
        r.Text = "Program curl se pokouší připojit k síti.";
        std::vector<int> icons;
        QPointer<frmAlert> w = frmAlert::Open(
            link, r, [&icons](const std::string&, int icon) { icons.push_back(icon); });
        QVERIFY(w);
        QCOMPARE(w->Check1->isChecked(), admin);
        QCOMPARE(w->Check1->isEnabled(), admin);
        QCOMPARE(w->Check1->toolTip(), admin ? QString() : frmAlert::NoSaveText("orvanta"));
        QVERIFY(frmAlert::NoSaveText("orvanta").contains(QStringLiteral("jen pro toto spojení")));
        // A click unticks the administrator's box; the plain user's stays off.
        QTest::mouseClick(w->Check1, Qt::LeftButton);
        QVERIFY(!w->Check1->isChecked());
        if (admin) QTest::mouseClick(w->Check1, Qt::LeftButton);
        QCOMPARE(w->Check1->isChecked(), admin);

        QTest::mouseClick(w->Command1, Qt::LeftButton);
        QCOMPARE(link.answers.size(), std::size_t(1));
        QCOMPARE(link.answers[0].first, ov::ConsentAnswer::Yes);
        QCOMPARE(link.answers[0].second, admin);
        // The main window marks the program trusted only when a rule was stored.
        QCOMPARE(icons.size(), std::size_t(admin ? 1 : 0));
        QTRY_VERIFY(w.isNull());
    }

    // Nothing to read for a plain user (the folder is the administrators'
    // group's): the viewer says why and what to do; an administrator's empty
    // day stays empty and silent.
    void logViewersSayWhyNothingShows_data() {
        QTest::addColumn<bool>("admin");
        QTest::addColumn<bool>("security");
        QTest::newRow("plain user, traffic") << false << false;
        QTest::newRow("plain user, security") << false << true;
        QTest::newRow("administrator, nothing today") << true << false;
    }
    void logViewersSayWhyNothingShows() {
        QFETCH(bool, admin);
        QFETCH(bool, security);
        QTemporaryDir dir;
        UserLink link;
        link.admin = admin;
        link.folder = dir.path().toStdString();
        frmLogBase* w = security ? static_cast<frmLogBase*>(frmLogSecurity::ShowOrRaise(link))
                                 : frmLogTraffic::ShowOrRaise(link);
        QCOMPARE(w->lvLog->topLevelItemCount(), 0);
        if (admin) {
            QVERIFY(w->Unreadable().isEmpty());
            QVERIFY(w->txtDesc->toPlainText().isEmpty());
            return;
        }
        QCOMPARE(w->Unreadable(), frmLogBase::NotReadableText("orvanta"));
        QCOMPARE(w->txtDesc->toPlainText(), frmLogBase::NotReadableText("orvanta"));
        QVERIFY(w->windowTitle().contains(QStringLiteral("nelze zobrazit")));
        for (const char* part : {"skupiny orvanta", "adduser UŽIVATEL orvanta", "ovfwctl events"})
            QVERIFY2(w->Unreadable().contains(QString::fromUtf8(part)), part);
    }

    // Every text that tells a plain user who may act names the group the
    // service was set up with, not the one built in.
    void textsNameTheConfiguredGroup() {
        QTemporaryDir dir;
        UserLink link;
        link.group = "sitefw";
        link.folder = dir.path().toStdString();
        ov::ConsentRequest r;
        r.Id = 8;
        r.Path = "/usr/bin/curl";
        QPointer<frmAlert> alert = frmAlert::Open(link, r, {});
        frmLogBase* log = frmLogTraffic::ShowOrRaise(link);
        auto* apps = frmApplications::ShowOrRaise(link);
        for (const QString& text :
             {alert->Check1->toolTip(), log->Unreadable(), apps->Label1->text()}) {
            QVERIFY2(text.contains(QStringLiteral("skupiny sitefw")), qPrintable(text));
            QVERIFY2(!text.contains(QStringLiteral("orvanta")), qPrintable(text));
        }
        QVERIFY(log->Unreadable().contains(QStringLiteral("adduser UŽIVATEL sitefw")));
        alert->Dismiss();
        delete log;
        delete apps;
    }

    // A plain user sees the rules the service shows him, and can change none.
    void applicationsReadOnlyForPlainUsers() {
        UserLink link;
        link.rows = {{"/usr/bin/curl", "1", "curl", "8.0", false},
                     {"/usr/bin/wget", "2", "wget", "1.21", true}};
        auto* w = frmApplications::ShowOrRaise(link);
        QCOMPARE(w->lvApplications->topLevelItemCount(), 2);
        QCOMPARE(w->lvApplications->topLevelItem(0)->text(frmApplications::ColAccess),
                 QStringLiteral("Blokovat"));
        QVERIFY(w->ReadOnly());
        QCOMPARE(w->Label1->text(), frmApplications::ReadOnlyText("orvanta"));
        // The reason fits the label drawn for the window's introduction.
        const QRect need = QFontMetrics(w->Label1->font())
                               .boundingRect(QRect(0, 0, w->Label1->width(), 10000),
                                             Qt::TextWordWrap, w->Label1->text());
        QVERIFY2(need.height() <= w->Label1->height(),
                 qPrintable(QStringLiteral("%1 > %2").arg(need.height()).arg(w->Label1->height())));
        QVERIFY(!w->Command3->isEnabled());
        QCOMPARE(w->Command3->toolTip(), frmApplications::ReadOnlyText("orvanta"));

        QTreeWidgetItem* row = w->lvApplications->topLevelItem(0);
        w->lvApplications->setCurrentItem(row);
        row->setSelected(true);
        QMenu* menu = w->BuildChangeMenu();
        QVERIFY(menu != nullptr);
        for (QAction* a :
             {w->mnuModifyTrust, w->mnuModifyAsk, w->mnuModifyBlock, w->mnuModifyDelete})
            QVERIFY2(!a->isEnabled(), qPrintable(a->text()));
        // Even when an item is set off, nothing is sent and nothing changes.
        w->mnuModifyTrust->trigger();
        w->mnuModifyDelete->trigger();
        QVERIFY(link.setRules.empty());
        QCOMPARE(w->lvApplications->topLevelItemCount(), 2);
        QCOMPARE(w->lvApplications->topLevelItem(0)->text(frmApplications::ColAccess),
                 QStringLiteral("Blokovat"));
        CloseAll<frmApplications>();

        // The same window of an administrator changes rules.
        link.admin = true;
        w = frmApplications::ShowOrRaise(link);
        QVERIFY(!w->ReadOnly());
        QVERIFY(w->Command3->isEnabled());
        QVERIFY(w->Label1->text().startsWith(QStringLiteral("Zde uvedený seznam")));
        row = w->lvApplications->topLevelItem(0);
        w->lvApplications->setCurrentItem(row);
        row->setSelected(true);
        QVERIFY(w->BuildChangeMenu() != nullptr);
        QVERIFY(w->mnuModifyTrust->isEnabled());
        w->mnuModifyTrust->trigger();
        QCOMPARE(link.setRules.size(), std::size_t(1));
        QCOMPARE(link.setRules[0].first, std::string("/usr/bin/curl"));
        QCOMPARE(link.setRules[0].second, std::string("2"));
    }
};

QTEST_MAIN(TestNonAdmin)
#include "test_nonadmin.moc"
