// The monitor on real sockets and processes: the listing, attribution, the
// change test, a full cycle with its traffic lines, and the enforcement it
// drives. These tests cut connections and stop and kill processes, so they
// run only inside the sandbox (scripts/sandbox.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "core/Netstat.h"
#include "core/ProcessDirectory.h"
#include "core/TcpTable.h"
#include "platform/linux/LinuxPlatform.h"
#include "service/Firewall.h"
#include "store/Ini.h"
#include "support/FakeView.h"
#include "system/SystemSupport.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::Address;
using test::Helper;
using test::LocalPort;
using test::LogEntries;
using test::ReadLink;
using test::TempFolder;
using test::WaitUntil;

// Reads the one-letter process state from /proc. The program name stands in brackets before it and
// may itself contain spaces or brackets, so the search runs from the end: in "500 (a) b) T 1" the
// last ") " leads to 'T'. An unreadable or empty file gives 0, which equals no state letter.
char StateOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(") ");
    return close == std::string::npos ? 0 : stat[close + 2];
}

std::string SleepProgram() {
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return "sleep";
}

void Say(int fd, const std::string& line) {
    const std::string l = line + "\n";
    // Helpers leave through _exit, so a forked child does not run the exit handlers and
    // destructors it inherited from the test program. The exit codes 3 to 8 differ by step, so the
    // status tells where a helper gave up.
    if (write(fd, l.data(), l.size()) < 0) _exit(3);
}

// Reads one report line of a helper, or "" after the time limit.
std::string Hear(int fd, std::chrono::milliseconds limit = 10s) {
    // At the time limit or at end of file the text read so far is returned, which is empty only
    // when nothing came.
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at the deadline again while the pipe is
        // silent.
        if (poll(&p, 1, 50) <= 0) continue;
        char c;
        // One byte at a time, so nothing of the following line is taken out of the pipe; the next
        // call finds that line whole.
        if (read(fd, &c, 1) != 1) return line;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

// A server that accepts `count` connections on `address` (port 0: any) and
// then reports how each one ends ("closed PORT ERRNO").
void ServerBody(int family, const char* address, uint16_t port, int count, int out, int) {
    int lfd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Allows a fixed port such as 12345 to be bound again while closed connections of an earlier
    // run still linger on it.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len;
    sockaddr_storage ss = Address(family, address, port, len);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(lfd, 64) != 0) _exit(4);
    // Said only after listen succeeded, so whoever reads the port can connect at once, even before
    // the first accept.
    Say(out, "port " + std::to_string(LocalPort(lfd)));
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) _exit(5);
        fds.push_back({c, POLLIN, 0});
    }
    // Comes only after all `count` connections are in; with a count of 2 and one client connection
    // the line stays out until a second one arrives.
    Say(out, "accepted");
    for (;;) {
        if (poll(fds.data(), fds.size(), -1) <= 0) continue;
        for (auto& p : fds) {
            if (p.fd < 0 || !p.revents) continue;
            char buf[64];
            const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
            if (n > 0) continue;
            // The port is the server's own end, not the client's. The number is 0 for an orderly
            // close and the errno of recv otherwise, for example ECONNRESET after a reset.
            Say(out, "closed " + std::to_string(LocalPort(p.fd)) + " " +
                         std::to_string(n == 0 ? 0 : errno));
            // poll skips negative descriptors. Left in place, an ended connection would be ready
            // on every round and be reported again and again. When all have ended, poll waits
            // forever and the process stays alive.
            p.fd = -1;
        }
    }
}

// A client with `count` connections to `port`, from `bindAddress` when given.
// Reports "ports P1 P2 ...". With `becomeSleep` it then turns into the sleep
// program, keeping its connections; otherwise it obeys "swap" commands:
// reset its first connection and open a new one.
void ClientBody(int family, const char* to, uint16_t port, int count, const char* bindAddress,
                bool becomeSleep, int out, int in) {
    std::vector<int> fds;
    auto open = [&] {
        // Without close-on-exec the sockets survive the change into the sleep program; a client
        // that stays as it is gets the flag.
        int fd = socket(family, SOCK_STREAM | (becomeSleep ? 0 : SOCK_CLOEXEC), 0);
        if (bindAddress) {
            socklen_t len;
            sockaddr_storage local = Address(family, bindAddress, 0, len);
            // Port 0 leaves the choice of the port to the kernel; only the source address is
            // fixed.
            if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) _exit(6);
        }
        socklen_t len;
        sockaddr_storage ss = Address(family, to, port, len);
        if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) _exit(7);
        return fd;
    };
    for (int i = 0; i < count; ++i) fds.push_back(open());
    std::string ports = "ports";
    for (int fd : fds) ports += " " + std::to_string(LocalPort(fd));
    // Must come before execl: the sleep program cannot report anything.
    Say(out, ports);
    if (becomeSleep) {
        execl(SleepProgram().c_str(), "sleep", "1000", static_cast<char*>(nullptr));
        _exit(8);
    }
    for (;;) {
        // A time limit that runs out gives a line other than "swap", so the client just listens
        // again.
        if (Hear(in, 3600s) != "swap") continue;
        linger hard{1, 0};  // a reset: no TIME_WAIT row stays behind
        setsockopt(fds[0], SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // The old connection is closed before the new one is opened, so the client holds the same
        // number of connections after the swap as before.
        close(fds[0]);
        fds[0] = open();
        Say(out, "port " + std::to_string(LocalPort(fds[0])));
    }
}

// Takes the numbers out of a report after its first word: "ports 40001 40002" gives two, "port
// 8080" one, and an empty report none. Reading stops at the first thing that is not a number.
std::vector<uint16_t> Ports(const std::string& report) {
    std::istringstream s(report);
    std::string word;
    s >> word;
    std::vector<uint16_t> out;
    int p;
    while (s >> p) out.push_back(static_cast<uint16_t>(p));
    return out;
}

// Each test gets a fresh fixture with its own folder. The usual order is Server, Client, then
// hearing "accepted" from the server, and only then a listing or a monitor cycle.
class MonitorSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so nothing is cut or killed
        // outside the sandbox.
        if (const std::string refusal = test::SandboxRefusal(); !refusal.empty())
            GTEST_FAIL() << refusal;
        // The same folder is later given to CaptureNetstat and to Firewall, so the listing tool
        // has to be in it before either is used.
        std::filesystem::create_symlink(OV_LISTING_TOOL, folder.path() + "/ovnetstat");
        // Helpers are forks of this program, so until one executes something else its program path
        // is this same one.
        self = ReadLink("/proc/self/exe");
    }

    Helper Fork(const std::function<void(int out, int in)>& body) { return helpers.Fork(body); }

    // A server on loopback; returns its port once it listens.
    uint16_t Server(Helper& h, int family, int count, const char* address = nullptr,
                    uint16_t port = 0) {
        const char* a = address ? address : (family == AF_INET ? "127.0.0.1" : "::1");
        h = Fork([=](int out, int in) { ServerBody(family, a, port, count, out, in); });
        // Only the port line is consumed here. "accepted" waits in the pipe for the test, because
        // it cannot come before a client has connected.
        const auto ports = Ports(Hear(h.report));
        return ports.empty() ? 0 : ports[0];
    }

    std::vector<uint16_t> Client(Helper& h, int family, uint16_t port, int count,
                                 bool becomeSleep = false, const char* bindAddress = nullptr,
                                 const char* to = nullptr) {
        const char* target = to ? to : (family == AF_INET ? "127.0.0.1" : "::1");
        h = Fork([=](int out, int in) {
            ClientBody(family, target, port, count, bindAddress, becomeSleep, out, in);
        });
        auto ports = Ports(Hear(h.report));
        if (becomeSleep) {
            // The ports are reported before execl, so the helper may still run the test program at
            // this moment. A listing or rule made too early would see the wrong path.
            WaitUntil([&] { return ReadLink("/proc/" + std::to_string(h.pid) + "/exe") != self; });
        }
        return ports;
    }

    std::string ExeOf(pid_t pid) { return ReadLink("/proc/" + std::to_string(pid) + "/exe"); }

    std::vector<ConnectionEntry> Listing() {
        std::vector<ConnectionEntry> table;
        ParseNetstat(CaptureNetstat(os, folder.path()), table, nullptr, nullptr);
        // Works on the entries just parsed, so it has to follow ParseNetstat.
        ResolveProcessPaths(os, table);
        return table;
    }

    // Looks for a connection whose local end is this port. Listening rows are left out because a
    // server keeps its listening socket after its connections are gone. A table that cannot be
    // read counts as no row.
    bool HasRow(uint16_t localPort) {
        std::vector<TcpRow> rows;
        if (!os.ReadTcpTable(rows)) return false;
        return std::any_of(rows.begin(), rows.end(), [&](const TcpRow& r) {
            return r.localPort == localPort && r.state != TcpRow::kListen;
        });
    }

    // The section, then the key, then the value: each call sets the place the next one works on.
    // In the tests below "1" cuts the connection, "2" lets it run and logs it, and "3" kills the
    // program.
    void Rule(Firewall& fw, const std::string& path, const std::string& value) {
        fw.RulesIni().setSection("RULES");
        fw.RulesIni().setKey(path);
        fw.RulesIni().setValue(value);
    }

    // Members are destroyed from the last to the first, so the helpers go before the platform and
    // the folder.
    TempFolder folder;
    LinuxPlatform os;
    SystemClock clock;
    std::string self;
    test::Helpers helpers;
};

TEST_F(MonitorSystem, ListingCarriesOwnersAndEveryEntryItsProgram) {
    Helper s4, c4, s6, c6;
    const uint16_t p4 = Server(s4, AF_INET, 3);
    const uint16_t p6 = Server(s6, AF_INET6, 2);
    ASSERT_NE(p4, 0);
    ASSERT_NE(p6, 0);
    const auto ports4 = Client(c4, AF_INET, p4, 3);
    const auto ports6 = Client(c6, AF_INET6, p6, 2);
    // Until accept returns, a finished connection sits in the listen queue and belongs to no
    // descriptor of the server, so its row would have no owner to find.
    ASSERT_EQ(Hear(s4.report), "accepted");
    ASSERT_EQ(Hear(s6.report), "accepted");

    const auto table = Listing();
    // Both ends of a loopback connection are in the same table. The order of the ports tells them
    // apart: (client, server) is the client's entry, (server, client) the server's.
    auto find = [&](const std::string& lport, const std::string& rport) -> const ConnectionEntry* {
        for (const auto& e : table)
            if (e.LocalPort == lport && e.RemotePort == rport) return &e;
        return nullptr;
    };
    for (uint16_t p : ports4) {
        const auto* client = find(std::to_string(p), std::to_string(p4));
        const auto* server = find(std::to_string(p4), std::to_string(p));
        ASSERT_TRUE(client && server) << p;
        EXPECT_EQ(client->ProcessId, c4.pid);
        EXPECT_EQ(client->LocalAddress, "127.0.0.1");
        EXPECT_EQ(client->RemoteAddress, "127.0.0.1");
        EXPECT_EQ(server->ProcessId, s4.pid);
    }
    for (uint16_t p : ports6) {
        const auto* client = find(std::to_string(p), std::to_string(p6));
        const auto* server = find(std::to_string(p6), std::to_string(p));
        ASSERT_TRUE(client && server) << p;
        EXPECT_EQ(client->ProcessId, c6.pid);
        EXPECT_EQ(client->LocalAddress, "::1");
        EXPECT_EQ(client->RemoteAddress, "::1");
        EXPECT_EQ(server->ProcessId, s6.pid);
    }
    // Listening sockets are not connections.
    for (const auto& e : table) EXPECT_NE(e.RemotePort, "0") << e.LocalPort;

    // Every entry of a process carries the path of the program file and the
    // process's start time.
    for (pid_t pid : {c4.pid, s4.pid, c6.pid, s6.pid}) {
        SCOPED_TRACE(pid);
        int entries = 0;
        for (const auto& e : table) {
            if (e.ProcessId != pid) continue;
            ++entries;
            EXPECT_EQ(e.ExePath, self);
            EXPECT_EQ(e.StartTime, os.StartTime(pid).value_or(0));
            // Needed beside the comparison above, which would also hold if both start times were
            // missing and came out as 0.
            EXPECT_NE(e.StartTime, 0u);
        }
        // One entry for each connection a process holds: 3 for the IPv4 pair, 2 for the IPv6 pair.
        EXPECT_EQ(entries, pid == c4.pid || pid == s4.pid ? 3 : 2);
    }
}

TEST_F(MonitorSystem, ProgramPathIsTheKernelsForAnExecutedProgram) {
    Helper s, c;
    const uint16_t port = Server(s, AF_INET, 1);
    Client(c, AF_INET, port, 1, /*becomeSleep=*/true);
    ASSERT_EQ(Hear(s.report), "accepted");
    const std::string sleepExe = ExeOf(c.pid);
    // Makes sure the client really became another program; otherwise the check below would prove
    // nothing about executed programs.
    ASSERT_NE(sleepExe, self);
    const auto table = Listing();
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const ConnectionEntry& e) { return e.ProcessId == c.pid; });
    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->ExePath, sleepExe);
}

TEST_F(MonitorSystem, ConnectionSwappedBetweenTwoPollsIsDetected) {
    Helper s, c;
    // Room for two connections: the first and the one that replaces it. The server therefore says
    // "accepted" only after the swap, and this test does not wait for it.
    const uint16_t port = Server(s, AF_INET, 2);
    const auto ports = Client(c, AF_INET, port, 1);
    ASSERT_EQ(ports.size(), 1u);
    TcpTable table(os);
    // The first call has no earlier reading to compare with and reports a change. The wait that
    // follows lasts until two readings in a row agree, which gives a steady starting point.
    ASSERT_TRUE(table.TcpTableChanged(false));
    ASSERT_TRUE(WaitUntil([&] { return !table.TcpTableChanged(false); }));
    const int32_t before = table.LastTcpEntryCount();

    Say(c.command, "swap");
    const auto fresh = Ports(Hear(c.report));
    ASSERT_EQ(fresh.size(), 1u);
    // Wait until the old connection's rows are gone and the new ones are in.
    std::vector<TcpRow> rows;
    ASSERT_TRUE(WaitUntil([&] {
        os.ReadTcpTable(rows);
        bool oldGone = std::none_of(rows.begin(), rows.end(), [&](const TcpRow& r) {
            return r.localPort == ports[0] || r.remotePort == ports[0];
        });
        // The equal count is the point of the test. One connection is two rows, so the swap takes
        // two away and adds two, and only a comparison of the rows themselves can notice it.
        return oldGone && HasRow(fresh[0]) && static_cast<int32_t>(rows.size()) == before;
    })) << "the swap left "
        << rows.size() << " rows, not " << before;

    EXPECT_TRUE(table.TcpTableChanged(false));
    EXPECT_EQ(table.LastTcpEntryCount(), before);
    // The call before it has taken over the new table, so the same rows are no longer a change.
    EXPECT_FALSE(table.TcpTableChanged(false));
}

TEST_F(MonitorSystem, FullCycleLogsOutboundForTheClientAndIncomingForTheServer) {
    Helper s, c;
    const uint16_t port = Server(s, AF_INET, 1);
    Client(c, AF_INET, port, 1);
    ASSERT_EQ(Hear(s.report), "accepted");
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    // Client and server run the same program file, so one rule covers both ends.
    Rule(fw, self, "2");
    fw.RunMonitorCycle(false);

    const std::string p = std::to_string(port);
    auto traffic = LogEntries(fw.Log().TrafficFolder());
    // The test does not depend on which end is handled first; sorted, "Incoming" stands before
    // "Outbound".
    std::sort(traffic.begin(), traffic.end());
    EXPECT_EQ(traffic, (std::vector<std::string>{
                           "Incoming - " + self + " přijal data z 127.0.0.1 na portu " + p + ".",
                           "Outbound - " + self + " poslal data 127.0.0.1 na portu " + p + "."}));
    EXPECT_EQ(fw.Count().OutgoingCount, 1);
    EXPECT_EQ(fw.Count().IncomingCount, 1);

    // Nothing changed: the next tick does nothing.
    fw.RunMonitorCycle(false);
    EXPECT_EQ(LogEntries(fw.Log().TrafficFolder()).size(), 2u);
}

TEST_F(MonitorSystem, RuleBlockCutsTheConnection) {
    Helper s, c;
    const uint16_t port = Server(s, AF_INET, 1);
    // The client becomes another program so that the two ends have different paths and can be
    // given different rules.
    const auto ports = Client(c, AF_INET, port, 1, /*becomeSleep=*/true);
    ASSERT_EQ(Hear(s.report), "accepted");
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    if (!fw.Caps().canCut) GTEST_SKIP() << "this kernel or sandbox cannot destroy sockets";
    const std::string sleepExe = ExeOf(c.pid);
    Rule(fw, sleepExe, "1");
    Rule(fw, self, "2");
    fw.RunMonitorCycle(false);

    // The server is the peer: it sees the reset.
    EXPECT_EQ(Hear(s.report), "closed " + std::to_string(port) + " " + std::to_string(ECONNRESET));
    EXPECT_FALSE(HasRow(ports[0]));
    const auto traffic = LogEntries(fw.Log().TrafficFolder());
    EXPECT_EQ(std::count_if(traffic.begin(), traffic.end(),
                            [&](const std::string& l) {
                                // Compared as a prefix only; whatever follows in the line is left
                                // open.
                                return l.rfind("Blocked - " + sleepExe + " Přenos byl zablokován.",
                                               0) == 0;
                            }),
              1);
    EXPECT_EQ(fw.Count().BlockedCount, 1);
}

TEST_F(MonitorSystem, RuleTerminateKillsTheProgram) {
    Helper s, c;
    const uint16_t port = Server(s, AF_INET, 1);
    Client(c, AF_INET, port, 1, /*becomeSleep=*/true);
    ASSERT_EQ(Hear(s.report), "accepted");
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    Rule(fw, ExeOf(c.pid), "3");
    Rule(fw, self, "2");
    fw.RunMonitorCycle(false);
    int status = 0;
    // Blocks until the client is dead and collects its status, which shows the signal that ended
    // it.
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The pid has been collected and may be given to another process, so the helper list has to
    // know that it is gone.
    helpers.Reaped(c.pid);
    EXPECT_EQ(kill(s.pid, 0), 0);  // the trusted server lives on
}

TEST_F(MonitorSystem, ReusedPidIsNotKilled) {
    Helper first = Fork([](int, int) {});
    const auto oldStart = os.StartTime(first.pid);
    ASSERT_TRUE(oldStart);
    kill(first.pid, SIGKILL);
    // The kernel does not give a pid out again until the dead process has been collected.
    waitpid(first.pid, nullptr, 0);
    helpers.Reaped(first.pid);
    std::this_thread::sleep_for(30ms);  // another clock tick: another start time
    {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        // The kernel hands out the number after this one next: for pid 500, 499 is written. The
        // inner block closes the file, and so flushes the number, before the next fork. If the
        // write is refused, the comparison below skips the test.
        last << first.pid - 1;
    }
    Helper second = Fork([](int, int) {});
    if (second.pid != first.pid) GTEST_SKIP() << "the pid could not be given out again";
    ASSERT_NE(os.StartTime(second.pid), oldStart);

    Firewall fw(folder.path(), os, clock);
    ConnectionIdentity stale;
    stale.ProcessId = first.pid;
    // The right pid with the start time of the dead process: only the start time shows that the
    // number now belongs to someone else.
    stale.StartTime = *oldStart;
    EXPECT_FALSE(fw.TerminateProgram(stale));
    std::this_thread::sleep_for(50ms);
    int status = 0;
    // With WNOHANG a result of 0 means the child has not ended; the short sleep before gives a
    // wrongly sent signal time to show.
    EXPECT_EQ(waitpid(second.pid, &status, WNOHANG), 0) << "the newcomer was killed";
}

TEST_F(MonitorSystem, UntrustedHostOnADangerousPortIsCutWithOneModerateLine) {
    test::WriteFile(folder.path() + "/Guard.dat",
                    "[HACKERS]\r\n12345=používán zkušebním programem\r\n[NETWORKING]\r\n"
                    "127.0.0.1=TRUSTED\r\n");
    Helper s, c;
    const uint16_t port = Server(s, AF_INET, 1, "0.0.0.0", 12345);
    ASSERT_EQ(port, 12345);
    Client(c, AF_INET, port, 1, false, "127.0.0.2", "127.0.0.1");
    ASSERT_EQ(Hear(s.report), "accepted");
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    // The program itself is allowed, so the cut comes from the host and the port and not from a
    // rule.
    Rule(fw, self, "2");
    fw.RunMonitorCycle(false);

    const auto security = LogEntries(fw.Log().SecurityFolder());
    std::vector<std::string> moderate;
    for (const auto& l : security)
        if (l.rfind("Moderate - ", 0) == 0) moderate.push_back(l);
    ASSERT_EQ(moderate.size(), 1u);
    EXPECT_NE(moderate[0].find("Nebezpečí na portu 12345"), std::string::npos);
    EXPECT_NE(moderate[0].find("127.0.0.2"), std::string::npos);
    // Placed after the log checks, so these count even where sockets cannot be destroyed.
    if (!fw.Caps().canCut) GTEST_SKIP() << "this kernel or sandbox cannot destroy sockets";
    EXPECT_EQ(Hear(s.report).rfind("closed 12345 ", 0), 0u);
    EXPECT_FALSE(HasRow(12345));
}

TEST_F(MonitorSystem, ProgramFrozenByAKilledFirewallRunsAgainAfterTheNextStart) {
    Helper s, c;
    const uint16_t port = Server(s, AF_INET, 1);
    Client(c, AF_INET, port, 1, /*becomeSleep=*/true);
    ASSERT_EQ(Hear(s.report), "accepted");
    {
        // This instance is gone before the next one is forked; the rule reaches that one through
        // the files in the folder.
        Firewall setup(folder.path(), os, clock);
        setup.StartUp();
        Rule(setup, self, "2");  // only the sleeping client is asked about
    }
    const std::string dir = folder.path();
    Helper firewall = Fork([dir](int out, int) {
        LinuxPlatform platform;
        SystemClock wall;
        Firewall fw(dir, platform, wall);
        fw.StartUp();
        test::FakeView view;
        // Attached before the cycle, so the question about the client, which has no rule, is
        // recorded in the view's prompts.
        fw.AttachView(&view, nullptr);
        fw.RunMonitorCycle(false);
        Say(out, view.prompts.size() == 1 ? "asked" : "not asked");
        // Keeps the process alive with the question unanswered, so the client stays frozen until
        // the kill.
        for (;;) pause();
    });
    ASSERT_EQ(Hear(firewall.report), "asked");
    ASSERT_TRUE(WaitUntil([&] { return StateOf(c.pid) == 'T'; })) << "the program was not frozen";
    // SIGKILL lets no destructor or handler run, so the firewall cannot thaw the client on its way
    // out.
    kill(firewall.pid, SIGKILL);
    waitpid(firewall.pid, nullptr, 0);
    EXPECT_EQ(StateOf(c.pid), 'T');  // nobody thawed it

    Firewall next(folder.path(), os, clock);
    // No monitor cycle follows: StartUp alone, on the same folder, has to set the client running
    // again.
    next.StartUp();
    EXPECT_TRUE(WaitUntil([&] { return StateOf(c.pid) != 'T'; })) << "still frozen";
}

}  // namespace
}  // namespace ov
