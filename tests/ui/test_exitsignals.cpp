// Leaving on SIGTERM, SIGINT and SIGHUP through the event loop: each signal
// reaches the callback once, from the loop and not from the handler; one
// inherited as ignored stays ignored; the previous handlers come back.
#include <QtTest>
#include <csignal>
#include <vector>

#include "ui/ExitSignals.h"

namespace {

volatile sig_atomic_t gOldHandlerRan = 0;
extern "C" void OldHandler(int) { gOldHandlerRan = 1; }

}  // namespace

class TestExitSignals : public QObject {
    Q_OBJECT
  private slots:
    void eachSignalCallsBackFromTheLoop_data() {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void eachSignalCallsBackFromTheLoop() {
        QFETCH(int, sig);
        std::vector<int> got;
        ExitSignals exits([&got](int s) { got.push_back(s); });
        QVERIFY(exits.Handles(sig));
        QCOMPARE(std::raise(sig), 0);
        // The handler only wrote to the pipe: nothing ran yet.
        QVERIFY(got.empty());
        QTRY_COMPARE(got.size(), size_t(1));
        QCOMPARE(got[0], sig);
    }

    void severalSignalsEachCallBack() {
        std::vector<int> got;
        ExitSignals exits([&got](int s) { got.push_back(s); });
        std::raise(SIGTERM);
        std::raise(SIGHUP);
        QTRY_COMPARE(got.size(), size_t(2));
        QCOMPARE(got, (std::vector<int>{SIGTERM, SIGHUP}));
    }

    void signalIgnoredAtStartStaysIgnored() {
        std::signal(SIGHUP, SIG_IGN);
        std::vector<int> got;
        {
            ExitSignals exits([&got](int s) { got.push_back(s); });
            QVERIFY(!exits.Handles(SIGHUP));
            QVERIFY(exits.Handles(SIGTERM));
            std::raise(SIGHUP);
            QTest::qWait(100);
            QVERIFY(got.empty());
        }
        struct sigaction now {};
        sigaction(SIGHUP, nullptr, &now);
        QVERIFY(now.sa_handler == SIG_IGN);
        std::signal(SIGHUP, SIG_DFL);
    }

    void previousHandlerComesBack() {
        std::signal(SIGTERM, OldHandler);
        {
            std::vector<int> got;
            ExitSignals exits([&got](int s) { got.push_back(s); });
            std::raise(SIGTERM);
            QTRY_COMPARE(got.size(), size_t(1));
            QCOMPARE(int(gOldHandlerRan), 0);
        }
        std::raise(SIGTERM);
        QCOMPARE(int(gOldHandlerRan), 1);
        std::signal(SIGTERM, SIG_DFL);
    }
};

QTEST_MAIN(TestExitSignals)
#include "test_exitsignals.moc"
