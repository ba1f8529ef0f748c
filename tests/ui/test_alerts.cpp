// The question window and the dangerous-port warning: texts, geometry, the
// carried request and the one answer every closing gives.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <set>
#include <utility>

#include "platform/fake/FakePlatform.h"
#include "service/Firewall.h"
#include "store/Clock.h"
#include "store/Ini.h"
#include "ui/Twips.h"
#include "ui/UiSupport.h"
#include "ui/frmAlert.h"
#include "ui/frmServiceAlert.h"

namespace {

// Built afresh on each call, so a test can change its copy and still compare with Request(). The
// path holds a comma, a space and a non-ASCII letter. Local port 40000 and the pair 4242, 77 match
// the process and the table row that answerReachesTheFirewall sets up.
ov::ConsentRequest Request() {
    ov::ConsentRequest r;
    r.Text =
        "Demo (ovdemo) se pokouší přpojit k 127.0.0.1. Používá port 80. Chcete tomuto programu "
        "povolit přístup k internetu?";
    r.Path = "/opt/demo, s čárkou/ovdemo";
    r.Conn = {"127.0.0.1", "40000", "127.0.0.1", "80", 4242, 77};
    r.Index = 5;
    return r;
}

// The arguments of one answer callback, copied because the window is gone by the time the tests
// look at them.
struct Call {
    ov::ConsentRequest request;
    ov::ConsentAnswer answer;
    bool save;
};

// Collects what a window reports: answers in calls, icon changes in icons. Both lambdas hold a
// pointer to this object, so it must stay where it is until its window has answered. One Recorder
// per window tells the answers of several windows apart.
struct Recorder {
    std::vector<Call> calls;
    std::vector<std::pair<std::string, int>> icons;
    frmAlert* Open() {
        return frmAlert::OpenWith(
            [this](const ov::ConsentRequest& r, ov::ConsentAnswer a, bool s) {
                calls.push_back({r, a, s});
            },
            Request(), [this](const std::string& p, int icon) { icons.emplace_back(p, icon); });
    }
};

// A question window whose answer goes nowhere.
frmAlert* Quiet() { return frmAlert::OpenWith({}, Request(), {}); }

// A window with WA_DeleteOnClose is only marked for deletion when it closes, and the event loop
// would do the rest. No loop runs between two lines of a test, so the pending deletions are
// carried out here, for every object. Without this call a QPointer to a closed window would still
// be set.
void Flush() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// The question windows' clock: a second passes at every reading, unless a
// test holds it still.
qint64 fakeNow = 0;
// Test cases that stop the clock need not start it again, as cleanup() does.
bool clockRuns = true;
// A running clock moves on 1000 ms before it returns, so a click sent right after opening comes
// late enough to count. A stopped clock returns fakeNow unchanged and the test moves it by hand.
qint64 ReadClock() { return clockRuns ? (fakeNow += 1000) : fakeNow; }

}  // namespace

// Lets the data columns below carry the answer through QVariant. The macro must stand at global
// scope, so it cannot move into the anonymous namespace above.
Q_DECLARE_METATYPE(ov::ConsentAnswer)

class TestAlerts : public QObject {
    Q_OBJECT

  private slots:
    // Clock is shared by all question windows and has to be replaced before the first one opens;
    // QtTest runs this once, ahead of all cases.
    void initTestCase() { frmAlert::Clock = ReadClock; }
    // A failed check leaves no window behind to move the next case's windows.
    void cleanup() {
        // inputIsIgnoredJustAfterTheWindowAppears leaves the clock stopped. The cases after it
        // click at once and would have their input ignored.
        clockRuns = true;
        // Both kinds of window go, because they share one cascade: a leftover warning would shift
        // the next question too.
        CloseAll<frmAlert>();
        CloseAll<frmServiceAlert>();
    }

    // Input meant for another window (a click or an Enter a moment after the
    // question appeared under it) never answers the question.
    void inputIsIgnoredJustAfterTheWindowAppears() {
        // Stopped before the window opens, so that its opening time is exactly 50000 and the limit
        // can be tested to the millisecond.
        clockRuns = false;
        fakeNow = 50'000;
        Recorder rec;
        frmAlert* w = rec.Open();
        // Becomes null when the window is deleted, where the plain pointer w would dangle. Once
        // the window may be gone, only this one may be asked.
        QPointer<frmAlert> alive(w);
        // No time has passed yet. The mouse, Enter, Space on the button and Esc are each tried,
        // since each reaches the window by another way.
        QTest::mouseClick(w->Command1, Qt::LeftButton);
        QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClick(w->Command1, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_Escape);
        // The last millisecond in which input is ignored: the time is 50000 + InputGuardMs - 1.
        // The step of 1 further down makes it exactly InputGuardMs after opening, and the same
        // click on Ne then counts.
        fakeNow += frmAlert::InputGuardMs - 1;
        QTest::mouseClick(w->Command2, Qt::LeftButton);
        // The guard covers the check box as well. It starts ticked, so a click that got through
        // would show as an unticked box below.
        QTest::mouseClick(w->Check1, Qt::LeftButton);
        Flush();
        QVERIFY(!alive.isNull());
        QVERIFY(rec.calls.empty());
        QVERIFY(w->Check1->isChecked());
        fakeNow += 1;
        QTest::mouseClick(w->Command2, Qt::LeftButton);
        Flush();
        QVERIFY(alive.isNull());
        // Exactly one call shows that the ignored inputs were dropped and not kept for later.
        QCOMPARE(rec.calls.size(), std::size_t{1});
        QCOMPARE(rec.calls[0].answer, ov::ConsentAnswer::No);
    }

    void questionWindowLooksAsDesigned() {
        Recorder rec;
        frmAlert* w = rec.Open();
        QCOMPARE(w->windowTitle(), QStringLiteral("Orvanta Firewall"));
        // A twip is 1/1440 inch, so at 96 dpi this would be 375 by 172 pixels. The expected values
        // go through the same conversion with the same window, which keeps the check independent
        // of the screen's resolution.
        QCOMPARE(w->size(), QSize(TwipsToPixels(5625, w), TwipsToPixels(2580, w)));
        QVERIFY(w->windowFlags().testFlag(Qt::Tool));  // no task-bar button
        QVERIFY(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(w->windowFlags().testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!w->isModal());
        // The tests that watch a QPointer depend on this attribute: closing a window is what
        // deletes it.
        QVERIFY(w->testAttribute(Qt::WA_DeleteOnClose));
        QCOMPARE(w->lblDESC->text(), QString::fromStdString(Request().Text));
        QVERIFY(w->lblDESC->wordWrap());
        QCOMPARE(w->lblDESC->geometry(), TwipsRect(120, 120, 5415, 615, w));
        QCOMPARE(w->lblDESC->palette().color(QPalette::WindowText), QColor(Qt::yellow));
        QCOMPARE(w->palette().color(QPalette::Window), QColor(Qt::black));
        QCOMPARE(w->Command1->text(), QStringLiteral("Ano"));
        QVERIFY(w->Command1->isDefault());
        QCOMPARE(w->Command2->text(), QStringLiteral("Ne"));
        QVERIFY(!w->Command2->isDefault());
        QCOMPARE(w->Check1->text(), QStringLiteral("Uložit nastavení pro tuto aplikaci"));
        // Ticked from the start, so an answer is kept unless the user unticks the box.
        QVERIFY(w->Check1->isChecked());
        QCOMPARE(w->Check1->palette().color(QPalette::WindowText), QColor(Qt::yellow));
        QVERIFY(!w->Image1->pixmap().isNull());
        QCOMPARE(w->Command1->geometry(), TwipsRect(2520, 1320, 975, 375, w));
        QCOMPARE(w->Command2->geometry(), TwipsRect(4080, 1320, 975, 375, w));
        QCOMPARE(w->Check1->geometry(), TwipsRect(2520, 1920, 2775, 375, w));
        // The request travels whole, a path with commas included.
        QCOMPARE(w->Request().Path, Request().Path);
        QVERIFY(w->Request().Conn == Request().Conn);
        w->close();
        Flush();
    }

    void programTextIsNeverMarkup() {
        ov::ConsentRequest r = Request();
        r.Text = "<b>x</b> (<img src=/x>)";
        frmAlert* w = frmAlert::OpenWith({}, r, {});
        // With QLabel's default, AutoText, a text like this one would be taken for rich text, and
        // its tags would act as markup instead of being shown.
        QCOMPARE(w->lblDESC->textFormat(), Qt::PlainText);
        w->close();
        Flush();
    }

    // A program in a user's folder whose file name holds a line break and a
    // right-to-left override: the question shows both escaped, so that it
    // cannot read as a question about another program.
    void spoofingCharactersInTheQuestionAreShownEscaped() {
        ov::ConsentRequest r = Request();
        // The literal is split after \xAE because a hex escape takes in every hex digit that
        // follows: the f and d of "fdp.sh" would become part of it. The three bytes before the
        // split are U+202E in UTF-8.
        r.Path =
            "/home/u/x\nFirefox (/usr/bin/firefox)\xE2\x80\xAE"
            "fdp.sh";
        // The closing \xFF can't occur in UTF-8. It checks that a stray byte outside the path is
        // escaped as well.
        r.Text = "x (" + r.Path + ") se pokouší přpojit k 127.0.0.1. Používá port 80.\xFF";
        frmAlert* w = frmAlert::OpenWith({}, r, {});
        const QString shown = w->lblDESC->text();
        QCOMPARE(shown, QString::fromUtf8("x (/home/u/x\\nFirefox (/usr/bin/firefox)\\u202Efdp.sh) "
                                          "se pokouší přpojit k 127.0.0.1. Používá port 80.\\xFF"));
        QVERIFY(!shown.contains(QLatin1Char('\n')));
        QVERIFY(!shown.contains(QChar(0x202E)));
        // U+FFFD is what an ordinary UTF-8 decoder puts in place of a bad byte. It would hide
        // which byte was there, so \xFF must appear instead.
        QVERIFY(!shown.contains(QChar(0xFFFD)));
        QCOMPARE(w->Request().Path, r.Path);  // the answer still names the bytes
        w->close();
        Flush();
    }

    void everyClosingAnswersOnce_data() {
        QTest::addColumn<int>("how");  // 0 Ano, 1 Ne, 2 close box, 4 Enter
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<ov::ConsentAnswer>("answer");
        QTest::addColumn<int>("icon");  // 0: none
        // An icon is expected only where an answer is kept: 3 for a kept Ano, 2 for a kept Ne. An
        // answer for this one time leaves the program's icon alone.
        QTest::newRow("Ano, kept") << 0 << true << ov::ConsentAnswer::Yes << 3;
        QTest::newRow("Ano, not kept") << 0 << false << ov::ConsentAnswer::Yes << 0;
        QTest::newRow("Ne, kept") << 1 << true << ov::ConsentAnswer::No << 2;
        QTest::newRow("Ne, not kept") << 1 << false << ov::ConsentAnswer::No << 0;
        // The box is ticked here, yet no icon is expected: closing without an answer leaves
        // nothing to keep.
        QTest::newRow("close box") << 2 << true << ov::ConsentAnswer::Closed << 0;
        QTest::newRow("Enter is Ano") << 4 << true << ov::ConsentAnswer::Yes << 3;
    }
    void everyClosingAnswersOnce() {
        QFETCH(int, how);
        QFETCH(bool, ticked);
        QFETCH(ov::ConsentAnswer, answer);
        QFETCH(int, icon);
        Recorder rec;
        frmAlert* w = rec.Open();
        QPointer<frmAlert> alive(w);
        w->Check1->setChecked(ticked);
        switch (how) {
            case 0:
                QTest::mouseClick(w->Command1, Qt::LeftButton);
                break;
            case 1:
                QTest::mouseClick(w->Command2, Qt::LeftButton);
                break;
            case 2:
                w->close();
                break;
            case 4:
                // Sent to the window and not to a button, so it is the default button that must
                // pick it up.
                QTest::keyClick(w, Qt::Key_Return);
                break;
        }
        Flush();
        QVERIFY(alive.isNull());
        // A button both answers and closes the window. The closing must not add a second call with
        // Closed after the button's own answer.
        QCOMPARE(rec.calls.size(), std::size_t{1});
        QCOMPARE(rec.calls[0].answer, answer);
        // The tick is handed over as it stands, with Closed too. Whoever receives the answer has
        // to look at the answer first and not at save alone.
        QCOMPARE(rec.calls[0].save, ticked);
        QCOMPARE(rec.calls[0].request.Path, Request().Path);
        QVERIFY(rec.calls[0].request.Conn == Request().Conn);
        if (icon == 0) {
            QVERIFY(rec.icons.empty());
        } else {
            QCOMPARE(rec.icons.size(), std::size_t{1});
            QCOMPARE(rec.icons[0].first, Request().Path);
            QCOMPARE(rec.icons[0].second, icon);
        }
    }

    // Only the buttons and the close box answer: Esc, easily hit by a key
    // meant for another window, does nothing.
    void escAnswersNothing() {
        Recorder rec;
        frmAlert* w = rec.Open();
        QPointer<frmAlert> alive(w);
        // The clock is running, so the time guard is over and can't be what stops the key: Esc
        // itself is ignored.
        QTest::keyClick(w, Qt::Key_Escape);
        // Sent to a button as well, because a key goes first to the widget that has the focus and
        // only then up to the window.
        QTest::keyClick(w->Command2, Qt::Key_Escape);
        Flush();
        QVERIFY(!alive.isNull());
        QVERIFY(w->isVisible());
        QVERIFY(rec.calls.empty());
        // The ignored keys must not have used up the window's one answer: the close box still
        // gives it.
        w->close();
        Flush();
        QVERIFY(alive.isNull());
        QCOMPARE(rec.calls.size(), std::size_t{1});
        QCOMPARE(rec.calls[0].answer, ov::ConsentAnswer::Closed);
    }

    void answerReachesTheFirewall_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<QString>("rule");
        QTest::addColumn<int>("cuts");
        QTest::newRow("Ano") << 0 << "2" << 0;
        QTest::newRow("Ne") << 1 << "1" << 1;
        QTest::newRow("close box") << 2 << "<none>" << 0;
    }
    void answerReachesTheFirewall() {
        QFETCH(int, how);
        QFETCH(QString, rule);
        QFETCH(int, cuts);
        Program program;
        ov::FakePlatform& os = program.os;
        // The path, 4242 and 77 repeat those in Request(), so the question belongs to a process
        // the fake platform knows.
        os.processes[4242] = {"/opt/demo, s čárkou/ovdemo", 77, {4242}, false};
        // The two rows differ only in their local port. Cutting by program or by remote address
        // would destroy both, and the count of 1 for Ne would fail.
        os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
        os.AddRow("127.0.0.1", 40001, "127.0.0.1", 80);  // another connection, never cut

        std::vector<std::pair<std::string, int>> icons;
        // Open passes the answer on to the firewall behind program.link, where OpenWith hands it
        // to a callback. Only the icon change still comes back to the test.
        frmAlert* w = frmAlert::Open(program.link, Request(), [&](const std::string& p, int i) {
            icons.emplace_back(p, i);
        });
        if (how == 0) QTest::mouseClick(w->Command1, Qt::LeftButton);
        if (how == 1) QTest::mouseClick(w->Command2, Qt::LeftButton);
        if (how == 2) w->close();
        Flush();

        QCOMPARE(QString::fromStdString(program.Rule(Request().Path)), rule);
        QCOMPARE(static_cast<int>(os.destroyed.size()), cuts);
        if (cuts == 1) QCOMPARE(os.destroyed[0].localPort, uint16_t{40000});
        // Ano and Ne each report one icon because the box is ticked by default and the answer is
        // kept.
        QCOMPARE(icons.size(), std::size_t(how == 2 ? 0 : 1));
    }

    void warningWindowLooksAsDesignedAndOnlyCloses() {
        const QString text = QStringLiteral(
            "Port 31337 přijal spojení z 10.0.0.9. Tento port je Back Orifice. Hackeři mohou "
            "přes tento port ovládnout váš počítač. Pokud chcete tuto NEBEZPEČNOU aktivitu "
            "povolit, klikněte na OK. Pokud ne, stiskněte BLOKOVAT SPOJENÍ.");
        // Each pass ends with the window closed, so every way of closing gets a window of its own:
        // OK, the blocking button, then Enter.
        for (int button = 0; button < 3; ++button) {
            frmServiceAlert* w = frmServiceAlert::Open(text);
            QPointer<frmServiceAlert> alive(w);
            QCOMPARE(w->windowTitle(), QStringLiteral("Orvanta Firewall - POZOR!!!"));
            QCOMPARE(w->size(), QSize(TwipsToPixels(7380, w), TwipsToPixels(2715, w)));
            QVERIFY(w->windowFlags().testFlag(Qt::Tool));
            QVERIFY(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            QVERIFY(!w->isModal());
            QCOMPARE(w->lblDesc->text(), text);
            QVERIFY(w->lblDesc->wordWrap());
            QCOMPARE(w->lblDesc->geometry(), TwipsRect(1920, 240, 5295, 1695, w));
            QCOMPARE(w->lblDesc->palette().color(QPalette::WindowText), QColor(Qt::yellow));
            QCOMPARE(w->palette().color(QPalette::Window), QColor(Qt::black));
            QCOMPARE(w->Command1->text(), QStringLiteral("OK"));
            QCOMPARE(w->Command2->text(), QStringLiteral("BLOKOVAT SPOJENÍ"));
            // The reverse of the question window, where Enter means Ano: here Enter falls on the
            // blocking button.
            QVERIFY(w->Command2->isDefault());
            QVERIFY(!w->Command1->isDefault());
            QVERIFY(!w->Image1->pixmap().isNull());
            if (button == 0) QTest::mouseClick(w->Command1, Qt::LeftButton);
            if (button == 1) QTest::mouseClick(w->Command2, Qt::LeftButton);
            if (button == 2) QTest::keyClick(w, Qt::Key_Return);
            Flush();
            QVERIFY(alive.isNull());
        }
    }

    void severalWindowsAtOnce() {
        Recorder a, b;
        frmAlert* first = a.Open();
        frmAlert* second = b.Open();
        QVERIFY(first != second);
        // The newer window is answered first, so an answer sent to the wrong callback would turn
        // up in a.
        QTest::mouseClick(second->Command2, Qt::LeftButton);
        Flush();
        QCOMPARE(a.calls.size(), std::size_t{0});
        QCOMPARE(b.calls.size(), std::size_t{1});
        QVERIFY(first->isVisible());
        first->close();
        Flush();
        QCOMPARE(a.calls.size(), std::size_t{1});
    }

    void openWindowsNeverHideEachOther() {
        Recorder a, b;
        frmAlert* first = a.Open();
        // The place a window gets when no other is open, kept for the comparison at the end.
        const QPoint usual = first->pos();
        frmAlert* second = b.Open();
        frmServiceAlert* warning = frmServiceAlert::Open(QStringLiteral("Port 31337"));
        // Leaves out areas such as task bars. The check uses frameGeometry, so the title bar has
        // to fit as well.
        const QRect free = first->screen()->availableGeometry();
        const QList<QWidget*> all{first, second, warning};
        for (QWidget* w : all)
            QVERIFY2(free.contains(w->frameGeometry()), qPrintable(w->objectName()));
        // Each one a title bar lower and to the right of the one before.
        const QPoint step = second->pos() - first->pos();
        // The step is measured and not fixed in the test, but it must be the same for both kinds
        // of window, though their sizes differ. With the first at x, the second is at x + s and
        // the warning at x + 2s.
        QVERIFY(step.x() > 0);
        QCOMPARE(step.y(), step.x());
        QCOMPARE(warning->pos() - second->pos(), step);

        // Closing the newest lets the next one take its place again.
        warning->close();
        Flush();
        frmAlert* third = Quiet();
        // This is x + 2s again, the place the warning has just left.
        QCOMPARE(third->pos(), second->pos() + step);

        // Alone again, a window opens in the usual place.
        first->close();
        second->close();
        third->close();
        Flush();
        frmAlert* alone = Quiet();
        QCOMPARE(alone->pos(), usual);
        alone->close();
        Flush();
    }

    void cascadeStartsAgainAtTheEdge_data() {
        QTest::addColumn<bool>("nearRight");
        QTest::addColumn<bool>("nearBottom");
        QTest::newRow("right edge") << true << false;
        QTest::newRow("bottom edge") << false << true;
        QTest::newRow("bottom right corner") << true << true;
    }
    void cascadeStartsAgainAtTheEdge() {
        QFETCH(bool, nearRight);
        QFETCH(bool, nearBottom);
        frmAlert* first = Quiet();
        const QRect free = first->screen()->availableGeometry();
        // QRect::right() is left + width - 1, hence the + 1. Two pixels of room remain: on a
        // screen 800 wide starting at 0, a window 375 wide goes to 800 - 375 - 2 = 423, and a step
        // of more than 2 would push the next one over the edge.
        const QPoint from(nearRight ? free.right() + 1 - first->width() - 2 : free.left() + 10,
                          nearBottom ? free.bottom() + 1 - first->height() - 2 : free.top() + 10);
        first->move(from);
        // The rest is worked out from this position, so the move must have been taken exactly.
        QCOMPARE(first->pos(), from);
        frmAlert* second = Quiet();
        QVERIFY(free.contains(second->frameGeometry()));
        const int step = second->pos().x() - from.x();
        // Each direction starts again on its own: at the right edge only x returns to the left
        // side, while y goes on downwards. In the corner both return.
        if (nearRight) {
            QCOMPARE(second->pos().x(), free.left());
        } else {
            QVERIFY(step > 0);
        }
        if (nearBottom) {
            QCOMPARE(second->pos().y(), free.top());
        } else {
            QVERIFY(second->pos().y() > from.y());
        }
        if (!nearRight && !nearBottom) QCOMPARE(second->pos().y() - from.y(), step);
    }

    void manyWindowsStayOnTheScreenEachInItsOwnPlace() {
        QList<QWidget*> open;
        for (int i = 0; i < 20; ++i) open << Quiet();
        open << frmServiceAlert::Open(QStringLiteral("Port 12345"));
        // A set keeps equal positions only once, so its size matches the number of windows only if
        // no two share a top left corner.
        std::set<std::pair<int, int>> places;
        for (QWidget* w : open) {
            QVERIFY(w->screen()->availableGeometry().contains(w->frameGeometry()));
            places.insert({w->pos().x(), w->pos().y()});
        }
        // 21 windows: twenty questions and one warning. They are left open here, and cleanup()
        // closes them.
        QCOMPARE(places.size(), std::size_t(open.size()));
    }

    void screenshots() {
        frmAlert* w = frmAlert::OpenWith({}, Request(), {});
        SaveShot(w, QStringLiteral("alert"));
        w->close();
        frmServiceAlert* s = frmServiceAlert::Open(QStringLiteral(
            "Port 31337 přijal spojení z 10.0.0.9. Tento port je Back Orifice. Hackeři mohou "
            "přes tento port ovládnout váš počítač. Pokud chcete tuto NEBEZPEČNOU aktivitu "
            "povolit, klikněte na OK. Pokud ne, stiskněte BLOKOVAT SPOJENÍ."));
        SaveShot(s, QStringLiteral("service-alert"));
        s->close();
        Flush();
    }
};

// Supplies main() with the QApplication that widgets need. The .moc file is included below because
// the class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(TestAlerts)
#include "test_alerts.moc"
