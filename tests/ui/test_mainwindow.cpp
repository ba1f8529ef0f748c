// The main window: its layout and texts, the rule menu and its commands, and
// the security levels.
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include "ui/MainWindowRig.h"
#include "ui/Twips.h"

// Drives the main window through its widgets and checks what comes out on the screen and in the
// firewall behind it. Each test that needs a window builds its own MainWindowRig, so no state
// passes from one test to the next. Connections and rules set on the rig reach the list through a
// forced monitor pass, and a click or a triggered action then carries a command the other way. The
// results are read back as rule codes, row icons, status texts and the rig's records of passes,
// killed processes and cut connections. The order matters: connections and rules are set before
// the pass, the window is shown before it, and a row is right-clicked before a rule command is
// triggered.
class TestMainWindow : public QObject {
    Q_OBJECT

    // Shows the window, runs one forced pass and returns the list's rows.
    static void ShowAndRefresh(MainWindowRig& r) {
        // Showing comes first because a pass leaves the list of a hidden window untouched; in the
        // reverse order the list would still be empty.
        r.w->show();
        r.fw.RunMonitorCycle(true);
    }
    // "first" (pid 101) and "second" (pid 102), both trusted, in the shown list.
    static void ShowTwoTrustedPrograms(MainWindowRig& r) {
        // The order given here is the order of the rows: "first" becomes row 0 and "second" row 1,
        // and the callers pick rows by those numbers.
        r.SetConnections(
            {{101, "/opt/a/first", 5, 40001, 80}, {102, "/opt/b/second", 6, 40002, 80}});
        // Code "2" is the trusted rule, drawn as icon 3. Starting from it, a later change to ask,
        // block or terminate shows both in the stored code and in the row.
        r.SetRule("/opt/a/first", "2");
        r.SetRule("/opt/b/second", "2");
        ShowAndRefresh(r);
    }
    // Looks the row up anew on each call, so no item pointer is kept across a pass that may refill
    // the list. An index past the last row gives null, which the callers do not test for.
    static QTreeWidgetItem* Row(MainWindowRig& r, int i) {
        return r.w->lvFirewall->topLevelItem(i);
    }
    // The middle of a row's first cell: the row is wider than the list.
    static QPoint RowPoint(MainWindowRig& r, int i) {
        QTreeWidget* lv = r.w->lvFirewall;
        // visualRect answers in the coordinates of the viewport, not of the list widget, so the
        // point fits only a click sent to the viewport.
        return lv->visualRect(lv->model()->index(i, 0)).center();
    }
    static void RightClickRow(MainWindowRig& r, int i) {
        // The viewport is the widget that receives an item view's mouse events. Besides opening
        // the menu, this click fixes which program the next rule command acts on.
        QTest::mouseClick(r.w->lvFirewall->viewport(), Qt::RightButton, {}, RowPoint(r, i));
    }

  private slots:
    // Each rectangle is left, top, width and height in twips, relative to the widget's parent:
    // Check4 at 120, 240 is measured from the corner of Frame2, not of the window. A twip is
    // 1/1440 inch, so at 96 dots per inch 1500 by 375 twips come to 100 by 25 pixels.
    void layoutFollowsTheDesign_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("twips");
        QTest::newRow("Image3") << "Image3" << QRect(120, 135, 1500, 375);
        QTest::newRow("Image4") << "Image4" << QRect(1575, 135, 960, 375);
        QTest::newRow("Image5") << "Image5" << QRect(2505, 135, 1425, 375);
        QTest::newRow("Image6") << "Image6" << QRect(3885, 135, 1080, 375);
        QTest::newRow("Shape1") << "Shape1" << QRect(120, 75, 4860, 495);
        QTest::newRow("lvFirewall") << "lvFirewall" << QRect(120, 720, 6375, 2655);
        QTest::newRow("Frame1") << "Frame1" << QRect(6960, 1200, 3135, 1215);
        QTest::newRow("Frame2") << "Frame2" << QRect(6960, 2520, 3135, 855);
        QTest::newRow("Check4 in Frame2") << "Check4" << QRect(120, 240, 2895, 255);
        QTest::newRow("Check5 in Frame2") << "Check5" << QRect(120, 480, 2895, 255);
        QTest::newRow("Frame3") << "Frame3" << QRect(240, 3495, 9735, 1575);
        QTest::newRow("www in Frame3") << "www" << QRect(120, 240, 9495, 1215);
        QTest::newRow("Label2 in Frame1") << "Label2" << QRect(120, 240, 1215, 255);
        QTest::newRow("lblActiveConn") << "lblActiveConn" << QRect(120, 480, 2895, 255);
        QTest::newRow("Check1 in Frame1") << "Check1" << QRect(120, 840, 2775, 255);
        // The three counters lie below the window on purpose: their tops at 6480, 6600 and 7080
        // twips are past its height of 5715.
        QTest::newRow("lblIncoming") << "lblIncoming" << QRect(3720, 6480, 1560, 240);
        QTest::newRow("lblOutgoing") << "lblOutgoing" << QRect(6120, 6600, 1560, 240);
        QTest::newRow("lblBlocked") << "lblBlocked" << QRect(6120, 7080, 1560, 240);
        QTest::newRow("Image7") << "Image7" << QRect(6600, 5160, 3705, 270);
        // The bar spans the full width of 10305 and ends exactly at the bottom edge: 5460 + 255 =
        // 5715. A change of the window's size has to move this row too.
        QTest::newRow("StatusBar1") << "StatusBar1" << QRect(0, 5460, 10305, 255);
    }
    void layoutFollowsTheDesign() {
        QFETCH(QString, name);
        QFETCH(QRect, twips);
        MainWindowRig r;
        // The search goes by object name and descends into the frames, so a widget needs its
        // objectName set to be found, wherever it is nested.
        auto* w = r.w->findChild<QWidget*>(name);
        // A failed check leaves the test function here, before the next line would use a null
        // pointer; the message names the widget that was not found.
        QVERIFY2(w != nullptr, qPrintable(name));
        QCOMPARE(w->geometry(), TwipsRect(twips.x(), twips.y(), twips.width(), twips.height(), w));
    }

    void windowLooksAsDesigned() {
        MainWindowRig r;
        frmMain& w = *r.w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Orvanta Firewall"));
        QCOMPARE(w.size(), QSize(TwipsToPixels(10305), TwipsToPixels(5715)));
        // Equal minimum and maximum sizes are what make the window impossible to resize.
        QCOMPARE(w.minimumSize(), w.maximumSize());
        QCOMPARE(w.palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        // Building the window does not show it, so tests that need rows or clicks have to show it
        // themselves.
        QVERIFY(!w.isVisible());

        QCOMPARE(w.Image3->toolTip(),
                 QStringLiteral("Nastavení úrovně zabezpečení v modulu \"Velumina\""));
        QCOMPARE(w.Image4->toolTip(), QStringLiteral("Záznamy"));
        QVERIFY(w.Image5->toolTip().isEmpty());
        QVERIFY(!w.Image3->pixmap().isNull());
        QCOMPARE(w.lvFirewall->toolTip(),
                 QStringLiteral("Zde je zobrazen seznam aplikací, které zrovna pracují v síti"));
        QCOMPARE(w.lvFirewall->columnCount(), 4);
        QCOMPARE(w.lvFirewall->headerItem()->text(0), QStringLiteral("Aplikace"));
        QCOMPARE(w.lvFirewall->headerItem()->text(1), QStringLiteral("Verze"));
        QCOMPARE(w.lvFirewall->headerItem()->text(2), QStringLiteral("Umístění na disku"));
        QCOMPARE(w.lvFirewall->headerItem()->text(3), QStringLiteral("Vzdálený počítač"));
        QCOMPARE(w.lvFirewall->iconSize(), QSize(16, 16));
        QCOMPARE(w.Frame1->title(), QStringLiteral("Telefonické připojení "));
        QCOMPARE(w.Frame2->title(), QStringLiteral("Speciální ochranné funkce"));
        QCOMPARE(w.Frame3->title(), QStringLiteral("InfoFrame"));
        QCOMPARE(w.Check4->text(), QStringLiteral("Blokovat všechny ActiveX "));
        QCOMPARE(w.Check5->text(), QStringLiteral("Detekce trojských koní \"voláním\""));
        // The cast gives both sides the same pointer type, which QCOMPARE needs. Were Check4 moved
        // out of Frame2, its position in the layout table would be measured from another corner.
        QCOMPARE(w.Check4->parentWidget(), static_cast<QWidget*>(w.Frame2));
        QCOMPARE(w.StatusPanel1->text(), QStringLiteral("Stav:"));
        QCOMPARE(w.StatusPanel2->text(), QStringLiteral("Normální režim"));
        // The window is still hidden, so isVisible() would be false for any child and prove
        // nothing. isVisibleTo asks whether the label would appear once the window is shown.
        QVERIFY(!w.countx->isVisibleTo(&w));
        QCOMPARE(w.countx->text(), QStringLiteral("1"));
        // The counters: bold Tahoma 9.75 on black, below the client area.
        const std::pair<QLabel*, QColor> counters[] = {{w.lblIncoming, QColor(0, 192, 0)},
                                                       {w.lblOutgoing, QColor(128, 128, 255)},
                                                       {w.lblBlocked, QColor(255, 0, 0)}};
        for (const auto& [label, colour] : counters) {
            QCOMPARE(label->text(), QStringLiteral("0"));
            QVERIFY(label->font().bold());
            QCOMPARE(label->font().pointSizeF(), 9.75);
            QCOMPARE(label->palette().color(QPalette::WindowText), colour);
            QCOMPARE(label->palette().color(QPalette::Window), QColor(Qt::black));
            // The first pixel row outside the client area is y == height, hence "greater or
            // equal".
            QVERIFY(label->y() >= w.height());
        }
        QCOMPARE(w.lblCopyright->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        // The number in the text comes from the third element of ChangelogDate(), not from a
        // literal, so the expected text follows the changelog.
        QCOMPARE(w.lblCopyright->text(),
                 QStringLiteral("© %1 Orvanta Software").arg(ChangelogDate()[2]));
        QVERIFY(w.lblWeb->text().contains(QStringLiteral("orvanta.example")));
    }

    void menusCarryTheirEntries() {
        MainWindowRig r;
        // Lists a menu's entries in order, with "-" for a separator and hidden entries left out.
        // An action's visibility is its own property, so the menu need not be open. Comparing
        // whole lists also catches an added, missing or reordered entry.
        auto texts = [](QMenu* m) {
            QStringList out;
            for (QAction* a : m->actions())
                if (a->isVisible()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
            return out;
        };
        const frmMain& w = *r.w;
        // The captions before any right click, without a program's name. The space that ends the
        // last one is part of the text; with a program chosen it reads "Vždy ukončit program
        // x.exe".
        QCOMPARE(texts(w.mnuFirewall), (QStringList{"Povolit", "Žádat souhlas", "Blokovat", "-",
                                                    "Vždy ukončit program "}));
        QCOMPARE(texts(w.mnuSecurity), (QStringList{"Blokovat vše", "Střední (doporučeno)",
                                                    "Povolit vše", "-", "Nastavení pro aplikace"}));
        QCOMPARE(w.mnuSecurity->title(), QStringLiteral("Úroveň zabezpečení"));
        QCOMPARE(texts(w.mnuLog), (QStringList{"Přnos dat", "Aplikace"}));
        QCOMPARE(w.mnuLog->title(), QStringLiteral("Logy (záznamy)"));
        QCOMPARE(texts(w.mnuHelp), (QStringList{"Orvanta Firewall ON-LINE", "O programu"}));
        QCOMPARE(texts(w.mnuEnd), (QStringList{"Skrýt", "-", "Ukončit"}));
        QCOMPARE(w.mnuEnd->title(), QStringLiteral("Konec"));
        QCOMPARE(texts(w.MnuPopuptray),
                 (QStringList{"Zobrazit hlavní okno", "Otevřít okno IE a blokovat v něm POP-UP"}));
        QVERIFY(!w.nmublock->isEnabled());
        // Normal is the level a new window shows, and the two checks after it make sure that no
        // second level is ticked as well.
        QVERIFY(w.mnuSecurityNormal->isChecked());
        QVERIFY(!w.mnuSecurityBlock->isChecked());
        QVERIFY(!w.mnuSecurityAllow->isChecked());
    }

    void pictureButtonsOpenTheirMenus() {
        MainWindowRig r;
        r.w->show();
        const std::pair<QWidget*, QMenu*> pairs[] = {{r.w->Image3, r.w->mnuSecurity},
                                                     {r.w->Image4, r.w->mnuLog},
                                                     {r.w->Image5, r.w->mnuHelp},
                                                     {r.w->Image6, r.w->mnuEnd}};
        for (const auto& [button, menu] : pairs) {
            // Emptied before each click, so the comparison with a one-element list proves that
            // this click opened its own menu, once, and no other.
            r.popups.clear();
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(r.popups, std::vector<QMenu*>{menu});
        }
    }

    void listShowsRowsWithRuleIcons() {
        MainWindowRig r;
        r.SetConnections({{101, "/opt/a/ask", 5, 40001, 80},
                          {102, "/opt/b/block", 6, 40002, 80},
                          {103, "/opt/t/trust", 7, 40003, 80},
                          {104, "/opt/o/odd", 8, 40004, 80}});
        r.SetRule("/opt/a/ask", "0");
        r.SetRule("/opt/b/block", "1");
        r.SetRule("/opt/t/trust", "2");
        // A code outside the known ones, to see what the list does with a rule it cannot draw.
        r.SetRule("/opt/o/odd", "7");
        // Hidden: the pass does not touch the list.
        r.fw.RunMonitorCycle(true);
        QCOMPARE(r.w->lvFirewall->topLevelItemCount(), 0);
        ShowAndRefresh(r);
        QCOMPARE(r.w->lvFirewall->topLevelItemCount(), 4);
        // In row order: codes "0", "1" and "2" give icons 1, 2 and 3, one more than the code,
        // while the unknown "7" gives 0, which stands for no icon at all.
        const int icons[] = {1, 2, 3, 0};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(ConnectionList::RowIcon(Row(r, i)), icons[i]);
            QCOMPARE(Row(r, i)->icon(0).isNull(), icons[i] == 0);
            // All four rows carry the same placeholder in the first column, so rows are told apart
            // by the path in column 2.
            QCOMPARE(Row(r, i)->text(0), QStringLiteral("(No Application Name)"));
        }
        QCOMPARE(Row(r, 1)->text(2), QStringLiteral("/opt/b/block"));
    }

    void listNamesTheRemoteEndWhenItsNameIsKnown() {
        // The remote end: "name (address)" while the name is known, the
        // address alone before and after.
        struct Names final : ov::HostNamer {
            // Empty means that the name is not known yet; the test fills it in between two passes.
            std::string name;
            std::string NameOf(const std::string& address) override {
                return address == "127.0.0.1" ? name : std::string();
            }
        } names;
        // Built after the namer and therefore destroyed before it, so the namer outlives the
        // firewall that was given its address.
        MainWindowRig r;
        r.fw.UseHostNames(&names, nullptr);
        r.SetConnections({{101, "/opt/a/ask", 5, 40001, 80}});
        ShowAndRefresh(r);
        QCOMPARE(Row(r, 0)->text(3), QStringLiteral("127.0.0.1"));
        names.name = "www.example.com";
        // Nothing but the name has changed since the last pass, so the new text shows that a pass
        // also refreshes a row whose connection stayed the same.
        r.fw.RunMonitorCycle(true);
        QCOMPARE(Row(r, 0)->text(3), QStringLiteral("www.example.com (127.0.0.1)"));
        r.fw.UseHostNames(nullptr, nullptr);
    }

    void ruleMenuCaptionsNameTheProgram() {
        MainWindowRig r;
        r.SetConnections({{101, "/opt/tools/x.exe", 5, 40001, 80}});
        r.SetRule("/opt/tools/x.exe", "2");
        ShowAndRefresh(r);

        // A left click stores the position but opens nothing.
        QTest::mouseClick(r.w->lvFirewall->viewport(), Qt::LeftButton, {}, RowPoint(r, 0));
        QVERIFY(r.popups.empty());
        // The tag counts rows from one: row 0 is stored as "1", which leaves "0" free to mean that
        // nothing is selected, as checked further down.
        QCOMPARE(r.w->mnuFirewall->property("Tag").toString(), QStringLiteral("1"));
        QCOMPARE(r.w->mnuFirewallTrust->text(), QStringLiteral("Povolit"));

        // No selection: no menu.
        r.w->lvFirewall->clearSelection();
        // The handler is called directly because a real click on the row would select it again and
        // spoil the case.
        r.w->lvFirewall_MouseDown(Qt::RightButton);
        QVERIFY(r.popups.empty());
        QCOMPARE(r.w->mnuFirewall->property("Tag").toString(), QStringLiteral("0"));

        RightClickRow(r, 0);
        QCOMPARE(r.popups, std::vector<QMenu*>{r.w->mnuFirewall});
        // The caption takes the last part of the path: "/opt/tools/x.exe" gives "x.exe". The
        // earlier left click had left the plain "Povolit" in place.
        QCOMPARE(r.w->mnuFirewallTrust->text(), QStringLiteral("Povolit x.exe"));
        QCOMPARE(r.w->mnuFirewallAsk->text(), QStringLiteral("Žádat souhlas x.exe"));
        QCOMPARE(r.w->mnuFirewallBlock->text(), QStringLiteral("Blokovat x.exe"));
        QCOMPARE(r.w->mnuFirewallTerminate->text(), QStringLiteral("Vždy ukončit program x.exe"));
    }

    // Each row gives the object name of the menu action, the rule code it must store, the icon the
    // row must then show and whether the command starts a pass at once.
    void ruleCommands_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("icon");
        QTest::addColumn<bool>("forcedPass");
        // The program is trusted beforehand, so code and icon keep their values here; what this
        // case adds is that trusting starts no forced pass, unlike asking and blocking.
        QTest::newRow("trust") << "mnuFirewallTrust"
                               << "2" << 3 << false;
        QTest::newRow("ask") << "mnuFirewallAsk"
                             << "0" << 1 << true;
        QTest::newRow("block") << "mnuFirewallBlock"
                               << "1" << 2 << true;
    }
    void ruleCommands() {
        QFETCH(QString, entry);
        QFETCH(QString, code);
        QFETCH(int, icon);
        QFETCH(bool, forcedPass);
        MainWindowRig r;
        r.SetConnections({{101, "/opt/a/one", 5, 40001, 80}, {102, "/opt/b/two", 6, 40002, 80}});
        r.SetRule("/opt/a/one", "2");
        r.SetRule("/opt/b/two", "2");
        ShowAndRefresh(r);
        r.os.tcpReads = 0;
        RightClickRow(r, 1);
        // Counted after the right click, so that just the command's own pass makes a difference:
        // asking and blocking must give one more, trusting the same number.
        const int passes = r.Passes();
        // The action is triggered without going through the open menu; its target is the row
        // chosen by the right click above.
        r.w->findChild<QAction*>(entry)->trigger();

        QCOMPARE(QString::fromStdString(r.Rule("/opt/b/two")), code);
        // The program in the other row must keep its rule, and further down its icon, so a command
        // that hit the wrong row or several rows would fail here.
        QCOMPARE(r.Rule("/opt/a/one"), std::string("2"));
        QCOMPARE(r.Passes(), passes + (forcedPass ? 1 : 0));
        QCOMPARE(ConnectionList::RowIcon(Row(r, 1)), icon);
        QCOMPARE(ConnectionList::RowIcon(Row(r, 0)), 3);
        if (code == "1") {
            // The forced pass cut the blocked program's connection.
            QVERIFY(!r.os.destroyed.empty());
            // Port 40002 belongs to the blocked program in row 1, while 40001 is the trusted
            // one's. The cast matches the field's type for QCOMPARE.
            QCOMPARE(r.os.destroyed.back().localPort, uint16_t(40002));
        }
    }

    // A path is bytes, not text: one that is not valid UTF-8 is shown with its
    // odd bytes escaped, and a command reaches the rule of exactly those
    // bytes, not of a look-alike that text would have turned it into.
    void commandsKeepThePathsBytes() {
        MainWindowRig r;
        // Neither byte is valid here: E9 opens a three-byte UTF-8 sequence but a slash follows it,
        // and FF does not occur in UTF-8 at all.
        const std::string odd = std::string("/opt/caf\xE9") + "/t\xFF" + "ool";
        // U+FFFD is the character a decoder puts in place of invalid bytes, so decoding the odd
        // path as UTF-8 gives exactly this text. Both programs are in the list so that a mix-up
        // would change the wrong rule.
        const std::string lookalike = "/opt/caf\uFFFD/t\uFFFDool";
        r.SetConnections({{101, odd, 5, 40001, 80}, {102, lookalike, 6, 40002, 80}});
        r.SetRule(odd, "2");
        r.SetRule(lookalike, "2");
        ShowAndRefresh(r);
        // The escape is shown as plain characters: a backslash, an x and two hex digits for each
        // odd byte. The valid look-alike in the next row is shown unescaped.
        QCOMPARE(Row(r, 0)->text(2), QStringLiteral("/opt/caf\\xE9/t\\xFFool"));
        QCOMPARE(Row(r, 1)->text(2), QString::fromUtf8(lookalike));
        RightClickRow(r, 0);
        r.w->mnuFirewallBlock->trigger();
        QCOMPARE(r.Rule(odd), std::string("1"));
        QCOMPARE(r.Rule(lookalike), std::string("2"));
        QCOMPARE(ConnectionList::RowIcon(Row(r, 0)), 2);
        QCOMPARE(ConnectionList::RowIcon(Row(r, 1)), 3);
    }

    // A command the firewall refuses leaves the row as it was and says why;
    // the row changes only once the firewall says the change is made.
    void refusedCommandLeavesTheRowAndSaysWhy() {
        MainWindowRig r;
        r.SetConnections({{101, "/opt/a/one", 5, 40001, 80}});
        r.SetRule("/opt/a/one", "2");
        ShowAndRefresh(r);
        // The service refuses a user who is not an administrator.
        const std::string why =
            "Tuto změnu smí provést jen správce firewallu: váš účet není členem skupiny orvanta.";
        // This changes the service's view of the user, not the window's: the menu entries still
        // fire, so the refusal has to travel back as the answer to the command.
        r.link.peer.admin = false;
        for (const char* entry :
             {"mnuFirewallTrust", "mnuFirewallAsk", "mnuFirewallBlock", "mnuFirewallTerminate"}) {
            // Without this the message left by one refusal would satisfy the check for the next
            // entry.
            r.w->StatusBar1->clearMessage();
            RightClickRow(r, 0);
            r.w->findChild<QAction*>(entry)->trigger();
            // Terminating normally takes the row out of the list, so a refused terminate must
            // leave it there.
            QCOMPARE(r.w->lvFirewall->topLevelItemCount(), 1);
            QCOMPARE(ConnectionList::RowIcon(Row(r, 0)), 3);
            QCOMPARE(r.w->StatusBar1->currentMessage(), QString::fromStdString(why));
        }
        QCOMPARE(r.Rule("/opt/a/one"), std::string("2"));
        QVERIFY(r.os.killed.empty());

        // Confirmed: now the row shows it.
        r.link.peer.admin = true;
        RightClickRow(r, 0);
        r.w->mnuFirewallAsk->trigger();
        QCOMPARE(ConnectionList::RowIcon(Row(r, 0)), 1);
    }

    // While the windows are not connected to the service nobody would carry
    // out a level: it cannot be chosen, and nothing looks chosen.
    void levelCannotBeChosenWhileDisconnected() {
        MainWindowRig r;
        r.w->ShowConnection(true);
        // The second argument says whether the user is an administrator. The levels must be open
        // to choice at this point, or the checks after the disconnection would prove nothing.
        r.w->ShowStatus(ov::SecurityLevel::Normal, true, "");
        QVERIFY(r.w->mnuSecurityBlock->isEnabled());
        r.w->ShowConnection(false);
        for (QAction* a : {r.w->mnuSecurityBlock, r.w->mnuSecurityNormal, r.w->mnuSecurityAllow,
                           r.w->mnuFirewallBlock})
            QVERIFY(!a->isEnabled());
        r.w->mnuSecurityBlock->trigger();
        // With the entry enabled by force, its disabled state no longer holds the command back, so
        // the handling behind it has to refuse.
        r.w->mnuSecurityBlock->setEnabled(true);  // even should it fire
        r.w->mnuSecurityBlock->trigger();
        // Both ends are compared: the window must not show a level that nobody carries out, and
        // the link must not have received one.
        QCOMPARE(r.w->Level(), ov::SecurityLevel::Normal);
        QCOMPARE(r.link.Level(), ov::SecurityLevel::Normal);
        r.w->ShowConnection(true);
        r.w->ShowStatus(ov::SecurityLevel::Normal, true, "");
        QVERIFY(r.w->mnuSecurityAllow->isEnabled());
        // The same kind of command goes through once connected again, which shows that the missing
        // connection was what stopped it before.
        r.w->mnuSecurityAllow->trigger();
        QCOMPARE(r.link.Level(), ov::SecurityLevel::AllowAll);
    }

    // A user who is no administrator is told the command that makes one.
    void nonAdministratorIsToldHowToBecomeOne() {
        MainWindowRig r;
        r.w->ShowStatus(ov::SecurityLevel::Normal, true, "");
        QVERIFY(r.w->StatusBar1->currentMessage().isEmpty());
        r.w->ShowStatus(ov::SecurityLevel::Normal, false, "");
        // The user's name stands between these two fragments and depends on who runs the test, so
        // the text on either side of it is checked instead of the whole command.
        QVERIFY(r.w->StatusBar1->currentMessage().contains(QStringLiteral("sudo adduser ")));
        QVERIFY(r.w->StatusBar1->currentMessage().contains(QStringLiteral(" orvanta")));
        QVERIFY(!r.w->mnuSecurityBlock->isEnabled());
    }

    // What happens to unknown programs while no window may answer: a setting
    // of the service, shown to administrators only, ticked when the service
    // says so.
    void nobodyToAskIsASettingOfTheService() {
        MainWindowRig r;
        r.w->ShowStatus(ov::SecurityLevel::Normal, false, "");
        QVERIFY(!r.w->mnuUnasked->isVisible());
        r.w->ShowStatus(ov::SecurityLevel::Normal, true, "");
        QVERIFY(r.w->mnuUnasked->isVisible());
        QVERIFY(!r.w->mnuUnasked->isChecked());
        // Choosing the entry flips the setting: off at first, on after this trigger and off again
        // after the second. Each time the firewall's value and the tick are compared, so they
        // cannot drift apart unnoticed.
        r.w->mnuUnasked->trigger();
        QVERIFY(r.fw.RefusesUnasked());
        QVERIFY(r.w->mnuUnasked->isChecked());
        r.w->mnuUnasked->trigger();
        QVERIFY(!r.fw.RefusesUnasked());
        QVERIFY(!r.w->mnuUnasked->isChecked());
    }

    // "Ukončit" asks first, saying that protection goes on and what happens
    // to unknown programs until the windows start again.
    void exitAsksFirstAndSaysWhatGoesOn() {
        MainWindowRig r;
        // The rig answers the question with this value and keeps the question's text, so no dialog
        // waits for a user. A "no" must leave exits at 0 although the question was asked.
        r.confirmExit = false;
        r.w->mnuExitAction->trigger();
        QCOMPARE(r.exits, 0);
        QCOMPARE(int(r.exitQuestions.size()), 1);
        QVERIFY(r.exitQuestions[0].contains(QStringLiteral("dál chrání")));
        QVERIFY(r.exitQuestions[0].contains(QStringLiteral("budou povolena")));
        // The wording follows the setting: unknown programs "budou povolena" (will be allowed)
        // while it is off, "budou odmítnuta" (will be refused) once it is on.
        r.w->ShowUnasked(true);
        r.confirmExit = true;
        r.w->mnuExitAction->trigger();
        QCOMPARE(r.exits, 1);
        QVERIFY(r.exitQuestions[1].contains(QStringLiteral("budou odmítnuta")));
    }

    void terminateKillsOnlyTheChosenProcess() {
        MainWindowRig r;
        // Two processes run the same program, so the path, and with it the rule, cannot tell them
        // apart; the process id has to.
        r.SetConnections({{101, "/opt/a/same", 5, 40001, 80},
                          {102, "/opt/a/same", 6, 40002, 80},
                          {103, "/opt/c/other", 7, 40003, 80}});
        for (const char* p : {"/opt/a/same", "/opt/c/other"}) r.SetRule(p, "2");
        ShowAndRefresh(r);
        RightClickRow(r, 1);
        const int passes = r.Passes();
        r.w->mnuFirewallTerminate->trigger();
        QCOMPARE(r.os.killed, std::vector<int>{102});
        // Code "3" is stored for the path, which process 101 shares, yet 101 is not killed by this
        // command and keeps its row.
        QCOMPARE(r.Rule("/opt/a/same"), std::string("3"));
        // No pass has run, so the row of process 102 was taken out by the command itself: three
        // rows become two, those of 101 and 103.
        QCOMPARE(r.Passes(), passes);
        QCOMPARE(r.w->lvFirewall->topLevelItemCount(), 2);
        QCOMPARE(ConnectionList::RowIdentity(Row(r, 0)).ProcessId, 101);
        QCOMPARE(ConnectionList::RowIdentity(Row(r, 1)).ProcessId, 103);
    }

    // A pass may refill the list between the opening of the menu and the
    // click: the command still acts on the program chosen, or on nothing.
    void commandFollowsTheProgramChosenWhenTheMenuOpened() {
        MainWindowRig r;
        ShowTwoTrustedPrograms(r);
        RightClickRow(r, 1);  // "second"
        // Now "first" is gone and "second" moved to the top.
        r.SetConnections(
            {{102, "/opt/b/second", 6, 40002, 80}, {103, "/opt/c/third", 9, 40003, 80}});
        r.SetRule("/opt/c/third", "2");
        // After this pass row 1, where the menu was opened, holds "third" and "second" stands in
        // row 0. A command that went by the row number would block "third".
        r.fw.RunMonitorCycle(true);
        r.w->mnuFirewallBlock->trigger();
        QCOMPARE(r.Rule("/opt/b/second"), std::string("1"));
        QCOMPARE(r.Rule("/opt/c/third"), std::string("2"));
        QCOMPARE(ConnectionList::RowIcon(Row(r, 0)), 2);
        QCOMPARE(ConnectionList::RowIcon(Row(r, 1)), 3);
    }

    void commandOnAProgramGoneSinceTheMenuOpenedChangesNothing_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("restarted");  // same pid, another process
        // Four entries in two situations make eight cases, since trust, ask, block and terminate
        // must all notice that their target is gone.
        for (const char* e :
             {"mnuFirewallTrust", "mnuFirewallAsk", "mnuFirewallBlock", "mnuFirewallTerminate"}) {
            QTest::newRow((QString(e) + " gone").toLatin1()) << e << false;
            QTest::newRow((QString(e) + " pid reused").toLatin1()) << e << true;
        }
    }
    void commandOnAProgramGoneSinceTheMenuOpenedChangesNothing() {
        QFETCH(QString, entry);
        QFETCH(bool, restarted);
        MainWindowRig r;
        ShowTwoTrustedPrograms(r);
        RightClickRow(r, 0);  // "first"
        // The restarted program has the same pid 101 and the same path; the third value, 5 before
        // and 99 now, and the port, 40001 before and 40005 now, tell it apart. Matching on pid and
        // path alone would hit the new process.
        if (restarted)
            r.SetConnections(
                {{101, "/opt/a/first", 99, 40005, 80}, {102, "/opt/b/second", 6, 40002, 80}});
        else
            r.SetConnections({{102, "/opt/b/second", 6, 40002, 80}});
        r.fw.RunMonitorCycle(true);
        const int passes = r.Passes();
        // One row is left when the program is gone and two when it was restarted. In the first
        // case "second" has moved up to row 0, where the menu was opened, and must not be taken
        // for the target.
        const int rows = r.w->lvFirewall->topLevelItemCount();
        r.w->findChild<QAction*>(entry)->trigger();
        QCOMPARE(r.Rule("/opt/a/first"), std::string("2"));
        QCOMPARE(r.Rule("/opt/b/second"), std::string("2"));
        QVERIFY(r.os.killed.empty());
        QCOMPARE(r.Passes(), passes);
        QCOMPARE(r.w->lvFirewall->topLevelItemCount(), rows);
        for (int i = 0; i < rows; ++i) QCOMPARE(ConnectionList::RowIcon(Row(r, i)), 3);
    }

    void securityLevels_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("tip");
        // The level travels as an int because a test data column needs a type known to Qt's
        // meta-type system.
        QTest::newRow("block all") << "mnuSecurityBlock" << int(ov::SecurityLevel::BlockAll)
                                   << "Všem aplikacím je blokován přístup k síti"
                                   << "Orvanta Firewall - Vše blokováno";
        QTest::newRow("normal") << "mnuSecurityNormal" << int(ov::SecurityLevel::Normal)
                                << "Normální režim"
                                << "Orvanta Firewall - Normální režim";
        QTest::newRow("allow all") << "mnuSecurityAllow" << int(ov::SecurityLevel::AllowAll)
                                   << "Všem aplikacím je povolen přístup k síti"
                                   << "Orvanta Firewall - Neaktivní";
    }
    void securityLevels() {
        QFETCH(QString, entry);
        QFETCH(int, level);
        QFETCH(QString, status);
        QFETCH(QString, tip);
        MainWindowRig r;
        r.app->Start();
        // From another level, and chosen twice: the same result.
        r.w->mnuSecurityAllow->trigger();
        r.w->mnuSecurityBlock->trigger();
        // Counted after the two changes above, so it covers just the level choices made in the
        // loop.
        const int passes = r.Passes();
        // The second round catches an entry that would untick itself when chosen again, as a
        // checkable action outside an exclusive group does.
        for (int i = 0; i < 2; ++i) {
            r.w->findChild<QAction*>(entry)->trigger();
            QCOMPARE(int(r.w->Level()), level);
            QCOMPARE(r.w->StatusPanel2->text(), status);
            QCOMPARE(r.w->SysTray->TrayTip(), tip);
            int checked = 0;
            for (QAction* a :
                 {r.w->mnuSecurityBlock, r.w->mnuSecurityNormal, r.w->mnuSecurityAllow})
                checked += a->isChecked() ? 1 : 0;
            // One tick in all, and the next check says whose it is; together they rule out a stale
            // tick on the former level.
            QCOMPARE(checked, 1);
            QVERIFY(r.w->findChild<QAction*>(entry)->isChecked());
        }
        // Checked before the wait below, which runs the event loop and lets timers fire.
        QCOMPARE(r.Passes(), passes);  // choosing a level starts no pass
        // The next tick of the one-second timer puts the plain tip back; the status bar stays.
        QTRY_COMPARE_WITH_TIMEOUT(r.w->SysTray->TrayTip(), QStringLiteral("Orvanta Firewall"),
                                  5000);
        QCOMPARE(r.w->StatusPanel2->text(), status);
    }

    void blockAllCutsEveryConnectionOnTheNextPass() {
        MainWindowRig r;
        r.SetConnections({{101, "/opt/t/trusted", 5, 40001, 80}});
        r.SetRule("/opt/t/trusted", "2");
        // Even a trusted program is cut at this level. The choice stores the level, and the
        // cutting is left to the pass that follows.
        r.w->mnuSecurityBlock->trigger();
        QVERIFY(r.os.destroyed.empty());  // nothing at once
        r.fw.RunMonitorCycle(true);
        QCOMPARE(r.os.destroyed.size(), std::size_t(1));
    }

    void hideAndShow() {
        MainWindowRig r;
        // The window starts out hidden, so the first check sees a real change and not the initial
        // state.
        r.w->showmain->trigger();
        QVERIFY(r.w->isVisible());
        r.w->mnuHide->trigger();
        QVERIFY(!r.w->isVisible());
    }
};

int main(int argc, char** argv) {
    // Built before the application and, as locals are destroyed in reverse order, torn down after
    // it, so the isolated configuration is in place for the whole life of the application and its
    // windows.
    IsolatedConfig config;
    QApplication app(argc, argv);
    TestMainWindow t;
    // qExec returns the number of failed checks, so the process ends with 0 when all tests pass.
    return QTest::qExec(&t, argc, argv);
}

#include "test_mainwindow.moc"
