// The information panel: the refresh counter, the retry of a missing page,
// the scanner start and the product page.
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "platform/fake/FakePlatform.h"
#include "ui/InfoPanel.h"
#include "ui/Twips.h"
#include "ui/UiSupport.h"
#include "ui/frmAbout.h"

namespace {

// Drives an InfoPanel over a temporary folder and a fake platform, with its clock replaced by
// direct calls of Tick(). The counter lives in the label countx, starts at 1 and rises by one a
// tick; reaching 599 reloads the page, starts the scanner and sets it back to 1. Cases write the
// page or scanner file first, then navigate or tick, and compare the text shown, the navigation
// count and the spawned commands. The about window is checked here too, and needs no Panel.
struct Panel {
    QTemporaryDir dir;
    ov::FakePlatform os;
    QTextBrowser www;
    QLabel countx{QStringLiteral("1")};
    InfoPanel panel{os, &www, &countx, dir.path()};

    // Runs the ticks back to back without returning to the event loop, so a whole period of 598
    // costs no waiting.
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) panel.Tick();
    }
};

}  // namespace

class TestInfoPanel : public QObject {
    Q_OBJECT

  private slots:
    void pageShownAtStartUp() {
        Panel p;
        // The page is read from a file in the temporary folder, so it has to be written before
        // NavigateHome(). The comparison below is on plain text, with the tags gone.
        WriteFile(p.panel.PagePath(), "<p>Novinky pro <b>tento</b> týden</p>");
        p.panel.NavigateHome();
        QVERIFY(p.panel.PageLoaded());
        QCOMPARE(p.www.toPlainText(), QStringLiteral("Novinky pro tento týden"));
    }

    void refreshAt599AndNotBefore() {
        Panel p;
        WriteFile(p.panel.PagePath(), "<p>stará</p>");
        WriteFile(p.panel.ScannerPath(), "#!/bin/sh\n", true);
        p.panel.NavigateHome();
        // Changed on disk after loading: the old text stays in view until a real reload, which
        // makes the reload visible to the test.
        WriteFile(p.panel.PagePath(), "<p>nová</p>");

        // 1 + 597 = 598, one short of the reload.
        p.Ticks(597);
        QCOMPARE(p.countx.text(), QStringLiteral("598"));
        QVERIFY(p.os.spawned.empty());
        QCOMPARE(p.www.toPlainText(), QStringLiteral("stará"));
        QCOMPARE(p.panel.Navigations(), 1);

        // The tick that would make 599 does everything at once: the label goes straight to 1, the
        // page is read again and the scanner is started.
        p.Ticks(1);
        QCOMPARE(p.countx.text(), QStringLiteral("1"));
        QCOMPARE(p.www.toPlainText(), QStringLiteral("nová"));
        QCOMPARE(p.panel.Navigations(), 2);
        QCOMPARE(p.os.spawned, (std::vector<std::string>{p.panel.ScannerPath().toStdString()}));

        // The next period is 598 ticks long again.
        p.Ticks(597);
        QCOMPARE(p.os.spawned.size(), std::size_t{1});
        p.Ticks(1);
        QCOMPARE(p.os.spawned.size(), std::size_t{2});
        QCOMPARE(p.countx.text(), QStringLiteral("1"));
    }

    void missingPageRetriedOncePerPeriod() {
        Panel p;
        p.panel.NavigateHome();
        QVERIFY(!p.panel.PageLoaded());
        QCOMPARE(p.panel.Navigations(), 1);
        // Each failed load allows one retry, made on the very next tick. Navigations go 1 at the
        // start, 2 at the retry, 3 at the reload and 4 at the retry after that; the counter gets
        // there by 1 + 1 + 500 + 97 = 599.
        p.Ticks(1);
        QCOMPARE(p.panel.Navigations(), 2);  // the one retry
        p.Ticks(500);
        QCOMPARE(p.panel.Navigations(), 2);  // and no more before the reload
        p.Ticks(97);                         // counter reaches 599: reload
        QCOMPARE(p.countx.text(), QStringLiteral("1"));
        QCOMPARE(p.panel.Navigations(), 3);
        p.Ticks(1);
        QCOMPARE(p.panel.Navigations(), 4);
        p.Ticks(10);
        QCOMPARE(p.panel.Navigations(), 4);
    }

    void pageAppearingBeforeRetryIsShown() {
        Panel p;
        p.panel.NavigateHome();
        QVERIFY(!p.panel.PageLoaded());
        WriteFile(p.panel.PagePath(), "<p>konečně</p>");
        p.Ticks(1);
        QVERIFY(p.panel.PageLoaded());
        QCOMPARE(p.www.toPlainText(), QStringLiteral("konečně"));
    }

    // Two ways for the scanner not to run: its file is absent, or it is there and the platform
    // refuses to start it.
    void missingOrFailingScannerIgnored_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("spawnFails");
        QTest::newRow("missing") << false << false;
        QTest::newRow("cannot start") << true << true;
    }
    void missingOrFailingScannerIgnored() {
        QFETCH(bool, present);
        QFETCH(bool, spawnFails);
        Panel p;
        WriteFile(p.panel.PagePath(), "<p>a</p>");
        if (present) WriteFile(p.panel.ScannerPath(), "#!/bin/sh\n", true);
        p.os.failSpawn = spawnFails;
        p.panel.NavigateHome();
        WriteFile(p.panel.PagePath(), "<p>b</p>");
        p.Ticks(598);
        // The reload of the same step happens regardless, and the counter goes on.
        QCOMPARE(p.www.toPlainText(), QStringLiteral("b"));
        QCOMPARE(p.countx.text(), QStringLiteral("1"));
        // Only the absent file promises an empty spawn list; for the refused start the list is not
        // checked.
        if (!present) QVERIFY(p.os.spawned.empty());
        p.Ticks(2);
        QCOMPARE(p.countx.text(), QStringLiteral("3"));
    }

    void linksNeverLoadRemoteContentIntoPanel() {
        Panel p;
        WriteFile(p.panel.PagePath(), "<a href=\"http://www.orvanta.example/x\">x</a>");
        QList<QUrl> opened;
        // UrlOpener() hands out a reference to one shared function. It is put back before the
        // first check, because a failed QCOMPARE returns at once and would leave behind a lambda
        // that refers to the dead local list.
        auto saved = InfoPanel::UrlOpener();
        InfoPanel::UrlOpener() = [&](const QUrl& u) {
            opened << u;
            return true;
        };
        p.panel.NavigateHome();
        // Emitting the signal stands for a click. The web address goes to the opener, the file
        // address is dropped, and neither replaces the page in the panel.
        emit p.www.anchorClicked(QUrl(QStringLiteral("http://www.orvanta.example/x")));
        emit p.www.anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
        InfoPanel::UrlOpener() = saved;
        QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("http://www.orvanta.example/x"))});
        QCOMPARE(p.www.toPlainText(), QStringLiteral("x"));  // still our page
        // With openLinks on, QTextBrowser would follow a clicked link by itself.
        QVERIFY(!p.www.openLinks());
    }

    void onlinePageOpensProductAddress() {
        QList<QUrl> opened;
        auto saved = InfoPanel::UrlOpener();
        InfoPanel::UrlOpener() = [&](const QUrl& u) {
            opened << u;
            return true;
        };
        InfoPanel::OpenOnlinePage();
        InfoPanel::UrlOpener() = saved;
        QCOMPARE(opened,
                 QList<QUrl>{QUrl(QStringLiteral("http://www.orvanta.example/firewall.php"))});
    }

    void shippedPageIsLocalOnly() {
        QFile f(QStringLiteral(OV_SOURCE_DIR "/data/if.htm"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Lower case throughout, so that the searches also find tags written in capitals.
        const QString page = QString::fromUtf8(f.readAll()).toLower();
        QVERIFY(!page.contains(QStringLiteral("<script")));
        QVERIFY(!page.contains(QStringLiteral("src=\"http")));
        QVERIFY(!page.contains(QStringLiteral("<img")));
        QVERIFY(page.contains(QStringLiteral("orvanta firewall")));
    }

    void aboutWindowOpensOnceAndEscCloses() {
        frmAbout* w = frmAbout::ShowOrRaise();
        // QPointer turns null when the window is destroyed, which tells a deleted window from one
        // that is merely hidden.
        QPointer<frmAbout> first(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("About Orvanta Firewall"));
        // Sizes are given in twips, 1440 to the inch: at 96 dpi 15 make a pixel, so this is 241 by
        // 398 pixels.
        QCOMPARE(w->size(), QSize(TwipsToPixels(3615, w), TwipsToPixels(5970, w)));
        QCOMPARE(w->cmdOK->text(), QStringLiteral("OK"));
        QVERIFY(w->cmdOK->isDefault());
        QVERIFY(!w->Image1->pixmap().isNull());
        QVERIFY(!w->Image2->pixmap().isNull());
        // The version and its date come from the one source the package uses.
        const std::array<int, 3> date = ChangelogDate();
        // The array holds day, month and year. The year is checked first, since the texts below
        // are built from the same array and would prove little with a zero in it.
        QVERIFY(date[2] > 0);
        QCOMPARE(w->lblVersion->text(), QStringLiteral("Verze " OV_TEST_VERSION));
        QCOMPARE(w->lblDate->text(),
                 QStringLiteral("Datum vydání: %1. %2. %3").arg(date[0]).arg(date[1]).arg(date[2]));
        bool copyright = false;
        for (QLabel* l : w->findChildren<QLabel*>())
            copyright =
                copyright || l->text().startsWith(QStringLiteral("© 2024–%1 ").arg(date[2]));
        QVERIFY(copyright);
        QCOMPARE(frmAbout::ShowOrRaise(), w);  // brought forward, not a second one

        QTest::keyClick(w, Qt::Key_Escape);
        // Closing only posts the deletion. No event loop runs here, so the deferred deletes are
        // delivered by hand before the pointer is checked.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(first.isNull());

        w = frmAbout::ShowOrRaise();  // created anew
        QPointer<frmAbout> second(w);
        QVERIFY(w->isVisible());
        QTest::mouseClick(w->cmdOK, Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(second.isNull());
    }

    void screenshot() {
        frmAbout* w = frmAbout::ShowOrRaise();
        SaveShot(w, QStringLiteral("about"));
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QTEST_MAIN(TestInfoPanel)
#include "test_infopanel.moc"
