// The windows over their real link to a service that is not there, then
// comes (a server of the test's own speaking the protocol): the status line
// and the tray picture say the service is away from the start, and say when
// it is back; a refusal reaches the window where the user acted. And one
// windows program per session.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/fake/FakePlatform.h"
#include "protocol/Messages.h"
#include "store/Clock.h"
#include "ui/App.h"
#include "ui/Artwork.h"
#include "ui/MainWindowRig.h"
#include "ui/ServiceLink.h"
#include "ui/SingleInstance.h"
#include "ui/SysTray.h"
#include "ui/frmApplications.h"
#include "ui/frmLog.h"
#include "ui/frmMain.h"

namespace {

QImage Face(const QIcon& icon) { return icon.pixmap(QSize(32, 32), 1.0).toImage(); }

// The service's end of the control socket, as far as these tests need it.
struct FakeService {
    QLocalServer server;
    QPointer<QLocalSocket> peer;
    ov::proto::FrameReader reader{ov::proto::kMaxRequest};
    std::vector<ov::proto::Request> got;

    bool Listen(const QString& path) {
        if (!server.listen(path)) return false;
        QObject::connect(&server, &QLocalServer::newConnection, [this] {
            peer = server.nextPendingConnection();
            QObject::connect(peer, &QLocalSocket::readyRead, [this] {
                const QByteArray data = peer->readAll();
                reader.Feed(data.constData(), static_cast<std::size_t>(data.size()));
                while (auto body = reader.Next()) {
                    auto r = ov::proto::DecodeRequest(
                        reinterpret_cast<const uint8_t*>(body->data()), body->size());
                    if (r) got.push_back(*r);
                }
            });
        });
        return true;
    }
    void Send(const ov::proto::Event& e) {
        const std::string frame = ov::proto::EncodeEvent(e);
        peer->write(frame.data(), static_cast<qint64>(frame.size()));
        peer->flush();
    }
    bool Got(std::size_t index) const { return got.size() > index; }
};

}  // namespace

class TestServiceState : public QObject {
    Q_OBJECT
    IsolatedConfig config;

  private slots:
    void awayFromTheStartThenBack() {
        QTemporaryDir dir;
        const QString socket = dir.path() + QStringLiteral("/control");
        ov::FakePlatform os;
        ov::SystemClock clock;
        ServiceLink link(socket.toStdString(), dir.path().toStdString(), clock);
        // Outlives the window, whose tray icon says goodbye as it goes.
        std::vector<TrayNotify> tray;
        App app(link, os);
        frmMain& w = app.Main();
        w.SysTray->Shell = [&tray](const TrayNotify& n) { tray.push_back(n); };
        w.PopupMenu = [](QMenu*) {};
        app.Start();

        // No service from the start: said at once, with the command.
        QTRY_VERIFY(w.ServiceAway());
        QVERIFY(w.StatusNotice->isVisibleTo(&w));
        QVERIFY(
            w.StatusNotice->text().contains(QStringLiteral("systemctl start orvanta-firewall")));
        QCOMPARE(w.StatusPanel2->text(), ServiceStatus::NoServiceStatus());
        const QImage start = Face(ArtIcon(QStringLiteral("start")));
        QVERIFY(Face(w.SysTray->TrayIcon()) != start);
        // The idle picture keeps the mark.
        w.SetTrayImage(10);
        QVERIFY(Face(w.SysTray->TrayIcon()) != Face(w.ilTray[9]));

        // The service comes: the mark goes, and the windows say it is back.
        FakeService service;
        QVERIFY(service.Listen(socket));
        QTRY_VERIFY_WITH_TIMEOUT(service.peer != nullptr, 10000);
        service.Send(ov::proto::Status{ov::SecurityLevel::Normal, false, ""});
        QTRY_VERIFY(!w.ServiceAway());
        QCOMPARE(Face(w.SysTray->TrayIcon()), Face(w.ilTray[9]));
        QCOMPARE(w.StatusBar1->currentMessage(), ServiceStatus::ServiceBackText());
        QCOMPARE(w.StatusPanel2->text(), QStringLiteral("Normální režim"));
        QVERIFY(!w.StatusNotice->isVisibleTo(&w));

        // Not an administrator: "Vymazat" is refused in the log window itself,
        // naming the group, and the window keeps its rows.
        frmLogSecurity* log = frmLogSecurity::ShowOrRaise(link, &w);
        QVERIFY(log != nullptr);
        const std::size_t sent = service.got.size();
        log->Command1->click();
        QVERIFY(log->LastRefusal().contains(QStringLiteral("skupiny orvanta")));
        QVERIFY(log->findChild<QMessageBox*>(QStringLiteral("refusal")) != nullptr);
        QTest::qWait(200);
        QCOMPARE(service.got.size(), sent);  // nothing was asked of the service

        // An administrator whose request the service refuses all the same:
        // the refusal comes back to the window that asked, not the main one.
        service.Send(ov::proto::Status{ov::SecurityLevel::Normal, true, ""});
        QTRY_VERIFY(link.Administrator());
        log->Command1->click();
        QTRY_VERIFY(service.Got(sent));
        QVERIFY(std::holds_alternative<ov::proto::ClearLog>(service.got.back()));
        service.Send(ov::proto::Refused{"Odmítnuto správcem.", "clear"});
        QTRY_COMPARE(log->LastRefusal(), QStringLiteral("Odmítnuto správcem."));
        QVERIFY(w.StatusBar1->currentMessage() != QStringLiteral("Odmítnuto správcem."));
        // A refusal of a request no window named goes to the main window.
        service.Send(ov::proto::Refused{"Neznámé pravidlo.", "rule"});
        QTRY_COMPARE(w.StatusBar1->currentMessage(), QStringLiteral("Neznámé pravidlo."));
        delete log;

        // "Aplikace" of a user who may not see the rules: the refusal is said there.
        service.Send(ov::proto::Status{ov::SecurityLevel::Normal, false, ""});
        QTRY_VERIFY(!link.Administrator());
        const std::size_t asked = service.got.size();
        frmApplications* apps = frmApplications::ShowOrRaise(link, &w);
        QTRY_VERIFY(service.Got(asked));
        QVERIFY(std::holds_alternative<ov::proto::GetRules>(service.got.back()));
        service.Send(ov::proto::Rules{});
        service.Send(
            ov::proto::Refused{"Tuto změnu smí provést jen správce firewallu: váš účet "
                               "není členem skupiny orvanta.",
                               "rules?"});
        QTRY_VERIFY(apps->LastRefusal().contains(QStringLiteral("skupiny orvanta")));
        QVERIFY(apps->findChild<QMessageBox*>(QStringLiteral("refusal")) != nullptr);
        // Closing it asks for no cycle it may not ask for.
        const std::size_t before = service.got.size();
        apps->close();
        QTest::qWait(200);
        QCOMPARE(service.got.size(), before);

        // The group the service was set up with is the one the windows name;
        // a name that is not a plain group name (markup, say) is not taken.
        service.Send(ov::proto::Status{ov::SecurityLevel::Normal, false, "", false, "sitefw"});
        QTRY_COMPARE(link.AdminGroup(), std::string("sitefw"));
        log = frmLogSecurity::ShowOrRaise(link, &w);
        log->Command1->click();
        QVERIFY(log->LastRefusal().contains(QStringLiteral("skupiny sitefw")));
        auto* box = log->findChild<QMessageBox*>(QStringLiteral("refusal"));
        QVERIFY(box != nullptr);
        QVERIFY(box->informativeText().contains(QStringLiteral("adduser UŽIVATEL sitefw")));
        QVERIFY(!box->informativeText().contains(QStringLiteral("orvanta")));
        service.Send(
            ov::proto::Status{ov::SecurityLevel::Normal, true, "", false, "<img src=x>sitefw"});
        QTRY_VERIFY(link.Administrator());
        QCOMPARE(link.AdminGroup(), std::string("sitefw"));
        // A service that names none leaves the last name.
        service.Send(ov::proto::Status{ov::SecurityLevel::Normal, false, ""});
        QTRY_VERIFY(!link.Administrator());
        QCOMPARE(link.AdminGroup(), std::string("sitefw"));
        delete log;
        link.Quit();
    }

    void oneProgramPerSession() {
        QTemporaryDir dir;  // made for its owner alone
        {
            SingleInstance first(dir.path());
            QCOMPARE(first.Start(), SingleInstance::Claim::First);
            int shown = 0;
            connect(&first, &SingleInstance::showRequested, this, [&shown] { ++shown; });
            SingleInstance second(dir.path());
            QCOMPARE(second.Start(), SingleInstance::Claim::HandedOver);
            QTRY_COMPARE(shown, 1);
        }

        // What a program killed before its end leaves: a lock of a process
        // that is gone and its socket. The next start takes both over.
        {
            QFile lock(dir.path() + QStringLiteral("/orvanta-fw.lock"));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.write("2147480000\nOV_FW\n" + QSysInfo::machineHostName().toUtf8() + "\n");
            lock.close();
            const QByteArray path = QFile::encodeName(dir.path() + "/orvanta-fw.socket");
            QFile::remove(QString::fromLocal8Bit(path));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.constData());
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);  // the socket file stays, with nobody behind it
            SingleInstance again(dir.path());
            QCOMPARE(again.Start(), SingleInstance::Claim::First);
            SingleInstance later(dir.path());
            QCOMPARE(later.Start(), SingleInstance::Claim::HandedOver);
        }

        // A folder others may enter is not used.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);
        QVERIFY(!SingleInstance::IsPrivateFolder(dir.path()));
        SingleInstance open(dir.path());
        QCOMPARE(open.Start(), SingleInstance::Claim::Alone);
    }
};

QTEST_MAIN(TestServiceState)
#include "test_servicestate.moc"
