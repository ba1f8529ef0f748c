// The guard against connections on ports used by remote-control intruders.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/Connection.h"
#include "enforce/Blocker.h"
#include "enforce/Guard.h"
#include "platform/fake/FakePlatform.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "support/FakeView.h"

namespace ov {
namespace {

using test::WriteFile;

ConnectionEntry Incoming(const std::string& localPort, const std::string& remote,
                         const std::string& local = "10.0.0.5",
                         const std::string& rport = "40000") {
    ConnectionEntry e;
    e.ProcessId = 42;
    e.LocalAddress = local;
    e.LocalPort = localPort;
    e.RemoteAddress = remote;
    e.RemotePort = rport;
    return e;  // no ExePath: the guard runs before paths are resolved
}

class GuardTest : public test::LoggingTest {
  protected:
    void SetUp() override {
        WriteFile(folder.path() + "/Guard.dat",
                  "[HACKERS]\r\n"
                  "80=používán testovacím trojanem\r\n"
                  "12345=používán trojským koněm NetBus\r\n"
                  "12346=\r\n"
                  "6969=-\r\n"
                  "svc=pojmenovaná služba\r\n"
                  "[NETWORKING]\r\n"
                  "127.0.0.1=TRUSTED\r\n"
                  "10.9.9.9=trusted\r\n"
                  "10.8.8.8=ANO\r\n");
        ini.setPath(folder.path() + "/Guard.dat");
        guard.SetAlertSink([this](const std::string& text, int32_t) {
            alerts.push_back(text);
            cutsWhenAlerted.push_back(os.destroyed.size());
        });
    }
    // Adds the kernel's row for an incoming connection and checks it.
    void Check(const std::string& port, const std::string& remote,
               const std::string& rport = "40000") {
        os.AddRow("10.0.0.5", static_cast<uint16_t>(std::stoi(port)), remote,
                  static_cast<uint16_t>(std::stoi(rport)));
        guard.CheckListeningPort(port, Incoming(port, remote, "10.0.0.5", rport));
    }

    cINI ini;
    Blocker blocker{os, logs};
    ListeningPortGuard guard{ini, logs, blocker};
    std::vector<std::string> alerts;
    std::vector<std::size_t> cutsWhenAlerted;
};

TEST_F(GuardTest, DangerousPortFromUntrustedHostIsLoggedCutAndShown) {
    Check("12345", "192.168.1.7");

    EXPECT_EQ(Security(), std::vector<std::string>{
                              "Moderate - Nebezpečí na portu 12345, který dovolil spojení z "
                              "192.168.1.7. Tento port je používán trojským koněm NetBus"});
    EXPECT_EQ(Traffic(), std::vector<std::string>{
                             "Blocked -  Přenos byl zablokován. Vzdálený počítač byl 192.168.1.7 "
                             "na portu 40000."});
    ASSERT_EQ(os.destroyed.size(), 1u);
    EXPECT_EQ(os.destroyed[0].localPort, 12345);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(
        alerts[0],
        "Port 12345 přijal spojení z 192.168.1.7. Tento port je používán trojským koněm "
        "NetBus. Hackeři mohou přes tento port ovládnout váš počítač. Pokud chcete tuto "
        "NEBEZPEČNOU aktivitu povolit, klikněte na OK. Pokud ne, stiskněte BLOKOVAT SPOJENÍ.");
    EXPECT_EQ(cutsWhenAlerted, std::vector<std::size_t>{1});  // cut before the window
}

TEST_F(GuardTest, EachPortAndHostPairIsExaminedOnceWhileOpen) {
    Check("12345", "192.168.1.7");
    Check("12345", "192.168.1.7", "40001");  // same pair, new connection: nothing at all
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Security().size(), 1u);
    EXPECT_EQ(os.destroyed.size(), 1u);

    Check("12345", "192.168.1.8");  // same port, another host: a second warning
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(guard.CheckedPairCount(), 2u);
}

// A dangerous pair is remembered while open and for a bounded number of
// closes after: an intruder retrying at once is not warned about again, and
// the memory stays bounded by what is open.
TEST_F(GuardTest, ClosedDangerousPairsAreKeptForABoundedNumberOfCloses) {
    const auto closeOnce = [&](const std::string& port, const std::string& host) {
        const std::optional<Connection> c = ConnectionOf(Incoming(port, host));
        ASSERT_TRUE(c);
        guard.ForgetConnection(*c);
        guard.ForgetConnection(*c);  // told twice: one close
    };
    Check("12345", "192.168.1.7");                              // A
    Check("12346", "192.168.1.8");                              // B
    guard.CheckListeningPort("80", Incoming("80", "FE80::9"));  // C
    Check("443", "192.168.1.10");                               // harmless
    EXPECT_EQ(alerts.size(), 3u);
    EXPECT_EQ(guard.CheckedPairCount(), 4u);
    // A listing with A only: B and C are closed and kept; the harmless pair
    // is forgotten at once (asking Guard.dat again costs one lookup).
    guard.ForgetClosed({Incoming("12345", "192.168.1.7"), Incoming("80", "10.0.0.1")});
    EXPECT_EQ(guard.CheckedPairCount(), 3u);
    Check("12346", "192.168.1.8", "40001");  // B closed a moment ago: not again
    Check("12345", "192.168.1.7", "40001");
    EXPECT_EQ(alerts.size(), 3u);
    // C is listed open again, in other letters, without a new connection.
    guard.ForgetClosed({Incoming("12345", "192.168.1.7"), Incoming("12346", "192.168.1.8"),
                        Incoming("80", "fe80::9")});

    // Closes of harmless pairs push nothing out.
    for (int i = 0; i < 2000; ++i) {
        const std::string host = "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        Check("443", host);
        closeOnce("443", host);
    }
    EXPECT_EQ(guard.CheckedPairCount(), 3u);
    // B closes first, then dangerous pairs of other hosts, as many as are
    // kept less one: B is still remembered.
    closeOnce("12346", "192.168.1.8");
    const std::size_t others = ListeningPortGuard::kClosedPairsKept - 1;
    for (std::size_t i = 0; i < others; ++i) {
        const std::string host = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        Check("12345", host);
        closeOnce("12345", host);
    }
    EXPECT_EQ(alerts.size(), 3u + others);
    EXPECT_EQ(guard.CheckedPairCount(), 3u + others);
    // One more close pushes B out, the oldest: it is examined again. A and
    // C, open all along, stay.
    Check("12345", "10.9.0.1");
    closeOnce("12345", "10.9.0.1");
    EXPECT_EQ(guard.CheckedPairCount(), 3u + others);
    Check("12345", "192.168.1.7", "40002");
    guard.CheckListeningPort("80", Incoming("80", "fe80::9", "10.0.0.5", "40002"));
    EXPECT_EQ(alerts.size(), 4u + others);
    Check("12346", "192.168.1.8", "40002");
    EXPECT_EQ(alerts.size(), 5u + others);
}

TEST_F(GuardTest, PairsAreComparedWholeNotAsJoinedText) {
    // Joined without a separator, port "8" with host "010.0.0.1" reads exactly
    // like port "80" with host "10.0.0.1". They are different pairs.
    Check("8", "010.0.0.1");
    EXPECT_TRUE(alerts.empty());
    Check("80", "10.0.0.1");
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(os.destroyed.size(), 1u);
}

TEST_F(GuardTest, PairsIgnoreLetterCase) {
    guard.CheckListeningPort("12345", Incoming("12345", "FE80::1"));
    guard.CheckListeningPort("12345", Incoming("12345", "fe80::1"));
    guard.CheckListeningPort("SVC", Incoming("SVC", "10.1.1.1"));  // keys ignore case too
    guard.CheckListeningPort("svc", Incoming("svc", "10.1.1.1"));
    EXPECT_EQ(alerts.size(), 2u);
}

// The monitor hands the guard connections: the port and host are their ends
// as the log lines write them, and the cut is of the socket itself.
TEST_F(GuardTest, ConnectionsAreExaminedByTheirEnds) {
    std::vector<int32_t> pids;
    guard.SetAlertSink([&](const std::string& text, int32_t pid) {
        alerts.push_back(text);
        pids.push_back(pid);
    });
    os.AddRow("10.0.0.5", 12345, "192.168.1.7", 40000);
    const std::optional<Connection> c = ConnectionOf(Incoming("12345", "192.168.1.7"));
    ASSERT_TRUE(c);
    guard.CheckListeningPort(*c);
    EXPECT_EQ(Security(), std::vector<std::string>{
                              "Moderate - Nebezpečí na portu 12345, který dovolil spojení z "
                              "192.168.1.7. Tento port je používán trojským koněm NetBus"});
    EXPECT_EQ(pids, std::vector<int32_t>{42});
    EXPECT_EQ(os.destroyed.size(), 1u);

    // The same pair, whichever form names it, is examined once while open.
    guard.CheckListeningPort(*c);
    Check("12345", "192.168.1.7", "40001");
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(guard.CheckedPairCount(), 1u);

    // A trusted host is never warned about, whatever the port.
    const std::optional<Connection> trusted = ConnectionOf(Incoming("12345", "127.0.0.1"));
    ASSERT_TRUE(trusted);
    guard.CheckListeningPort(*trusted);
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(guard.CheckedPairCount(), 1u);
}

TEST_F(GuardTest, TrustedHostIsNeverWarnedAboutNorCut) {
    for (int i = 0; i < 2; ++i) Check("12345", "127.0.0.1");
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(os.destroyed.empty());
    EXPECT_EQ(guard.CheckedPairCount(), 0u);  // looked up every time, never remembered
    EXPECT_TRUE(guard.IsTrustedHost("127.0.0.1"));
    // Only the exact capital "TRUSTED" trusts.
    EXPECT_FALSE(guard.IsTrustedHost("10.9.9.9"));
    EXPECT_FALSE(guard.IsTrustedHost("10.8.8.8"));
    EXPECT_FALSE(guard.IsTrustedHost("10.7.7.7"));
    Check("12345", "10.9.9.9");
    EXPECT_EQ(alerts.size(), 1u);
}

TEST_F(GuardTest, PortsThatAreNotDangerous) {
    struct Case {
        const char* name;
        std::string port;
    };
    for (const Case& c : {Case{"listed with -", "6969"}, Case{"not listed", "443"}}) {
        SCOPED_TRACE(c.name);
        Check(c.port, "192.168.1.7");
    }
    guard.CheckListeningPort("", Incoming("", "192.168.1.7"));
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(os.destroyed.empty());
    EXPECT_TRUE(Security().empty());
    EXPECT_EQ(guard.CheckedPairCount(), 2u);  // remembered though harmless; the empty port not
}

TEST_F(GuardTest, EmptyDescriptionStillMarksADangerousPort) {
    Check("12346", "192.168.1.7");
    EXPECT_EQ(Security(), std::vector<std::string>{
                              "Moderate - Nebezpečí na portu 12346, který dovolil spojení z "
                              "192.168.1.7. Tento port je "});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with(
        "Port 12346 přijal spojení z 192.168.1.7. Tento port je . Hackeři mohou"))
        << alerts[0];
}

TEST_F(GuardTest, RefusedCutStillWarnsAndLogsTheFailure) {
    os.refuseCuts = true;
    Check("12345", "192.168.1.7");
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Traffic(), std::vector<std::string>{
                             "Failed -  Přenos se nepodařilo zablokovat. Vzdálený počítač byl "
                             "192.168.1.7 na portu 40000."});
}

TEST_F(GuardTest, NoAlertSinkStillCuts) {
    ListeningPortGuard bare{ini, logs, blocker};
    os.AddRow("10.0.0.5", 12345, "192.168.1.7", 40000);
    bare.CheckListeningPort("12345", Incoming("12345", "192.168.1.7"));
    EXPECT_EQ(os.destroyed.size(), 1u);
}

TEST(ShippedGuardData, TrustsLoopbackAndListsIntruderPorts) {
    cINI ini;
    ini.setPath(std::string(OV_SOURCE_DIR) + "/data/Guard.dat");
    for (const char* host : {"127.0.0.1", "::1"}) {
        ini.setSection("NETWORKING");
        ini.setKey(host);
        ini.setDefault("-");
        EXPECT_EQ(ini.Value(), "TRUSTED") << host;
    }
    for (const char* port : {"12345", "27374", "31337", "1243", "54320", "20034"}) {
        ini.setSection("HACKERS");
        ini.setKey(port);
        ini.setDefault("-");
        const std::string d = ini.Value();
        EXPECT_NE(d, "-") << port;
        EXPECT_FALSE(d.empty()) << port;
    }
    for (const char* harmless : {"80", "443", "22", "53"}) {
        ini.setSection("HACKERS");
        ini.setKey(harmless);
        ini.setDefault("-");
        EXPECT_EQ(ini.Value(), "-") << harmless;
    }
    // Every key is a port number.
    ini.setSection("HACKERS");
    const std::string keys = ini.INISection();
    std::size_t start = 0, count = 0;
    for (std::size_t nul; (nul = keys.find('\0', start)) != std::string::npos; start = nul + 1) {
        const std::string key = keys.substr(start, nul - start);
        EXPECT_TRUE(ParsePort(key).has_value()) << key;
        ++count;
    }
    EXPECT_GE(count, 15u);
}

}  // namespace
}  // namespace ov
