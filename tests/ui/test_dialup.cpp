// The dial-up frame: what a poll writes into the label and when it speaks up.
#include <QCheckBox>
#include <QLabel>
#include <QtTest>

#include "platform/fake/FakePlatform.h"
#include "ui/DialupMonitor.h"

// Polls a DialupMonitor by hand against a fake platform, then reads back the label, its tooltip
// and the notices. Each case builds its own Frame, sets os.pppLinks to the links that are up,
// calls Poll() and checks the result, so no case sees another's state. The tick box decides
// whether a change is also announced; label and tooltip follow the link either way.
class TestDialup : public QObject {
    Q_OBJECT

    struct Frame {
        // These three are declared before the monitor that is built on them: members are
        // constructed in this order and destroyed in reverse, so they outlive it.
        ov::FakePlatform os;
        QLabel label{QStringLiteral("<nedostupné>")};
        QCheckBox check{QStringLiteral("Upozorňovat při změně")};
        DialupMonitor monitor{os, &label, &check, nullptr};
        QStringList shown;
        explicit Frame(bool ticked) {
            check.setChecked(ticked);
            // Collects the notices in a list instead of showing them, so that a case can count
            // them.
            monitor.showMessage = [this](const QString& t) { shown << t; };
        }
    };

  private slots:
    void noLinkEverKeepsPlaceholder() {
        Frame f(true);
        for (int i = 0; i < 3; ++i) f.monitor.Poll();
        QCOMPARE(f.label.text(), QStringLiteral("<nedostupné>"));
        QVERIFY(f.label.toolTip().isEmpty());
        QVERIFY(f.shown.isEmpty());
    }

    void changeAnnouncedOnceThenKept() {
        Frame f(true);
        f.os.pppLinks = {"ppp0"};
        f.monitor.Poll();
        QCOMPARE(f.label.text(), QStringLiteral("ppp0"));
        QCOMPARE(f.label.toolTip(), QStringLiteral("Aktivní připojení: ppp0"));
        QCOMPARE(f.shown, QStringList{QStringLiteral("Aktivní připojení: ppp0")});

        // Later polls write the same name: nothing more.
        f.monitor.Poll();
        f.monitor.Poll();
        QCOMPARE(f.shown.size(), 1);

        // The link goes down: the name stays; up again: still nothing new.
        f.os.pppLinks.clear();
        // A poll that finds no link leaves the label alone; it does not bring the placeholder
        // back.
        f.monitor.Poll();
        QCOMPARE(f.label.text(), QStringLiteral("ppp0"));
        f.os.pppLinks = {"ppp0"};
        f.monitor.Poll();
        QCOMPARE(f.shown.size(), 1);

        // Another link: a second notice.
        f.os.pppLinks = {"ppp1"};
        f.monitor.Poll();
        QCOMPARE(f.shown.last(), QStringLiteral("Aktivní připojení: ppp1"));
        QCOMPARE(f.label.toolTip(), QStringLiteral("Aktivní připojení: ppp1"));
        QCOMPARE(f.shown.size(), 2);
    }

    void untickedBoxChangesLabelSilently() {
        Frame f(false);
        f.os.pppLinks = {"ppp0"};
        f.monitor.Poll();
        QCOMPARE(f.label.text(), QStringLiteral("ppp0"));
        QCOMPARE(f.label.toolTip(), QStringLiteral("Aktivní připojení: ppp0"));
        QVERIFY(f.shown.isEmpty());
        // Ticking it later does not announce the name already shown.
        f.check.setChecked(true);
        // A notice belongs to a change of name, and this poll brings none.
        f.monitor.Poll();
        QVERIFY(f.shown.isEmpty());
    }

    void emptyNameSetsTooltipWithoutNotice() {
        Frame f(true);
        // One link with an empty name, unlike no link at all: the placeholder is replaced and the
        // tooltip gets its prefix, yet even a ticked box gives no notice.
        f.os.pppLinks = {""};
        f.monitor.Poll();
        QCOMPARE(f.label.text(), QString());
        QCOMPARE(f.label.toolTip(), QStringLiteral("Aktivní připojení: "));
        QVERIFY(f.shown.isEmpty());
    }

    void numericNameIsShownLikeAnyOther() {
        Frame f(true);
        f.os.pppLinks = {"1"};
        f.monitor.Poll();
        QCOMPARE(f.label.text(), QStringLiteral("1"));
        QCOMPARE(f.shown, QStringList{QStringLiteral("Aktivní připojení: 1")});
    }

    void twoLinksShowTheLastWithoutRepeatedNotices() {
        Frame f(true);
        f.os.pppLinks = {"ppp0", "ppp1"};
        f.monitor.Poll();
        QCOMPARE(f.label.text(), QStringLiteral("ppp1"));
        // How many notices the first poll gives for two links is left open; five more polls with
        // the same links must add none.
        const int afterFirst = f.shown.size();
        QCOMPARE(f.shown.last(), QStringLiteral("Aktivní připojení: ppp1"));
        for (int i = 0; i < 5; ++i) f.monitor.Poll();
        QCOMPARE(f.shown.size(), afterFirst);
    }
};

QTEST_MAIN(TestDialup)
#include "test_dialup.moc"
