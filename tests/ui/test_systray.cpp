// The tray component, its events, the pictures the main window gives it, and
// the stacking helper.
#include <QTimer>
#include <QWidget>

#include "ui/MainWindowRig.h"
#include "ui/OnTop.h"
#include "ui/SysTray.h"

namespace {

// Swaps the tray component's Shell callback for a recorder, so requests to add, modify or delete
// the icon land in a vector that a test compares with what it expects. Mouse handling is driven by
// handing activation reasons straight to mSysTray::TrayWndProc, without a real tray. The later
// tests run the main window through MainWindowRig, whose tray and popups lists play the same
// recording part. A recorder sees only what happens after Attach, so it is attached before the
// change under test.
struct Recorder {
    std::vector<TrayNotify> calls;
    // The callback keeps a pointer to this recorder, so the recorder must not be copied or moved
    // elsewhere once attached.
    void Attach(cSysTray& t) {
        t.Shell = [this](const TrayNotify& n) { calls.push_back(n); };
    }
};

// Copies of a QIcon share a cacheKey while separately built icons differ, even in the same colour.
// Tests therefore keep the icon they pass in and compare against its key.
QIcon Icon(Qt::GlobalColor c) {
    QPixmap pm(16, 16);
    pm.fill(c);
    return QIcon(pm);
}

}  // namespace

class TestSysTray : public QObject {
    Q_OBJECT
  private slots:
    void newInstanceDefaults() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        QVERIFY(!t.InTray());
        QCOMPARE(t.TrayTip(), QStringLiteral("Telnet Server"));
        QVERIFY(!t.TrayIcon().isNull());
        QVERIFY(rec.calls.empty());
    }

    void addModifyRemove() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        t.setInTray(true);
        t.setInTray(true);  // twice: added once
        QCOMPARE(rec.calls.size(), std::size_t(1));
        QCOMPARE(rec.calls[0].op, TrayNotify::Add);
        // A new component already has an icon and a tip, so the first Add carries both besides the
        // message flag.
        QCOMPARE(rec.calls[0].flags,
                 TrayNotify::NIF_MESSAGE | TrayNotify::NIF_ICON | TrayNotify::NIF_TIP);
        QCOMPARE(rec.calls[0].tip, QStringLiteral("Telnet Server"));

        t.setTrayTip(QStringLiteral("abc"));
        QCOMPARE(rec.calls.back().op, TrayNotify::Modify);
        QCOMPARE(rec.calls.back().flags, TrayNotify::NIF_TIP);
        QCOMPARE(rec.calls.back().tip, QStringLiteral("abc"));

        const QIcon red = Icon(Qt::red);
        t.setTrayIcon(red);
        QCOMPARE(rec.calls.back().flags, TrayNotify::NIF_ICON);
        QCOMPARE(rec.calls.back().icon.cacheKey(), red.cacheKey());
        QCOMPARE(t.TrayIcon().cacheKey(), red.cacheKey());

        t.setInTray(false);
        QCOMPARE(rec.calls.back().op, TrayNotify::Delete);
        QCOMPARE(rec.calls.back().flags, 0u);
        // The count is taken after the Delete, to show that a second removal sends nothing more.
        const std::size_t n = rec.calls.size();
        t.setInTray(false);
        QCOMPARE(rec.calls.size(), n);
    }

    void changesWhileOutOfTheTrayAreOnlyStored() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        const QIcon blue = Icon(Qt::blue);
        t.setTrayTip(QStringLiteral("later"));
        t.setTrayIcon(blue);
        QVERIFY(rec.calls.empty());
        QCOMPARE(t.TrayTip(), QStringLiteral("later"));
        t.setInTray(true);
        // The stored tip and icon both travel in the single Add; no Modify follows it.
        QCOMPARE(rec.calls.size(), std::size_t(1));
        QCOMPARE(rec.calls[0].tip, QStringLiteral("later"));
        QCOMPARE(rec.calls[0].icon.cacheKey(), blue.cacheKey());
    }

    void emptyTipIsAddedWithoutTheTipFlag() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        t.setTrayTip(QString());
        t.setInTray(true);
        QCOMPARE(rec.calls[0].flags, TrayNotify::NIF_MESSAGE | TrayNotify::NIF_ICON);
    }

    void longTipIsCutToFitTheField() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        t.setInTray(true);
        // Each ž is one UTF-16 unit but two bytes in UTF-8, so this pins the cut to 63 characters,
        // not bytes: 100 go in, 63 reach the shell, and TrayTip still returns all 100.
        const QString tip(100, QChar(u'ž'));
        t.setTrayTip(tip);
        QCOMPARE(rec.calls.back().tip, tip.left(63));
        QCOMPARE(t.TrayTip(), tip);
    }

    void onlyIconsAreTaken() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        t.setInTray(true);
        const qint64 before = t.TrayIcon().cacheKey();
        QPixmap pm(8, 8);
        pm.fill(Qt::green);
        t.setTrayIcon(QVariant::fromValue(pm));
        t.setTrayIcon(QVariant::fromValue(QImage(8, 8, QImage::Format_ARGB32)));
        t.setTrayIcon(QVariant());
        t.setTrayIcon(QIcon());
        QCOMPARE(t.TrayIcon().cacheKey(), before);
        // The one call is the Add from setInTray; the refused values sent no Modify.
        QCOMPARE(rec.calls.size(), std::size_t(1));
    }

    void loadAppliesInTrayFirst() {
        Recorder rec;  // outlives the component, whose destruction reports
        cSysTray t;
        rec.Attach(t);
        // Unlike a plain setInTray(true) on a new component, the Add here has neither icon nor
        // tip. Each comes in a call of its own, which makes three.
        t.Load({true, QVariant::fromValue(Icon(Qt::red)), QStringLiteral("Orvanta Firewall")});
        QCOMPARE(rec.calls.size(), std::size_t(3));
        QCOMPARE(rec.calls[0].op, TrayNotify::Add);
        QCOMPARE(rec.calls[0].flags, TrayNotify::NIF_MESSAGE);
        QCOMPARE(rec.calls[1].flags, TrayNotify::NIF_ICON);
        QCOMPARE(rec.calls[2].flags, TrayNotify::NIF_TIP);
        QCOMPARE(rec.calls[2].tip, QStringLiteral("Orvanta Firewall"));
    }

    void destructionTakesTheIconAway() {
        Recorder rec;
        {
            cSysTray t;
            rec.Attach(t);
            t.setInTray(true);
        }
        // The inner block has ended the component while the recorder is still alive, so the Delete
        // sent on destruction can be read here.
        QCOMPARE(rec.calls.back().op, TrayNotify::Delete);
    }

    void mouseEventsFromWhatQtReports() {
        cSysTray t;
        QStringList events;
        // No case expects a move; it is connected so that a stray one would show up in the
        // comparison.
        connect(&t, &cSysTray::MouseMove,
                [&](unsigned id) { events << QString("move %1").arg(id); });
        connect(&t, &cSysTray::MouseDown,
                [&](int b, unsigned id) { events << QString("down %1 %2").arg(b).arg(id); });
        connect(&t, &cSysTray::MouseUp,
                [&](int b, unsigned id) { events << QString("up %1 %2").arg(b).arg(id); });
        connect(&t, &cSysTray::MouseDblClick,
                [&](int b, unsigned id) { events << QString("dbl %1 %2").arg(b).arg(id); });
        // Qt reports a click as one activation, with no separate press and release, so Trigger
        // becomes down and up of button 1 and Context the same for button 2. A double click gives
        // only the dbl event, and the last two reasons give none.
        const std::pair<QSystemTrayIcon::ActivationReason, QStringList> cases[] = {
            {QSystemTrayIcon::Trigger, {"down 1 0", "up 1 0"}},
            {QSystemTrayIcon::Context, {"down 2 0", "up 2 0"}},
            {QSystemTrayIcon::DoubleClick, {"dbl 1 0"}},
            {QSystemTrayIcon::MiddleClick, {}},
            {QSystemTrayIcon::Unknown, {}},
        };
        for (const auto& [reason, expected] : cases) {
            events.clear();
            mSysTray::TrayWndProc(t, reason);
            QCOMPARE(events, expected);
        }
    }

    void pressOnTheIconOpensTheTrayMenu() {
        MainWindowRig r;
        r.app->Start();
        for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context}) {
            r.popups.clear();
            mSysTray::TrayWndProc(*r.w->SysTray, reason);
            // Comparing the whole list also proves that the menu opens once per click, although a
            // click produces both a down and an up event.
            QCOMPARE(r.popups, std::vector<QMenu*>{r.w->MnuPopuptray});
        }
        r.popups.clear();
        mSysTray::TrayWndProc(*r.w->SysTray, QSystemTrayIcon::MiddleClick);
        QVERIFY(r.popups.empty());
        r.w->showmain->trigger();
        QVERIFY(r.w->isVisible());
    }

    // The main window's tray: start-up icon and tip, a picture per pass, the
    // idle picture five seconds after the last full pass.
    void trayPictureFollowsTheMonitor() {
        MainWindowRig r;
        r.app->Start();
        QCOMPARE(r.tray.size(), std::size_t(3));
        QCOMPARE(r.tray[2].tip, QStringLiteral("Orvanta Firewall"));
        QVERIFY(r.app->linkTimer->isActive());
        QVERIFY(r.app->idleTimer->isActive());
        QVERIFY(r.app->idleTimer->isSingleShot());
        QCOMPARE(r.app->linkTimer->interval(), 100);
        QCOMPARE(r.app->idleTimer->interval(), 5000);
        QCOMPARE(r.app->secondTimer->interval(), 1000);
        QCOMPARE(r.app->infoTimer->interval(), 1000);

        // Searches backwards for the latest call that carried a picture, since a call changing
        // only the tip says nothing about the icon. Returns 0 if there was none.
        auto lastIcon = [&] {
            for (auto it = r.tray.rbegin(); it != r.tray.rend(); ++it)
                if (it->flags & TrayNotify::NIF_ICON) return it->icon.cacheKey();
            return qint64(0);
        };
        // Start left this timer running. Stopping it means the isActive check after the pass can
        // only succeed if the pass started it again.
        r.app->idleTimer->stop();
        // One trusted outgoing connection: only outgoing moved, picture 6.
        r.SetConnections({{101, "/opt/t/trusted", 5, 40001, 80}});
        r.SetRule("/opt/t/trusted", "2");
        r.fw.RunMonitorCycle(true);
        // Pictures are numbered from 1 and ilTray from 0, so picture 6 is ilTray[5] and the idle
        // picture, ilTray[9], is number 10.
        QCOMPARE(lastIcon(), r.w->ilTray[5].cacheKey());
        QVERIFY(r.app->idleTimer->isActive());
        // The same again: nothing moved, picture 1.
        r.fw.RunMonitorCycle(true);
        QCOMPARE(lastIcon(), r.w->ilTray[0].cacheKey());
        // The waiting macro runs the event loop, without which the timer could not fire. Its 8000
        // ms leave three seconds beyond the 5000 ms interval.
        QTRY_COMPARE_WITH_TIMEOUT(lastIcon(), r.w->ilTray[9].cacheKey(), 8000);
        QVERIFY(!r.app->idleTimer->isActive());
    }

    void onTopChangesStackingOnly() {
        QWidget w;
        w.setGeometry(100, 120, 300, 200);
        w.show();
        const QRect before = w.geometry();
        clsOnTop::MakeTopMost(&w);
        QVERIFY(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(w.geometry(), before);
        // Changing the window flags of a shown widget hides it in Qt, so visibility and geometry
        // are checked after each switch as well as the flag.
        QVERIFY(w.isVisible());
        clsOnTop::MakeNormal(&w);
        QVERIFY(!w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(w.geometry(), before);
        QVERIFY(w.isVisible());
    }
};

int main(int argc, char** argv) {
    // Declared before the application object, so it is in place when that is constructed and is
    // destroyed after it.
    IsolatedConfig config;
    QApplication app(argc, argv);
    TestSysTray t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_systray.moc"
