// The log viewers: cutting of each line, today's file only, and "Vymazat".
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTreeWidget>
#include <QtTest>
#include <clocale>
#include <cstdlib>

#include "store/Log.h"
#include "ui/UiSupport.h"
#include "ui/frmLog.h"

namespace {

// Opens the traffic and security log windows over text files in a test Program and checks the
// rows, the description box and the clearing of the log. A window reads today's file when it
// opens, so each case writes the file first and calls ShowOrRaise() after that; SliceLine() cuts a
// line into time, type and description, which become the three columns. ShowOrRaise() returns a
// window that is still open, so cases close theirs and deliver the deferred deletes before the
// next one is opened.
QStringList Row(const QTreeWidgetItem* item) {
    return {item->text(0), item->text(1), item->text(2)};
}

}  // namespace

Q_DECLARE_METATYPE(std::optional<LogLine>)

class TestLogViewer : public QObject {
    Q_OBJECT

  private slots:
    // A failed check must not leave a window behind for the next case.
    void cleanup() { CloseAll<frmLogBase>(); }

    // An entry reads "[time] type - description." The time is what stands between the brackets,
    // the type runs up to the dash and keeps the blank before it, and the description starts after
    // the dash and its blank and drops the last character. So "[01:02:03] Blocked - x." gives
    // "01:02:03", "Blocked " and "x".
    void sliceLine_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("entry");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("desc");
        QTest::newRow("outbound")
            << "[14:05:33] Outbound - /usr/bin/app poslal data 10.0.0.1 na portu 80." << true
            << "14:05:33"
            << "Outbound "
            << "/usr/bin/app poslal data 10.0.0.1 na portu 80";
        QTest::newRow("blocked") << "[01:02:03] Blocked - x." << true << "01:02:03"
                                 << "Blocked "
                                 << "x";
        // The last character is cut whatever it is, on the understanding that it is the full stop:
        // "abc" becomes "ab".
        QTest::newRow("no full stop loses own last char")
            << "[10:00:00] Low - abc" << true << "10:00:00"
            << "Low "
            << "ab";
        QTest::newRow("time with blank")
            << "[2:05:33 PM] Moderate - Port 31337." << true << "2:05:33 PM"
            << "Moderate "
            << "Port 31337";
        // The first separator after the bracket splits the line; later ones belong to the
        // description.
        QTest::newRow("dash inside description") << "[1] Incoming - a - b." << true << "1"
                                                 << "Incoming "
                                                 << "a - b";
        QTest::newRow("empty") << "" << false << ""
                               << ""
                               << "";
        QTest::newRow("no bracket") << "Outbound - x." << false << ""
                                    << ""
                                    << "";
        QTest::newRow("bracket first") << "]x - y." << false << ""
                                       << ""
                                       << "";
        QTest::newRow("no dash") << "[1] Outbound x." << false << ""
                                 << ""
                                 << "";
        QTest::newRow("dash before bracket") << "[a -b] c." << false << ""
                                             << ""
                                             << "";
        // The first dash has no blank after it and does not split. The one that does ends the
        // line, which leaves nothing for a description.
        QTest::newRow("ends in dash blank") << "[1] T -x- " << false << ""
                                            << ""
                                            << "";
    }
    void sliceLine() {
        QFETCH(QString, line);
        QFETCH(bool, entry);
        const std::optional<LogLine> got = frmLogBase::SliceLine(line);
        QCOMPARE(got.has_value(), entry);
        // For a line that is no entry the optional is empty and must not be dereferenced; its
        // remaining columns are only fillers.
        if (!entry) return;
        QFETCH(QString, time);
        QFETCH(QString, type);
        QFETCH(QString, desc);
        QCOMPARE(got->time, time);
        QCOMPARE(got->type, type);
        QCOMPARE(got->description, desc);
    }

    void windowsShowTheirCaptionsAndControls() {
        Program p;
        auto* traffic = frmLogTraffic::ShowOrRaise(p.link);
        auto* security = frmLogSecurity::ShowOrRaise(p.link);
        QCOMPARE(traffic->windowTitle(), QStringLiteral("Traffic Log"));
        QCOMPARE(security->windowTitle(), QStringLiteral("Log"));
        // The casts give the list a single element type, since the two windows are of different
        // classes with a common base.
        for (frmLogBase* w :
             {static_cast<frmLogBase*>(traffic), static_cast<frmLogBase*>(security)}) {
            QCOMPARE(w->lvLog->headerItem()->text(0), QStringLiteral("Cas"));
            QCOMPARE(w->lvLog->headerItem()->text(1), QStringLiteral("Typ"));
            QCOMPARE(w->lvLog->headerItem()->text(2), QStringLiteral("Popis"));
            QCOMPARE(w->Command1->text(), QStringLiteral("Vymazat"));
            QCOMPARE(w->Command2->text(), QStringLiteral("OK"));
            QVERIFY(w->Command2->isDefault());
            QVERIFY(w->txtDesc->isReadOnly());
        }
        // At 96 dpi, with 15 twips to the pixel, the widths are 419 and 417, so a gap of two
        // pixels is all this relies on.
        QVERIFY(traffic->width() > security->width());  // 6285 against 6255 twips
        // Opening again brings the same window forward.
        QCOMPARE(frmLogTraffic::ShowOrRaise(p.link), traffic);
        traffic->close();
        security->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void malformedLinesSkippedAndReadingGoesOn() {
        Program p;
        p.fw.Log().WriteTrafficLog("Outbound", "/usr/bin/a poslal data 10.0.0.1 na portu 80.");
        QFile f(p.TrafficToday());
        // Append keeps the entry already logged.
        QVERIFY(f.open(QIODevice::Append));
        f.write("\r\n");                            // an empty line
        f.write("forged remainder of a name\r\n");  // not an entry
        // Closing flushes QFile's buffer, so the two odd lines are on disk before the next entries
        // are logged and stand between good ones.
        f.close();
        p.fw.Log().WriteTrafficLog("Blocked", "/usr/bin/b Přenos byl zablokován.");
        p.fw.Log().WriteTrafficLog("Incoming", "/usr/bin/c přijal data z 10.0.0.2 na portu 22.");

        auto* w = frmLogTraffic::ShowOrRaise(p.link);
        // Five lines in the file, three rows: skipped lines leave no blank row, so the row numbers
        // below count entries and not lines.
        QCOMPARE(w->lvLog->topLevelItemCount(), 3);
        QCOMPARE(w->lvLog->topLevelItem(0)->text(1), QStringLiteral("Outbound "));
        QCOMPARE(w->lvLog->topLevelItem(1)->text(1), QStringLiteral("Blocked "));
        QCOMPARE(w->lvLog->topLevelItem(1)->text(2),
                 QStringLiteral("/usr/bin/b Přenos byl zablokován"));
        QCOMPARE(w->lvLog->topLevelItem(2)->text(2),
                 QStringLiteral("/usr/bin/c přijal data z 10.0.0.2 na portu 22"));

        // A click shows the row's description.
        QTreeWidgetItem* second = w->lvLog->topLevelItem(1);
        // The rectangle is in viewport coordinates, which is why the click goes to the viewport
        // and not to the tree itself.
        const QRect r = w->lvLog->visualItemRect(second);
        QTest::mouseClick(w->lvLog->viewport(), Qt::LeftButton, {}, r.center());
        QCOMPARE(w->txtDesc->toPlainText(), QStringLiteral("/usr/bin/b Přenos byl zablokován"));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A long file is read only at its end, by whole lines, and the window
    // says that it shows only a part; a file within the bound is read whole.
    void longFileShowsItsEndAndSaysSo_data() {
        // The bound is 131 * 160 + 100 = 21060 bytes. 131 lines take 20960 and fit; 132 take
        // 21120, which puts the cut 60 bytes into the first line. What is left of that line is
        // dropped and 131 whole lines remain.
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("part");
        // Every line is 160 bytes; the bound, made smaller for the test, holds 131 of them.
        QTest::newRow("short") << 10 << false;
        QTest::newRow("just within") << 131 << false;
        QTest::newRow("one line over") << 132 << true;
        QTest::newRow("far over") << 400 << true;
    }
    void longFileShowsItsEndAndSaysSo() {
        QFETCH(int, lines);
        QFETCH(bool, part);
        // The bound is a static shared by all log windows, so the old value is kept here and put
        // back at the end.
        const qint64 bound = frmLogBase::kTailBytes;
        frmLogBase::kTailBytes = 131 * 160 + 100;
        Program p;
        QByteArray text;
        for (int i = 0; i < lines; ++i) {
            QByteArray line = "[" + QByteArray::number(i) + "] Outbound - ";
            line += QByteArray(160 - 2 - line.size() - 1, 'x') + ".\r\n";
            text += line;
        }
        WriteFile(p.TrafficToday(), text);
        auto* w = frmLogTraffic::ShowOrRaise(p.link);
        QCOMPARE(w->ShowsPart(), part);
        QCOMPARE(w->windowTitle().contains(frmLogBase::PartNotice()), part);
        // The notice also stands in the description box when the window opens; a file read whole
        // leaves the box empty.
        QCOMPARE(w->txtDesc->toPlainText(), part ? frmLogBase::PartNotice() : QString());
        const int shown = w->lvLog->topLevelItemCount();
        // The number in the brackets is the line's index, so the time column tells which lines
        // were kept. With 400 lines and 131 rows the first is 269 and the last 399.
        QCOMPARE(shown, std::min(lines, 131));
        // Whole lines only: the first shown is the one after the cut, the last the last.
        QCOMPARE(w->lvLog->topLevelItem(0)->text(0), QString::number(lines - shown));
        QCOMPARE(w->lvLog->topLevelItem(shown - 1)->text(0), QString::number(lines - 1));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        frmLogBase::kTailBytes = bound;
    }

    void lineEndsOfEveryKind() {
        Program p;
        // Carriage return alone, line feed alone, both together, and a last line with no end at
        // all. Each must close exactly one entry, and the unfinished last line still counts.
        WriteFile(p.TrafficToday(), "[1] A - a.\r[2] B - b.\n[3] C - c.\r\n[4] D - d.");
        auto* w = frmLogTraffic::ShowOrRaise(p.link);
        QCOMPARE(w->lvLog->topLevelItemCount(), 4);
        // The fourth row is compared in full because the end of the file closes its line: the full
        // stop must go, and nothing more.
        QCOMPARE(Row(w->lvLog->topLevelItem(3)),
                 (QStringList{QStringLiteral("4"), QStringLiteral("D "), QStringLiteral("d")}));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The service and the desktop user's windows each run under a locale of
    // their own; the viewer still opens the file the service writes.
    void todaysLinesWhateverLocaleEitherSideRuns() {
        QTemporaryDir locales;
        const QByteArray dir = QFile::encodeName(locales.path());
        // Builds the Czech locale in a temporary folder, so the case does not depend on it being
        // installed; LOCPATH then points the C library there.
        const std::string cmd =
            "localedef -i cs_CZ -f UTF-8 " + dir.toStdString() + "/cs_CZ.UTF-8 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) QSKIP("localedef cannot build cs_CZ.UTF-8 here");
        ::setenv("LOCPATH", dir.constData(), 1);
        // Copied into a string at once, because a later setlocale() call may overwrite the buffer
        // it returned.
        const std::string before = std::setlocale(LC_TIME, nullptr);
        // Restores the locale in a destructor, because a failed check returns from the middle of
        // the loop. It is declared after the temporary folder and so runs before that folder is
        // removed.
        struct Restore {
            std::string locale;
            ~Restore() {
                std::setlocale(LC_TIME, locale.c_str());
                ::unsetenv("LOCPATH");
            }
        } restore{before};
        // Both directions are tried: a writer and a reader that each used their own locale for the
        // file's date would miss each other either way.
        const char* const pairs[][2] = {{"C", "cs_CZ.UTF-8"}, {"cs_CZ.UTF-8", "C"}};
        for (const auto& pair : pairs) {
            Program p;
            QVERIFY(std::setlocale(LC_TIME, pair[0]));  // the service writes
            p.fw.Log().WriteTrafficLog("Outbound", "/usr/bin/a poslal data 10.0.0.1 na portu 80.");
            QVERIFY(std::setlocale(LC_TIME, pair[1]));  // the windows read
            auto* w = frmLogTraffic::ShowOrRaise(p.link);
            // One row proves that the window opened the very file just written; a differing file
            // name would leave the table empty.
            QCOMPARE(w->lvLog->topLevelItemCount(), 1);
            QCOMPARE(w->lvLog->topLevelItem(0)->text(2),
                     QStringLiteral("/usr/bin/a poslal data 10.0.0.1 na portu 80"));
            w->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // A line holding bytes that are no UTF-8 or characters that turn the
    // text around is shown escaped, not as U+FFFD nor reversed.
    void oddBytesAndDirectionControlsAreShownEscaped() {
        Program p;
        WriteFile(p.TrafficToday(),
                  "[1] Outbound - /tmp/\xE2\x80\xAE"
                  "gpj.sh\xFF poslal data 10.0.0.1 na portu 80.\r\n");
        auto* w = frmLogTraffic::ShowOrRaise(p.link);
        QCOMPARE(w->lvLog->topLevelItemCount(), 1);
        QCOMPARE(w->lvLog->topLevelItem(0)->text(2),
                 QStringLiteral("/tmp/\\u202Egpj.sh\\xFF poslal data 10.0.0.1 na portu 80"));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void clearDeletesTodaysFileOnly() {
        Program p;
        p.fw.Log().WriteSecurityLog("Low", "Neznámá aplikace \"/x\" se pokusila připojit k síti.");
        const QString folder = QString::fromStdString(p.fw.Log().SecurityFolder());
        const QString today =
            folder + "/" + QString::fromStdString(p.fw.Log().LogFileDate()) + ".txt";
        // A second file in the same folder, which must survive the clearing and must not add a row
        // either.
        const QString earlier = folder + "/earlier_day.txt";
        WriteFile(earlier, "[1] Low - old.\r\n");
        QVERIFY(QFile::exists(today));

        auto* w = frmLogSecurity::ShowOrRaise(p.link);
        QCOMPARE(w->lvLog->topLevelItemCount(), 1);
        // Put in by hand, so that the check after the click can tell an emptied box from one that
        // was never filled.
        w->txtDesc->setPlainText(QStringLiteral("něco"));
        QTest::mouseClick(w->Command1, Qt::LeftButton);
        QVERIFY(!QFile::exists(today));
        QVERIFY(QFile::exists(earlier));
        QCOMPARE(w->lvLog->topLevelItemCount(), 0);
        QVERIFY(w->txtDesc->toPlainText().isEmpty());
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        // Reopened: an empty table until the next entry.
        w = frmLogSecurity::ShowOrRaise(p.link);
        QCOMPARE(w->lvLog->topLevelItemCount(), 0);
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void clearWithoutTodaysFileEmptiesWindow() {
        Program p;
        const QString folder = QString::fromStdString(p.fw.Log().TrafficFolder());
        WriteFile(folder + "/earlier_day.txt", "[1] Outbound - old.\r\n");
        auto* w = frmLogTraffic::ShowOrRaise(p.link);
        QCOMPARE(w->lvLog->topLevelItemCount(), 0);
        // The window opened empty, so a row is planted to have something to clear. Passing the
        // tree as parent adds the item to it and hands over ownership.
        new QTreeWidgetItem(w->lvLog, QStringList{QStringLiteral("x")});
        w->txtDesc->setPlainText(QStringLiteral("x"));
        QTest::mouseClick(w->Command1, Qt::LeftButton);
        QCOMPARE(w->lvLog->topLevelItemCount(), 0);
        QVERIFY(w->txtDesc->toPlainText().isEmpty());
        // Clearing must not create today's file where there was none.
        QVERIFY(!QFile::exists(p.TrafficToday()));
        QVERIFY(QFile::exists(folder + "/earlier_day.txt"));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void clearDuringLoadStopsTheLoad() {
        Program p;
        QByteArray big;
        // The 200 rows give the load enough work to be interrupted.
        for (int i = 0; i < 200; ++i) big += "[" + QByteArray::number(i) + "] Outbound - x.\r\n";
        WriteFile(p.TrafficToday(), big);
        auto* w = frmLogTraffic::ShowOrRaise(p.link);
        // A click on "Vymazat" arriving while rows are still being added.
        QTimer::singleShot(0, w, [w] { w->ClearLog(); });
        // The timer can fire only if LoadLog() lets events through while it adds rows. ClearLog()
        // then runs inside the load, which has to stop there: if it went on, rows of a deleted
        // file would fill the table again.
        w->LoadLog();
        QCOMPARE(w->lvLog->topLevelItemCount(), 0);
        QVERIFY(!QFile::exists(p.TrafficToday()));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void screenshots() {
        Program p;
        p.fw.Log().WriteTrafficLog("Outbound",
                                   "/opt/demo/ovdemo poslal data 127.0.0.1 na portu 7.");
        p.fw.Log().WriteTrafficLog("Blocked",
                                   "/opt/demo/ovdemo Přenos byl zablokován. Vzdálený "
                                   "počítač byl 127.0.0.1 na portu 7.");
        p.fw.Log().WriteTrafficLog("Incoming",
                                   "/usr/sbin/sshd přijal data z 10.0.0.4 na portu 22.");
        p.fw.Log().WriteSecurityLog("Low",
                                    "Neznámá aplikace \"/opt/demo/ovdemo\" se pokusila "
                                    "připojit k síti.");
        p.fw.Log().WriteSecurityLog("Moderate",
                                    "Nebezpečí na portu 31337, který dovolil spojení z "
                                    "10.0.0.9. Tento port je Back Orifice");
        auto* t = frmLogTraffic::ShowOrRaise(p.link);
        t->lvLog->setCurrentItem(t->lvLog->topLevelItem(1));
        // Selecting the row in code is no click, so the description is filled in by hand to make
        // the picture look as it does after one.
        t->txtDesc->setPlainText(t->lvLog->topLevelItem(1)->text(2));
        SaveShot(t, QStringLiteral("log-traffic"));
        auto* s = frmLogSecurity::ShowOrRaise(p.link);
        SaveShot(s, QStringLiteral("log-security"));
        t->close();
        s->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(TestLogViewer)
#include "test_logviewer.moc"
