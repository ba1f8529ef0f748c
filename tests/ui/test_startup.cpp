// Start-up of the main window: the rule store, the three stored check boxes,
// the autostart entry, and how the program is closed and ended.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTimer>

#include "ui/Autostart.h"
#include "ui/MainWindowRig.h"

namespace {

// Empties the whole store and writes that out at once, so no box state of an earlier test is left.
void ClearSettings() {
    QSettings s(RememberedBoxes::Organisation());
    s.clear();
    s.sync();
}
// Writes a box state as text under the organisation and group the program itself uses. It must run
// before Start, which restores the boxes.
void Store(const QString& key, const QString& value) {
    QSettings s(RememberedBoxes::Organisation());
    s.beginGroup(RememberedBoxes::Group());
    s.setValue(key, value);
    s.sync();
}
// Gives an invalid QVariant when the key was never written, which lets a test tell a missing state
// from a stored "0".
QVariant Stored(const QString& key) {
    QSettings s(RememberedBoxes::Organisation());
    s.beginGroup(RememberedBoxes::Group());
    return s.value(key);
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls this before each test function and again before each data row, so the rows
    // cannot influence each other.
    void init() { ClearSettings(); }

    void firstStartWithNoSettings() {
        MainWindowRig r;
        r.app->Start();
        QCOMPARE(r.w->Check1->checkState(), Qt::Checked);
        QCOMPARE(Stored("check1").toString(), QStringLiteral("1"));  // restoring is a change
        QCOMPARE(r.w->Check4->checkState(), Qt::Unchecked);
        QCOMPARE(r.w->Check5->checkState(), Qt::Unchecked);
        // Boxes left clear by a first start are not written at all; only Check1, which gets
        // ticked, leaves a value.
        QVERIFY(!Stored("check4").isValid());
        QVERIFY(!Stored("check5").isValid());
        QCOMPARE(r.notices, 0);
        QVERIFY(!r.w->isVisible());
        for (const char* sub : {"/Logs", "/Logs/Traffic", "/Logs/Security"})
            QVERIFY(QDir(r.folder.path() + sub).exists());
    }

    // The two sets of numbers differ. The store uses 0 for clear, 1 for ticked and 2 for grayed,
    // while the expected states are Qt::CheckState, where 1 is partially checked and 2 is checked.
    // So a stored "1" is expected as 2, and a stored "2" as 1.
    void storedStatesAreRestored_data() {
        QTest::addColumn<QString>("check1");
        QTest::addColumn<QString>("check4");
        QTest::addColumn<QString>("check5");
        QTest::addColumn<int>("state1");
        QTest::addColumn<int>("state4");
        QTest::addColumn<int>("state5");
        QTest::addColumn<int>("notices");
        // The single notice belongs to Check4, which is restored ticked; Check1 is ticked as well
        // and adds none.
        QTest::newRow("ActiveX on: notice once") << "1"
                                                 << "1"
                                                 << "0" << 2 << 2 << 0 << 1;
        QTest::newRow("all clear") << "0"
                                   << "0"
                                   << "0" << 0 << 0 << 0 << 0;
        // A grayed Check4 brings no notice; only a ticked one does.
        QTest::newRow("grayed") << "2"
                                << "2"
                                << "2" << 1 << 1 << 1 << 0;
        QTest::newRow("not a number") << "x"
                                      << "yes"
                                      << "abc" << 0 << 0 << 0 << 0;
        // Values outside 0 to 2 leave the box clear. "10" shows that the whole text counts and not
        // just its first digit.
        QTest::newRow("out of range") << "3"
                                      << "-1"
                                      << "10" << 0 << 0 << 0 << 0;
    }
    void storedStatesAreRestored() {
        QFETCH(QString, check1);
        QFETCH(QString, check4);
        QFETCH(QString, check5);
        QFETCH(int, state1);
        QFETCH(int, state4);
        QFETCH(int, state5);
        QFETCH(int, notices);
        Store("check1", check1);
        Store("check4", check4);
        Store("check5", check5);
        MainWindowRig r;
        r.app->Start();
        QCOMPARE(int(r.w->Check1->checkState()), state1);
        QCOMPARE(int(r.w->Check4->checkState()), state4);
        QCOMPARE(int(r.w->Check5->checkState()), state5);
        QCOMPARE(r.notices, notices);
        // Invalid texts stay as they were; valid ones are written back unchanged.
        QCOMPARE(Stored("check1").toString(), check1);
        QCOMPARE(Stored("check4").toString(), check4);
        QCOMPARE(Stored("check5").toString(), check5);
    }

    // The notice of a restored box waits for the user: the tray icon is
    // already there while it is open.
    void trayIconIsShownBeforeTheStartUpNotice() {
        Store("check4", "1");
        MainWindowRig r;
        bool inTrayAtNotice = false;
        // Set before Start, since the notice comes up during it. The replacement has to count in
        // r.notices itself, and notes the state of the tray at that very moment.
        r.w->ActiveXNotice = [&] {
            ++r.notices;
            inTrayAtNotice = r.w->SysTray->InTray();
        };
        r.app->Start();
        QCOMPARE(r.notices, 1);
        QVERIFY(inTrayAtNotice);
        ClearSettings();
    }

    void clicksStoreTheBoxes() {
        MainWindowRig r;
        r.app->Start();
        // The window is shown first, as simulated clicks are meant for visible widgets.
        r.w->show();
        QTest::mouseClick(r.w->Check4, Qt::LeftButton);
        QCOMPARE(Stored("check4").toString(), QStringLiteral("1"));
        QCOMPARE(r.notices, 1);
        QTest::mouseClick(r.w->Check4, Qt::LeftButton);
        QCOMPARE(Stored("check4").toString(), QStringLiteral("0"));
        QCOMPARE(r.notices, 1);  // unticking shows nothing
        QTest::mouseClick(r.w->Check5, Qt::LeftButton);
        QCOMPARE(Stored("check5").toString(), QStringLiteral("1"));
        // Check1 was ticked by the first start, so one click clears it and stores "0".
        QTest::mouseClick(r.w->Check1, Qt::LeftButton);
        QCOMPARE(Stored("check1").toString(), QStringLiteral("0"));
    }

    void clickOnAGrayedBoxTicksIt() {
        Store("check5", "2");
        MainWindowRig r;
        r.app->Start();
        r.w->show();
        QCOMPARE(r.w->Check5->checkState(), Qt::PartiallyChecked);
        QTest::mouseClick(r.w->Check5, Qt::LeftButton);
        QCOMPARE(r.w->Check5->checkState(), Qt::Checked);
        QCOMPARE(Stored("check5").toString(), QStringLiteral("1"));
        // The second click clears the box: the stored value goes from "2" over "1" to "0", and
        // gray does not come back.
        QTest::mouseClick(r.w->Check5, Qt::LeftButton);
        QCOMPARE(r.w->Check5->checkState(), Qt::Unchecked);
        QCOMPARE(Stored("check5").toString(), QStringLiteral("0"));
    }

    void onlyAlreadyIsClearedFromTheRuleStore() {
        MainWindowRig r;
        {
            // The inner block closes the file, so that its content is on disk before Start reads
            // it.
            QFile f(r.folder.path() + "/Firewall.dat");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(
                "[RULES]\r\n/usr/bin/a=2\r\n[ALREADY]\r\n/usr/bin/a:80=1\r\n[CRC32]\r\n"
                "/usr/bin/a=123\r\n");
        }
        r.app->Start();
        const QString text = ReadFile(r.folder.path() + "/Firewall.dat");
        QVERIFY(text.contains("[RULES]"));
        QVERIFY(text.contains("/usr/bin/a=2"));
        QVERIFY(text.contains("[CRC32]"));
        QVERIFY(text.contains("/usr/bin/a=123"));
        QVERIFY(!text.contains("[ALREADY]"));
        // The text ":80=1" stands only in the entry under [ALREADY], so this also catches an entry
        // left behind without its heading.
        QVERIFY(!text.contains(":80=1"));
    }

    void autostartEntryIsWrittenAtEveryStart() {
        const QString file = AutostartFolder() + "/orvanta-fw.desktop";
        // Checked before the file is removed, so that the test works only below the folder named
        // in the environment.
        QVERIFY(file.startsWith(qEnvironmentVariable("XDG_CONFIG_DIRS")));
        // Any entry found later must then have been written by the start under test.
        QFile::remove(file);
        {
            MainWindowRig r;
            r.app->Start();
            const QString text = ReadFile(file);
            QVERIFY(text.startsWith("[Desktop Entry]\n"));
            // The line break in front ties the match to the start of a line; a key merely ending
            // in "Name" would not do.
            QVERIFY(text.contains("\nName=Orvanta FW\n"));
            QVERIFY(text.contains("\nType=Application\n"));
            QVERIFY(text.contains("\nExec=\"" + r.folder.path() + "/OV_FW\"\n"));
        }
        {
            // Another program folder: the entry follows it.
            MainWindowRig r;
            r.app->Start();
            // The file of the first start still exists here, so this fails unless the second start
            // writes it anew.
            QVERIFY(ReadFile(file).contains("\nExec=\"" + r.folder.path() + "/OV_FW\"\n"));
        }
    }

    void autostartFolderFromTheEnvironment() {
        const QByteArray saved = qgetenv("XDG_CONFIG_DIRS");
        // The first absolute folder in the list wins. Relative and empty parts are passed over,
        // and an empty variable falls back to /etc/xdg.
        const std::pair<const char*, QString> cases[] = {
            {"/a/b:/c", "/a/b/autostart"},
            {"relative:/abs", "/abs/autostart"},
            {"", "/etc/xdg/autostart"},
            {":/x", "/x/autostart"},
        };
        for (const auto& [env, folder] : cases) {
            qputenv("XDG_CONFIG_DIRS", env);
            QCOMPARE(AutostartFolder(), folder);
        }
        qputenv("XDG_CONFIG_DIRS", saved);
    }

    // The expected lines carry two layers of escaping: the quoting of the Exec argument, then that
    // of string values in a desktop entry. A quote gets one backslash from the first layer, which
    // the second doubles, so two stand before it.
    void execArgumentQuoting_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "/opt/ov/OV_FW"
                               << "\"/opt/ov/OV_FW\"";
        QTest::newRow("blank") << "/opt/my fw/OV_FW"
                               << "\"/opt/my fw/OV_FW\"";
        QTest::newRow("quote") << "/opt/a\"b/OV_FW"
                               << "\"/opt/a\\\\\"b/OV_FW\"";
        QTest::newRow("backtick and dollar") << "/opt/`x`$HOME/OV_FW"
                                             << "\"/opt/\\\\`x\\\\`\\\\$HOME/OV_FW\"";
        // One backslash becomes two by quoting, and each of these is doubled again: four in the
        // file.
        QTest::newRow("backslash") << "/opt/a\\b/OV_FW"
                                   << "\"/opt/a\\\\\\\\b/OV_FW\"";
        // A single percent sign would begin a field code in an Exec line, so it is doubled.
        QTest::newRow("percent") << "/opt/100%/OV_FW"
                                 << "\"/opt/100%%/OV_FW\"";
        QTest::newRow("newline") << "/opt/a\nb/OV_FW"
                                 << "\"/opt/a\\nb/OV_FW\"";
    }
    void execArgumentQuoting() {
        QFETCH(QString, path);
        QFETCH(QString, line);
        QCOMPARE(QuoteExecArgument(path), line);
    }

    void closingOnlyHides() {
        MainWindowRig r;
        r.app->Start();
        r.w->show();
        QVERIFY(!r.w->close());  // refused: the window only hides
        QVERIFY(!r.w->isVisible());
        QCOMPARE(r.exits, 0);
        QVERIFY(r.app->linkTimer->isActive());
        QVERIFY(r.w->SysTray->InTray());
        // The last message to the tray changed the icon and did not delete it, so the user can
        // still reach the program.
        QCOMPARE(r.tray.back().op, TrayNotify::Modify);
    }

    void exitThawsRemovesTheIconAndEnds() {
        MainWindowRig r;
        r.app->Start();
        // An unknown program: asked about, and frozen while the question is open.
        r.SetConnections({{101, "/opt/u/unknown", 5, 40001, 80}});
        r.fw.RunMonitorCycle(true);
        // Exactly one stop, for the process of the connection set above; nothing is continued
        // until the exit.
        QCOMPARE(r.os.stopCalls, std::vector<int>{101});
        QVERIFY(r.os.continueCalls.empty());
        r.w->mnuExitAction->trigger();
        // The frozen program must be let go on exit; otherwise it would stay stopped with nobody
        // left to answer for it.
        QCOMPARE(r.os.continueCalls, std::vector<int>{101});
        QCOMPARE(r.tray.back().op, TrayNotify::Delete);
        QCOMPARE(r.exits, 1);
        QVERIFY(!r.app->linkTimer->isActive());
        QVERIFY(!r.app->secondTimer->isActive());
    }

    void capabilityNoticeIsShown() {
        MainWindowRig r;
        // Set before Start; one missing capability out of three is enough for the notice.
        r.os.caps = {false, true, true};
        r.app->Start();
        QVERIFY(r.w->StatusNotice->isVisibleTo(r.w));
        QCOMPARE(r.w->StatusNotice->text(), QString::fromStdString(r.fw.CapabilityNotice()));
        QVERIFY(!r.w->StatusNotice->text().isEmpty());

        // A second rig with its capabilities untouched shows that the notice is absent when
        // nothing is lacking.
        MainWindowRig ok;
        ok.app->Start();
        QVERIFY(!ok.w->StatusNotice->isVisibleTo(ok.w));
    }
};

// Written out instead of using QTEST_MAIN so that the IsolatedConfig exists before the
// QApplication. Locals are destroyed in reverse order, so it also outlasts both the application
// and the tests.
int main(int argc, char** argv) {
    IsolatedConfig config;
    QApplication app(argc, argv);
    TestStartup t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_startup.moc"
