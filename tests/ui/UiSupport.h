// Helpers shared by the window tests: a started firewall over the in-memory
// machine in a temporary folder (support/FirewallRig.h), small files,
// screenshots, and closing windows that a failed check left open.
#pragma once

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <array>
#include <ctime>
#include <string>

#include "support/FirewallRig.h"

// Day, month and year of the newest changelog entry: the release date.
inline std::array<int, 3> ChangelogDate() {
    QFile f(QStringLiteral(OV_SOURCE_DIR "/packaging/debian/changelog.in"));
    if (!f.open(QIODevice::ReadOnly)) return {0, 0, 0};
    const QStringList months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (!line.startsWith(" -- ")) continue;
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral(", (\\d+) (\\w{3}) (\\d{4}) "))
                .match(QString::fromUtf8(line));
        if (m.hasMatch())
            return {m.captured(1).toInt(), int(months.indexOf(m.captured(2))) + 1,
                    m.captured(3).toInt()};
    }
    return {0, 0, 0};
}

// A started firewall in a temporary program folder on the in-memory machine.
struct Program : ov::test::FirewallRig {
    Program() { link.Start(); }
};

inline void WriteFile(const QString& path, const QByteArray& content, bool executable = false) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// The whole file as UTF-8 text; empty when it cannot be read.
inline QString ReadFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// With OV_SCREENSHOT_DIR set, the window's picture is saved there as NAME.png.
inline void SaveShot(QWidget* w, const QString& name) {
    const QPixmap shot = w->grab();
    QCOMPARE(shot.size(), w->size());
    const QString dir = qEnvironmentVariable("OV_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        QVERIFY(shot.save(dir + QStringLiteral("/") + name + QStringLiteral(".png")));
}

// Deletes every open top-level window of type T, so that a failed check
// leaves none behind for the next case.
template <class T>
void CloseAll() {
    QList<QPointer<T>> open;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<T*>(w)) open << f;
    for (const auto& f : open) delete f.data();
}
