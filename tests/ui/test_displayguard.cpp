// The display guard on a Wayland session (offscreen: no X connection): the
// processes listening on the display's socket are protected at start, and a
// compositor that ended is looked up again, on the guard's own timer too.
#include <QtTest>
#include <algorithm>
#include <vector>

#include "platform/fake/FakePlatform.h"
#include "ui/DisplayGuard.h"

class TestDisplayGuard : public QObject {
    Q_OBJECT
  private:
    ov::FakePlatform os_;
    std::vector<int> protected_;
    DisplayGuard::Protect Record() {
        return [this](int pid) { protected_.push_back(pid); };
    }
    bool Protected(int pid) const {
        return std::find(protected_.begin(), protected_.end(), pid) != protected_.end();
    }

  private slots:
    void init() {
        os_ = ov::FakePlatform();
        protected_.clear();
        qputenv("XDG_RUNTIME_DIR", "/run/test");
        qputenv("WAYLAND_DISPLAY", "wayland-test");
        os_.processes[700].startTime = 11;
        os_.processes[701].startTime = 12;
        os_.unixListeners["/run/test/wayland-test"] = {700, 701};
    }

    void everyListenerOfTheDisplaySocketAtStart_data() {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<bool>("found");
        QTest::newRow("name in the runtime folder") << QByteArray("wayland-test") << true;
        QTest::newRow("absolute path") << QByteArray("/run/test/wayland-test") << true;
        QTest::newRow("another display") << QByteArray("wayland-1") << false;
        QTest::newRow("no display") << QByteArray() << false;
    }
    void everyListenerOfTheDisplaySocketAtStart() {
        QFETCH(QByteArray, display);
        QFETCH(bool, found);
        if (display.isEmpty())
            qunsetenv("WAYLAND_DISPLAY");
        else
            qputenv("WAYLAND_DISPLAY", display);
        // A listener that ended before its start time was read is skipped.
        os_.unixListeners["/run/test/wayland-test"].push_back(702);
        DisplayGuard guard(os_, Record());
        QCOMPARE(protected_, found ? (std::vector<int>{700, 701}) : std::vector<int>{});
    }

    void anEndedCompositorIsLookedUpAgain() {
        DisplayGuard guard(os_, Record());
        QVERIFY(Protected(700) && Protected(701));
        // While the compositor runs, its processes are not searched for again.
        os_.processes[800].startTime = 20;
        os_.unixListeners["/run/test/wayland-test"] = {800};
        guard.Check();
        QVERIFY(!Protected(800));
        // Its pid now names another process: searched for again.
        os_.processes[701].startTime = 99;
        guard.Check();
        QVERIFY(Protected(800));
        // Replaced once more; found by the guard's own timer.
        os_.processes.erase(800);
        os_.processes[900].startTime = 30;
        os_.unixListeners["/run/test/wayland-test"] = {900};
        QTRY_VERIFY_WITH_TIMEOUT(Protected(900), DisplayGuard::kRecheckMs * 3);
    }
};

QTEST_MAIN(TestDisplayGuard)
#include "test_displayguard.moc"
