// The applications window: which rules are listed, the change menu, the
// writes of its items and the forced monitor cycle on closing.
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include "ui/PathText.h"
#include "ui/UiSupport.h"
#include "ui/frmApplications.h"

namespace {

// Returns one column from top to bottom, so that a single comparison checks the texts, their order
// and the number of rows.
QStringList Column(const QTreeWidget* list, int column) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(column);
    return out;
}

// Makes the row both the current and the selected one, as a user's click would. The row must
// exist: topLevelItem returns null past the end, and the item is used without a check.
void Select(frmApplications* w, int row) {
    QTreeWidgetItem* item = w->lvApplications->topLevelItem(row);
    w->lvApplications->setCurrentItem(item);
    item->setSelected(true);
}

}  // namespace

// Each case sets its rules before it opens the window, because the list is filled when the window
// is created and not when it is raised again.
class TestApplications : public QObject {
    Q_OBJECT

  private slots:
    // There is one window at a time, and ShowOrRaise returns it while it exists. One left over
    // from an earlier case would come back with that case's rules.
    void cleanup() { CloseAll<frmApplications>(); }

    void windowTextsAndColumns() {
        Program p;
        auto* w = frmApplications::ShowOrRaise(p.link);
        QCOMPARE(w->windowTitle(), QStringLiteral("Aplikace"));
        QVERIFY(w->Label1->text().startsWith(
            QStringLiteral("Zde uvedený seznam obsahuje aplikace, které už byly kontrolovány. "
                           "Můžete zněnit")));
        QCOMPARE(w->lvApplications->headerItem()->text(0), QStringLiteral("Application Name"));
        QCOMPARE(w->lvApplications->headerItem()->text(1), QStringLiteral("Version"));
        QCOMPARE(w->lvApplications->headerItem()->text(2), QStringLiteral("Access"));
        QCOMPARE(w->lvApplications->headerItem()->text(3), QStringLiteral("Path"));
        QCOMPARE(w->Command3->text(), QStringLiteral("Změnit nastavení"));
        QCOMPARE(w->Command2->text(), QStringLiteral("OK"));
        QVERIFY(w->Command2->isDefault());
        QVERIFY(w->windowFlags().testFlag(Qt::Tool));
        // Opening it again only brings it forward; the list is not refilled.
        p.SetRule("/usr/bin/late", "2");
        QCOMPARE(frmApplications::ShowOrRaise(p.link), w);
        // Still 0, though a rule was stored in the meantime: a refill would show one row.
        QCOMPARE(w->lvApplications->topLevelItemCount(), 0);
    }

    void getRuleMapsCodes_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("ask") << "0"
                             << "Žádat souhlas";
        QTest::newRow("block") << "1"
                               << "Blokovat";
        QTest::newRow("trust") << "2"
                               << "Povolit";
        // Code 3 is a known one but has no text of its own, so it looks the same as an unknown
        // code: the access column stays empty.
        QTest::newRow("terminate") << "3"
                                   << "";
        QTest::newRow("garbage") << "x"
                                 << "";
    }
    void getRuleMapsCodes() {
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(frmApplications::GetRule(code), text);
    }

    void emptySectionOrNoRuleFileGivesEmptyList() {
        Program p;
        auto* w = frmApplications::ShowOrRaise(p.link);
        QCOMPARE(w->lvApplications->topLevelItemCount(), 0);
        // Deleted directly, so that it is gone at once and the next ShowOrRaise has to build a new
        // window and read the rules again.
        delete w;
        p.SetRule("/usr/bin/a", "2");
        // DeleteSection acts on the section chosen just before it, so the order of these two lines
        // matters.
        p.fw.RulesIni().setSection("RULES");
        p.fw.RulesIni().DeleteSection();
        w = frmApplications::ShowOrRaise(p.link);
        QCOMPARE(w->lvApplications->topLevelItemCount(), 0);
    }

    void listsEveryRuleInFileOrderSkippingEmptyValues() {
        Program p;
        p.SetRule("/usr/bin/zeta", "2");
        p.SetRule("/usr/bin/removed", "1");
        p.SetRule("/opt/alpha, with comma", "1");
        p.SetRule("/usr/bin/ask", "0");
        p.SetRule("/usr/bin/killme", "3");
        // DeleteValue works on the key set here. The rule then counts as empty, and four of the
        // five written above remain to be listed.
        p.fw.RulesIni().setKey("/usr/bin/removed");
        p.fw.RulesIni().DeleteValue();

        auto* w = frmApplications::ShowOrRaise(p.link);
        // The order is that of writing, not of the alphabet: zeta comes before alpha. The comma in
        // a path must not split it.
        QCOMPARE(Column(w->lvApplications, frmApplications::ColPath),
                 (QStringList{"/usr/bin/zeta", "/opt/alpha, with comma", "/usr/bin/ask",
                              "/usr/bin/killme"}));
        // The last text is empty because code 3 has none, yet the row is listed: only an empty
        // value hides a rule, not an unknown text.
        QCOMPARE(Column(w->lvApplications, frmApplications::ColAccess),
                 (QStringList{"Povolit", "Blokovat", "Žádat souhlas", ""}));
        // Programs that no longer exist have neither name nor version.
        QCOMPARE(Column(w->lvApplications, frmApplications::ColName), QStringList(4, QString()));
        QCOMPARE(Column(w->lvApplications, frmApplications::ColVersion), QStringList(4, QString()));
    }

    void manyLongNamesAllListed() {
        Program p;
        QStringList expected;
        // Forty paths of 47 characters, app000 to app039, come to 1880 characters. A list read
        // through a buffer of limited length would lose its end and fail the comparison.
        for (int i = 0; i < 40; ++i) {
            const QString path = QStringLiteral("/opt/vendor/some/rather/long/folder/name/app%1")
                                     .arg(i, 3, 10, QLatin1Char('0'));
            p.SetRule(path.toStdString(), i % 2 ? "1" : "2");
            expected << path;
        }
        auto* w = frmApplications::ShowOrRaise(p.link);
        QCOMPARE(Column(w->lvApplications, frmApplications::ColPath), expected);
    }

    void menuCaptionsForPathWithoutDescription() {
        Program p;
        p.SetRule("/opt/tools/app", "3");
        auto* w = frmApplications::ShowOrRaise(p.link);
        // A new window has no selected row, so there is nothing a menu could apply to. Callers
        // must expect null.
        QCOMPARE(w->BuildChangeMenu(), nullptr);  // nothing selected
        Select(w, 0);
        QMenu* menu = w->BuildChangeMenu();
        QVERIFY(menu != nullptr);
        QStringList captions;
        // Separators have no caption, so a dash stands for them and their place is checked too.
        for (QAction* a : menu->actions()) captions << (a->isSeparator() ? "-" : a->text());
        // The program has no description to show, so the captions use the last part of its path,
        // "app".
        QCOMPARE(captions, (QStringList{"Vždy povolit app", "Žádat souhlas proapp",
                                        "Vždy bolkovat app", "-", "Odstranit app ze seznamu."}));
    }

    // A rule the site sets is listed with its mark, and nothing in the menu
    // changes it; the user's own rules next to it stay changeable.
    void siteRulesAreMarkedAndNotChangeable() {
        Program p;
        p.SetRule("/usr/bin/own", "1");
        p.SetRule("/usr/bin/site", "2");  // the user's own, under the site's
        QTemporaryDir site;
        // QTemporaryDir gives access to its owner only. This widens it to 0755: others may read
        // and enter, but only the owner may write.
        QFile::setPermissions(site.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                               QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                               QFileDevice::ExeOther);
        WriteFile(site.path() + "/10.conf", "[RULES]\n/usr/bin/site=1\n");
        // The folder and the file were just made by this process, so they belong to its effective
        // user, whose id is passed along. The site's rules must be in use before the window opens
        // and fills its list.
        p.fw.UseSiteRules(site.path().toStdString(), ::geteuid());
        auto* w = frmApplications::ShowOrRaise(p.link);
        QCOMPARE(Column(w->lvApplications, frmApplications::ColPath),
                 (QStringList{"/usr/bin/own", "/usr/bin/site"}));
        // The user's value for the second path is 2, Povolit, but the site's 1 wins and is what
        // the row shows. The path gets one row, not two.
        QCOMPARE(Column(w->lvApplications, frmApplications::ColAccess),
                 (QStringList{"Blokovat", "Blokovat" + frmApplications::SiteMark()}));
        Select(w, 1);
        w->BuildChangeMenu();
        for (QAction* a :
             {w->mnuModifyTrust, w->mnuModifyAsk, w->mnuModifyBlock, w->mnuModifyDelete}) {
            QVERIFY(!a->isEnabled());
            // Triggered from code although it is disabled: the rule must hold even when an item is
            // reached by another way than a click.
            a->trigger();
        }
        // Rule() gives the user's own stored value, so 2 means that none of the four items wrote
        // over it.
        QCOMPARE(p.Rule("/usr/bin/site"), std::string("2"));
        QCOMPARE(w->lvApplications->topLevelItemCount(), 2);
        Select(w, 0);
        // The items are set up anew for the row selected now. Those just disabled for the site's
        // rule must be usable again for the user's own.
        w->BuildChangeMenu();
        QVERIFY(w->mnuModifyTrust->isEnabled());
        w->mnuModifyTrust->trigger();
        QCOMPARE(p.Rule("/usr/bin/own"), std::string("2"));
    }

    void menuNameAfterBackslashToo() {
        Program p;
        p.SetRule("C:\\Tools\\app.exe", "1");
        auto* w = frmApplications::ShowOrRaise(p.link);
        Select(w, 0);
        w->BuildChangeMenu();
        // The path has no slash at all, so the name has to be cut after the last backslash:
        // C:\Tools\app.exe gives app.exe.
        QCOMPARE(w->mnuModifyTrust->text(), QStringLiteral("Vždy povolit app.exe"));
    }

    void itemsWriteTheirCodes_data() {
        // A place in the array of actions below, not the code to be stored: item 0 is trust and
        // writes "2".
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("access");
        QTest::newRow("trust") << 0 << "2"
                               << "Povolit";
        QTest::newRow("ask") << 1 << "0"
                             << "Žádat souhlas";
        QTest::newRow("block") << 2 << "1"
                               << "Blokovat";
    }
    void itemsWriteTheirCodes() {
        QFETCH(int, item);
        QFETCH(QString, stored);
        QFETCH(QString, access);
        Program p;
        p.SetRule("/usr/bin/first", "2");
        // Starts with 3, a code that none of the three items writes, so every data row must bring
        // about a real change.
        p.SetRule("/usr/bin/target", "3");
        auto* w = frmApplications::ShowOrRaise(p.link);
        Select(w, 1);
        w->BuildChangeMenu();
        QAction* actions[] = {w->mnuModifyTrust, w->mnuModifyAsk, w->mnuModifyBlock};
        actions[item]->trigger();
        QCOMPARE(QString::fromStdString(p.Rule("/usr/bin/target")), stored);
        QCOMPARE(p.Rule("/usr/bin/first"), std::string("2"));
        // The row changes in place: the window is neither closed nor filled again before this
        // check.
        QCOMPARE(w->lvApplications->topLevelItem(1)->text(frmApplications::ColAccess), access);
        QCOMPARE(w->lvApplications->topLevelItemCount(), 2);
    }

    // How a path of any bytes is shown: valid UTF-8 as it is, every other
    // byte as \xHH, control and direction characters escaped.
    void pathsAreShownWithOddBytesEscaped_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("/usr/bin/a") << "/usr/bin/a";
        QTest::newRow("UTF-8") << QByteArray("/opt/čaj/日本") << QString::fromUtf8("/opt/čaj/日本");
        QTest::newRow("Latin-1 byte") << QByteArray("/opt/caf\xE9") << "/opt/caf\\xE9";
        // The literal is split because b is a hex digit and would otherwise be read as part of
        // \x80. A continuation byte with no lead byte before it is not valid and is escaped by
        // itself.
        QTest::newRow("lone continuation") << QByteArray(
                                                  "/a\x80"
                                                  "b")
                                           << "/a\\x80b";
        // \xC4 opens a sequence of two bytes, but the path ends there. The decoder must not read
        // on past the end.
        QTest::newRow("cut sequence at the end") << QByteArray("/a\xC4") << "/a\\xC4";
        // Decoded carelessly, these two bytes give 0x2F, a slash. UTF-8 allows only the shortest
        // form, so both are shown as single bad bytes.
        QTest::newRow("overlong slash") << QByteArray("/a\xC0\xAF") << "/a\\xC0\\xAF";
        // These bytes would stand for U+D800, half of a UTF-16 pair, which UTF-8 does not allow.
        QTest::newRow("surrogate") << QByteArray("/\xED\xA0\x80") << "/\\xED\\xA0\\x80";
        // One past the last code point: the bytes would give U+110000.
        QTest::newRow("above U+10FFFF")
            << QByteArray("/\xF4\x90\x80\x80") << "/\\xF4\\x90\\x80\\x80";
        QTest::newRow("FF FE") << QByteArray("\xFF\xFE") << "\\xFF\\xFE";
        // Characters that could make the window name another program.
        QTest::newRow("line breaks and tab")
            << QByteArray("/tmp/a\nb\rc\td") << "/tmp/a\\nb\\rc\\td";
        // Line feed, carriage return and tab have short escapes, as in the row above; other
        // control characters of one byte are written as \xHH.
        QTest::newRow("other C0, DEL") << QByteArray("/a\x01\x1B\x7F") << "/a\\x01\\x1B\\x7F";
        QTest::newRow("C1") << QByteArray("/a\xC2\x85\xC2\x9B") << "/a\\u0085\\u009B";
        QTest::newRow("right-to-left override")
            << QByteArray("/tmp/\xE2\x80\xAEtxt.exe") << "/tmp/\\u202Etxt.exe";
        QTest::newRow("marks, embeddings, isolates")
            << QByteArray("\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C")
            << "\\u200E\\u200F\\u202A\\u2066\\u2069\\u061C";
        QTest::newRow("line and paragraph separators")
            << QByteArray("a\xE2\x80\xA8\xE2\x80\xA9") << "a\\u2028\\u2029";
        // Characters right beside the escaped ranges: U+2010 follows U+200F, U+202F follows
        // U+202E, U+2065 comes before U+2066 and U+00A0 follows U+009F. A range one too wide would
        // escape them.
        QTest::newRow("neighbours stay")
            << QByteArray("\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xA5 \xC2\xA0")
            << QString::fromUtf8("\u2010\u202F\u2065 \u00A0");
    }
    void pathsAreShownWithOddBytesEscaped() {
        QFETCH(QByteArray, path);
        QFETCH(QString, shown);
        QCOMPARE(ov::ui::ShowPath(path.toStdString()), shown);
    }

    // A rule whose path is not valid UTF-8 is changed and removed under
    // exactly its bytes.
    void changesReachThePathsBytes() {
        Program p;
        const std::string odd = std::string("/opt/caf\xE9") + "/t\xFF" + "ool";
        // What the odd path becomes when each bad byte is replaced by U+FFFD. A window that took
        // the path back from its decoded text would change this rule instead, so both are stored
        // and both are checked.
        const std::string lookalike = "/opt/caf\uFFFD/t\uFFFDool";
        p.SetRule(lookalike, "2");
        p.SetRule(odd, "2");
        auto* w = frmApplications::ShowOrRaise(p.link);
        QCOMPARE(w->lvApplications->topLevelItem(1)->text(frmApplications::ColPath),
                 QStringLiteral("/opt/caf\\xE9/t\\xFFool"));
        Select(w, 1);
        w->BuildChangeMenu();
        w->mnuModifyBlock->trigger();
        QCOMPARE(p.Rule(odd), std::string("1"));
        QCOMPARE(p.Rule(lookalike), std::string("2"));
        // The menu is not built again: changing the rule leaves the row selected, and the item
        // still applies to it.
        w->mnuModifyDelete->trigger();
        QCOMPARE(p.Rule(odd), std::string());
        QCOMPARE(p.Rule(lookalike), std::string("2"));
    }

    void deleteEmptiesRuleAndRemovesRow() {
        Program p;
        p.SetRule("/usr/bin/keep", "2");
        p.SetRule("/usr/bin/gone", "1");
        auto* w = frmApplications::ShowOrRaise(p.link);
        Select(w, 1);
        w->BuildChangeMenu();
        w->mnuModifyDelete->trigger();
        QCOMPARE(Column(w->lvApplications, frmApplications::ColPath), QStringList{"/usr/bin/keep"});
        QCOMPARE(p.Rule("/usr/bin/gone"), std::string());  // the key stays, empty: Ask
        QCOMPARE(p.Rule("/usr/bin/keep"), std::string("2"));
        w->close();
        // Closing only schedules the deletion. Unless it is carried out here, ShowOrRaise could
        // return the old window, whose list is already without the row, and the file would not be
        // read again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        w = frmApplications::ShowOrRaise(p.link);
        // The key is still in the file with an empty value, so this also shows that a new window
        // skips it.
        QCOMPARE(Column(w->lvApplications, frmApplications::ColPath), QStringList{"/usr/bin/keep"});
    }

    void closingRunsOneForcedCycle_data() {
        QTest::addColumn<int>("how");
        QTest::newRow("OK") << 0;
        QTest::newRow("close box") << 1;
        QTest::newRow("Esc") << 2;
    }
    void closingRunsOneForcedCycle() {
        QFETCH(int, how);
        Program p;
        auto* w = frmApplications::ShowOrRaise(p.link);
        QPointer<frmApplications> guard(w);
        const std::size_t before = p.os.captures.size();
        // Without a change of the connection table only a forced cycle reads the listing.
        p.fw.RunMonitorCycle(false);
        // The first cycle may read the listing because the connection table is new to it; the
        // second finds no change. The count taken next is therefore settled, and what comes on top
        // is due to the closing.
        p.fw.RunMonitorCycle(false);
        const std::size_t unforced = p.os.captures.size();
        if (how == 0) QTest::mouseClick(w->Command2, Qt::LeftButton);
        if (how == 1) w->close();
        // Esc closes this window, unlike the question window, where it is ignored.
        if (how == 2) QTest::keyClick(w, Qt::Key_Escape);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(guard.isNull());
        // If the count was 1 before closing, it must now be 2. OK closes the window as well, and
        // the two together must not run two cycles.
        QCOMPARE(p.os.captures.size(), unforced + 1);
        QVERIFY(unforced - before <= 1);  // at most the first cycle of the run
    }

    void screenshot() {
        Program p;
        p.SetRule("/usr/bin/firefox", "2");
        p.SetRule("/usr/bin/ssh", "0");
        p.SetRule("/opt/demo/ovdemo", "1");
        p.SetRule("/usr/bin/curl", "2");
        auto* w = frmApplications::ShowOrRaise(p.link);
        // Row 2 is /opt/demo/ovdemo, the blocked program; the picture thus shows a selected row
        // among all three access texts.
        Select(w, 2);
        SaveShot(w, QStringLiteral("applications"));
    }
};

// The list, the menu and the simulated input need the QApplication that this macro sets up in
// main().
QTEST_MAIN(TestApplications)
#include "test_applications.moc"
