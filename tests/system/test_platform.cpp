// The Linux platform layer on real sockets and processes. These tests cut
// connections, stop and kill processes: they run only inside the sandbox
// (scripts/sandbox.sh), where every socket and process is the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/LinuxPlatform.h"
#include "support/TempFolder.h"
#include "system/SystemSupport.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::LocalPort;
using test::Loopback;
using test::WaitUntil;

// --- small helpers -------------------------------------------------------------------

// A listening socket on the loopback address of `family`; dual-stack when
// `anyV6` (bound to :: with IPV6_V6ONLY off).
int Listen(int family, bool anyV6 = false) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t len;
    // Port 0 goes into the address, so the kernel picks a free port and parallel listeners never
    // collide; callers read the chosen port back with LocalPort.
    sockaddr_storage ss = Loopback(family, 0, len);
    // IPV6_V6ONLY must be switched off before bind, because Linux refuses to change it on a bound
    // socket. The cast below is valid only for AF_INET6, so `anyV6` must not be combined with
    // AF_INET.
    if (anyV6) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr = in6addr_any;
    }
    // The kernel completes handshakes for a listening socket by itself, up to the backlog. The
    // tests depend on that: they call Connect and then accept4 on the same thread, which would
    // block forever if connect waited for the accept.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4096) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int Connect(int family, uint16_t port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    socklen_t len;
    sockaddr_storage ss = Loopback(family, port, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An IPv6 socket connected to 127.0.0.1 through its IPv4-mapped address.
int ConnectMapped(uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // The connection runs over IPv4 but both ends are AF_INET6 sockets if the listener is
    // dual-stack, so both table rows carry family AF_INET6 and the address ::ffff:127.0.0.1.
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::array<uint8_t, 16> Addr(const char* text) {
    std::array<uint8_t, 16> a{};
    int family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
    inet_pton(family, text, a.data());
    return a;
}

// True when this process has no child at all, running or ended. Reaps nothing.
bool NoChildren() {
    siginfo_t info{};
    errno = 0;
    // With a child still running, waitid returns 0; with an ended one, WNOWAIT leaves it to be
    // reaped by someone else. Only ECHILD means there is none. Forked helpers are children too, so
    // a test that uses this check must not have one alive.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

int OpenFdCount() {
    int n = 0;
    // The iterator's own descriptor on the directory is counted as well. It adds the same amount
    // to every call, so two counts can be compared, but one count alone is not the exact number.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Every thread of `pid` has the state letter `want` (or, with `negate`, none has).
bool AllTasks(int pid, char want, bool negate = false) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(task)) {
        char s = ProcStatState(e.path().string() + "/stat");
        // A thread without a readable state, for instance one that ended after the directory was
        // read, is passed over and does not decide the result.
        if (s == 0) continue;
        ++seen;
        // For `want` = 'T', a sleeping thread 'S' fails the plain form but passes the negated one,
        // and a stopped thread does the reverse. The negated form is therefore "none has it", not
        // merely "not all have it".
        if (negate ? s == want : s != want) return false;
    }
    // If no thread state could be read, the answer is false in both forms, so a vanished process
    // never counts as stopped or as continued.
    return seen > 0;
}

// --- the fixture: the guard, forked helpers, and their clean-up -------------------

class PlatformSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string refusal = test::SandboxRefusal(); !refusal.empty()) FAIL() << refusal;
        // This is reached only when the sandbox check returned no refusal. Each test asserts the
        // flag first, before it touches a socket or process.
        ready_ = true;
    }

    // Forks a helper that runs `body(reportFd)` and then waits to be killed.
    // Returns its pid; `report` is the read end of the helper's report pipe,
    // closed with the fixture.
    pid_t Fork(const std::function<void(int)>& body, int& report) {
        // The lambda holds its own copy of `body` and drops the second descriptor that the helper
        // class passes, since the bodies here need only the report pipe.
        const test::Helper h = helpers_.Fork([body](int out, int) { body(out); });
        report = h.report;
        return h.pid;
    }

    // Forks a helper that runs `body(reportFd)`, which reports one value when
    // it is ready; returns the helper's pid once it did, or -1.
    pid_t StartHelper(const std::function<void(int)>& body) {
        int report = -1;
        const pid_t pid = Fork(body, report);
        uint32_t ready = 0;
        // Only the arrival of the value counts, not its content. A failed fork, a helper that
        // exits early and ten seconds of silence all give -1.
        return pid > 0 && Receive(report, &ready, 1) ? pid : -1;
    }

    // Reads `n` 32-bit values from a helper's report pipe (10 s at most).
    static bool Receive(int fd, uint32_t* values, std::size_t n) {
        std::size_t got = 0;
        char* out = reinterpret_cast<char*>(values);
        // A pipe read may return fewer bytes than asked for, so progress is counted in bytes:
        // three values mean looping until 12 have arrived. The poll timeout starts anew for each
        // chunk.
        while (got < n * 4) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            ssize_t r = read(fd, out + got, n * 4 - got);
            // Zero means that the writing end was closed, usually because the helper exited before
            // it reported. This fails at once instead of waiting for the timeout.
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    static void Send(int fd, std::initializer_list<uint32_t> values) {
        for (uint32_t v : values) {
            // This runs in the forked helper, where a test assertion would be recorded only in the
            // copied process. _exit ends it without running the exit handlers inherited from the
            // test program; the parent then sees a closed pipe in Receive.
            if (write(fd, &v, sizeof v) != sizeof v) _exit(3);
        }
    }

    // A server helper: listeners on 127.0.0.1, ::1 and dual-stack ::, each
    // accepting and holding every connection. Reports the three ports.
    pid_t StartServer(uint16_t& port4, uint16_t& port6, uint16_t& portDual) {
        int report = -1;
        pid_t pid = Fork(
            [](int out) {
                int l4 = Listen(AF_INET), l6 = Listen(AF_INET6), ld = Listen(AF_INET6, true);
                // The ports are sent only after all three sockets are listening, so a test may
                // connect as soon as StartServer returns.
                Send(out, {LocalPort(l4), LocalPort(l6), LocalPort(ld)});
                pollfd fds[3] = {{l4, POLLIN, 0}, {l6, POLLIN, 0}, {ld, POLLIN, 0}};
                for (;;) {
                    if (poll(fds, 3, -1) <= 0) continue;
                    for (auto& f : fds) {
                        // The accepted descriptor is not stored, yet it stays open until the
                        // helper is killed. That keeps the server sides in the table, owned by
                        // this pid, and since nothing reads or closes them, a client that shuts
                        // down its writing side leaves the pair half-closed.
                        if (f.revents & POLLIN) accept4(f.fd, nullptr, nullptr, SOCK_CLOEXEC);
                    }
                }
            },
            report);
        uint32_t ports[3] = {};
        bool ok = pid > 0 && Receive(report, ports, 3);
        if (!ok) return -1;
        port4 = static_cast<uint16_t>(ports[0]);
        port6 = static_cast<uint16_t>(ports[1]);
        portDual = static_cast<uint16_t>(ports[2]);
        return pid;
    }

    std::vector<TcpRow> Table() {
        std::vector<TcpRow> rows;
        // ASSERT macros cannot be used in a function that returns a value. A failed read is
        // recorded as a test failure, but the caller still goes on with the rows it gets.
        EXPECT_TRUE(platform_.ReadTcpTable(rows));
        return rows;
    }

    static const TcpRow* Find(const std::vector<TcpRow>& rows, uint16_t local, uint16_t remote) {
        for (const TcpRow& r : rows) {
            // Ports alone identify a row here, and the first match wins. A listener is found with
            // remote port 0. The pointer leads into the caller's vector and is dangling once that
            // vector is filled again.
            if (r.localPort == local && r.remotePort == remote) return &r;
        }
        return nullptr;
    }

    bool ready_ = false;
    LinuxPlatform platform_;
    test::Helpers helpers_;
};

// --- TCP table ---------------------------------------------------------------------

TEST_F(PlatformSystem, TcpTableSeesLoopbackConnectionsWithTheirStates) {
    ASSERT_TRUE(ready_);
    uint16_t p4 = 0, p6 = 0, pd = 0;
    ASSERT_GT(StartServer(p4, p6, pd), 0);
    int c4 = Connect(AF_INET, p4), c6 = Connect(AF_INET6, p6), cm = ConnectMapped(pd);
    ASSERT_GE(c4, 0);
    ASSERT_GE(c6, 0);
    ASSERT_GE(cm, 0);
    // A half-closed pair: this side FIN_WAIT_2, the server CLOSE_WAIT.
    int half = Connect(AF_INET, p4);
    ASSERT_GE(half, 0);
    // The shutdown sends a FIN, which the server's kernel acknowledges while the helper keeps its
    // socket open. Both sides therefore rest in their half-closed states for as long as the test
    // needs them.
    ASSERT_EQ(shutdown(half, SHUT_WR), 0);
    // An actively closed pair of our own: TIME_WAIT on the closing side.
    int l = Listen(AF_INET);
    int tw = Connect(AF_INET, LocalPort(l));
    int twPeer = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // Both ports are read now because a closed descriptor can no longer be asked for its port.
    const uint16_t twPort = LocalPort(tw), twServer = LocalPort(l);
    close(tw);
    // State 5 is FIN_WAIT_2: the peer has acknowledged our FIN but not closed. Waiting for it
    // before closing twPeer fixes the order of the two closes, so that `tw` is the side that ends
    // in TIME_WAIT.
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<TcpRow> rows;
        platform_.ReadTcpTable(rows);
        const TcpRow* r = Find(rows, twPort, twServer);
        return r && r->state == 5;
    }));
    close(twPeer);

    std::vector<TcpRow> rows;
    // `rows` lives outside the lambda because the checks below use the very table that satisfied
    // the condition. The pointers are looked up again in each attempt, since refilling the vector
    // invalidates them.
    ASSERT_TRUE(WaitUntil([&] {
        rows = Table();
        const TcpRow* a = Find(rows, LocalPort(half), p4);
        const TcpRow* b = Find(rows, p4, LocalPort(half));
        const TcpRow* t = Find(rows, twPort, twServer);
        // The server's sides have an inode once its process accepted them.
        for (int c : {c4, c6, cm}) {
            // The server side is the client's row turned round: the listener's port is local and
            // the client's port remote. A connection still waiting for accept has inode 0, which
            // is why the row alone is not enough.
            const TcpRow* side = Find(rows, c == c4 ? p4 : c == c6 ? p6 : pd, LocalPort(c));
            if (!side || side->inode == 0) return false;
        }
        return a && b && t && a->state == 5 && b->state == 8 && t->state == 6 && b->inode != 0;
    })) << "FIN_WAIT_2 / CLOSE_WAIT / TIME_WAIT rows or accepted server sides not seen";

    struct Expect {
        const char* what;
        uint16_t local, remote;
        uint8_t family, state;
        const char* localAddr;
        int fd;  // our own socket of the row, or -1
    };
    const std::vector<Expect> expected = {
        {"IPv4 listener", p4, 0, AF_INET, TcpRow::kListen, "127.0.0.1", -1},
        {"IPv6 listener", p6, 0, AF_INET6, TcpRow::kListen, "::1", -1},
        {"dual-stack listener", pd, 0, AF_INET6, TcpRow::kListen, "::", -1},
        {"IPv4 client", LocalPort(c4), p4, AF_INET, 1, "127.0.0.1", c4},
        {"IPv4 server side", p4, LocalPort(c4), AF_INET, 1, "127.0.0.1", -1},
        {"IPv6 client", LocalPort(c6), p6, AF_INET6, 1, "::1", c6},
        {"IPv6 server side", p6, LocalPort(c6), AF_INET6, 1, "::1", -1},
        {"v4-mapped client", LocalPort(cm), pd, AF_INET6, 1, "::ffff:127.0.0.1", cm},
        {"v4-mapped server side", pd, LocalPort(cm), AF_INET6, 1, "::ffff:127.0.0.1", -1},
        {"half-closed client", LocalPort(half), p4, AF_INET, 5, "127.0.0.1", half},
        {"half-closed server side", p4, LocalPort(half), AF_INET, 8, "127.0.0.1", -1},
        {"time-wait", twPort, twServer, AF_INET, 6, "127.0.0.1", -1},
    };
    for (const Expect& e : expected) {
        const TcpRow* r = Find(rows, e.local, e.remote);
        ASSERT_NE(r, nullptr) << e.what;
        EXPECT_EQ(r->family, e.family) << e.what;
        EXPECT_EQ(r->state, e.state) << e.what;
        EXPECT_EQ(r->localAddr, Addr(e.localAddr)) << e.what;
        // Both ends of a loopback connection have the same address. A listener has no peer, so its
        // remote address is unspecified and is left out of this comparison.
        if (e.state != TcpRow::kListen) {
            EXPECT_EQ(r->remoteAddr, r->localAddr) << e.what;
        }
        if (e.state == 6) {
            EXPECT_EQ(r->inode, 0u) << e.what;  // no file owns a TIME_WAIT socket
        } else {
            EXPECT_NE(r->inode, 0u) << e.what;
        }
        if (e.fd >= 0) {
            // The socket itself tells what its row must contain: the inode from fstat, and the
            // 64-bit cookie split with its low half first. A cookie of 0x0000000100000002 must
            // appear as cookie[0] = 2 and cookie[1] = 1.
            struct stat st {};
            ASSERT_EQ(fstat(e.fd, &st), 0);
            EXPECT_EQ(r->inode, st.st_ino) << e.what;
            uint64_t cookie = 0;
            socklen_t len = sizeof cookie;
            ASSERT_EQ(getsockopt(e.fd, SOL_SOCKET, SO_COOKIE, &cookie, &len), 0);
            EXPECT_EQ(r->cookie[0], static_cast<uint32_t>(cookie)) << e.what;
            EXPECT_EQ(r->cookie[1], static_cast<uint32_t>(cookie >> 32)) << e.what;
        }
    }
    for (int fd : {c4, c6, cm, half, l}) close(fd);
}

TEST_F(PlatformSystem, TcpTableHasNoRowLimitAndReusesTheCallersVector) {
    ASSERT_TRUE(ready_);
    constexpr uint32_t kConnections = 2100;  // more rows than any fixed table of 2001
    int report = -1;
    pid_t pid = Fork(
        [](int out) {
            int l = Listen(AF_INET);
            uint32_t made = 0;
            for (uint32_t i = 0; i < kConnections; ++i) {
                int c = Connect(AF_INET, LocalPort(l));
                // Each connection is accepted at once, so the backlog never fills. Both ends stay
                // open, about 4200 descriptors in one process; if a limit stops the loop early,
                // `made` reports how far it got and the parent's assertion shows that number.
                if (c < 0 || accept4(l, nullptr, nullptr, SOCK_CLOEXEC) < 0) break;
                ++made;
            }
            Send(out, {LocalPort(l), made});
        },
        report);
    ASSERT_GT(pid, 0);
    uint32_t info[2] = {};
    ASSERT_TRUE(Receive(report, info, 2));
    ASSERT_EQ(info[1], kConnections);

    std::vector<TcpRow> rows;
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_TRUE(platform_.ReadTcpTable(rows));
        // Both ends live in the helper, so each connection gives two rows, one with the listener's
        // port as local and one with it as remote: 2 * 2100 = 4200. The state test leaves out the
        // listener. Rows kept from an earlier round would push the count above that.
        std::size_t mine = std::count_if(rows.begin(), rows.end(), [&](const TcpRow& r) {
            return r.state == 1 && (r.localPort == info[0] || r.remotePort == info[0]);
        });
        EXPECT_EQ(mine, 2 * kConnections) << "poll " << poll;
    }
    // A table read into a vector that held other rows replaces them.
    rows.assign(5000, TcpRow{});
    // The 5000 filler rows outnumber the helper's 4201, so a read that only overwrote from the
    // front would leave some at the end. They show up by their family 0, which no real row has.
    ASSERT_TRUE(platform_.ReadTcpTable(rows));
    EXPECT_TRUE(
        std::none_of(rows.begin(), rows.end(), [](const TcpRow& r) { return r.family == 0; }));
}

// --- the listing tool ----------------------------------------------------------------

struct ListingLine {
    std::string local, remote, state, pid;
    // Equality over all four fields is what std::count uses below, so a right connection with a
    // wrong owner or state does not match.
    bool operator==(const ListingLine&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ListingLine& l) {
    return out << l.local << " " << l.remote << " " << l.state << " " << l.pid;
}

TEST_F(PlatformSystem, ListingToolShowsConnectionsWithTheirOwners) {
    ASSERT_TRUE(ready_);
    uint16_t p4 = 0, p6 = 0, pd = 0;
    const pid_t server = StartServer(p4, p6, pd);
    ASSERT_GT(server, 0);
    int c4 = Connect(AF_INET, p4), c6 = Connect(AF_INET6, p6), cm = ConnectMapped(pd);
    ASSERT_GE(c4, 0);
    ASSERT_GE(c6, 0);
    ASSERT_GE(cm, 0);
    // A socket shared with a later (higher) pid belongs to the lowest one.
    int shared = Connect(AF_INET, p4);
    // The fork has to come after the Connect calls, because the holder gets its sockets by
    // inheriting them. SOCK_CLOEXEC does not prevent that, as it acts at exec and not at fork.
    const pid_t holder = StartHelper([](int out) { Send(out, {1}); });
    ASSERT_GT(holder, 0);
    // Pids can wrap round, and a holder with a lower pid would rightly be listed as the owner. The
    // assertion makes sure the case under test is the one that was set up.
    ASSERT_GT(holder, getpid());
    // A TIME_WAIT socket of our own, owned by no process: not listed.
    int l = Listen(AF_INET);
    int tw = Connect(AF_INET, LocalPort(l));
    int twPeer = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    const uint16_t twPort = LocalPort(tw);
    close(tw);
    close(twPeer);
    // The listing may run only once the socket is really in TIME_WAIT (6); before that, its
    // absence from the output would prove nothing about this state.
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<TcpRow> rows = Table();
        const TcpRow* r = Find(rows, twPort, LocalPort(l));
        return r && r->state == 6;
    }));

    CaptureResult out = platform_.Capture(OV_LISTING_TOOL, {}, 4 << 20, 10s);
    ASSERT_EQ(out.error, SpawnError::None) << out.errorNumber;
    ASSERT_FALSE(out.timedOut);
    const std::string head =
        "\r\nActive Connections\r\n\r\n"
        "  Proto  Local Address          Foreign Address        State           PID\r\n";
    // A shorter output fails here, before the substr below, which would throw if its start lay
    // beyond the end.
    ASSERT_EQ(out.output.substr(0, head.size()), head);

    std::vector<ListingLine> lines;
    std::string rest = out.output.substr(head.size());
    for (std::size_t pos = 0; pos < rest.size();) {
        std::size_t end = rest.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "line without CR LF";
        std::string line = rest.substr(pos, end - pos);
        pos = end + 2;
        // Lines are split at CR LF only, so a line feed without its carriage return is left inside
        // a line and caught here.
        ASSERT_EQ(line.find('\n'), std::string::npos);
        std::istringstream in(line);
        std::string proto, local, remote, state, pid, extra;
        in >> proto >> local >> remote >> state >> pid;
        EXPECT_FALSE(in >> extra) << line;
        EXPECT_EQ(proto, "TCP") << line;
        EXPECT_NE(state, "LISTEN") << line;
        EXPECT_NE(state, "LISTENING") << line;
        // The last colon is the one before the port, also in an IPv6 address: "[::1]:0" gives
        // ":0". A remote port of 0 marks a listener whatever its state is called.
        EXPECT_NE(remote.substr(remote.rfind(':')), ":0") << "a listening socket: " << line;
        lines.push_back({local, remote, state, pid});
    }

    const std::string self = std::to_string(getpid()), srv = std::to_string(server);
    auto v4 = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    auto v6 = [](uint16_t port) { return "[::1]:" + std::to_string(port); };
    const std::vector<ListingLine> expected = {
        {v4(LocalPort(c4)), v4(p4), "ESTABLISHED", self},
        {v4(p4), v4(LocalPort(c4)), "ESTABLISHED", srv},
        {v6(LocalPort(c6)), v6(p6), "ESTABLISHED", self},
        {v6(p6), v6(LocalPort(c6)), "ESTABLISHED", srv},
        // IPv4-mapped addresses are printed as plain IPv4.
        {v4(LocalPort(cm)), v4(pd), "ESTABLISHED", self},
        {v4(pd), v4(LocalPort(cm)), "ESTABLISHED", srv},
        {v4(LocalPort(shared)), v4(p4), "ESTABLISHED", self},
    };
    for (const ListingLine& e : expected) {
        // Exactly one match is demanded, so a socket open in two processes, such as those the
        // holder inherited, must not be listed once for each.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), e), 1) << e << "\n" << out.output;
    }
    for (const ListingLine& line : lines) {
        EXPECT_NE(line.pid, "0") << line;
        EXPECT_NE(line.local, v4(twPort)) << line;
    }
    for (int fd : {c4, c6, cm, shared, l}) close(fd);
}

// --- socket destroy ------------------------------------------------------------------

TEST_F(PlatformSystem, DestroySocketCutsTheConnectionAndReportsGoneAfterwards) {
    ASSERT_TRUE(ready_);
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int l = Listen(family);
        int client = Connect(family, LocalPort(l));
        int server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        // If a connection was not cut, recv would block forever. With the timeout it returns after
        // 5 s with another errno, and the checks below fail instead of hanging.
        timeval tv{5, 0};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const uint16_t cport = LocalPort(client), sport = LocalPort(l);

        std::vector<TcpRow> rows = Table();
        const TcpRow* found = Find(rows, cport, sport);
        ASSERT_NE(found, nullptr);
        // A copy, because `rows` is refilled after the cut and `found` would then dangle, while
        // the row is still needed for the last DestroySocket call.
        const TcpRow row = *found;

        // Same endpoints, another socket's cookie: nothing is cut.
        TcpRow stale = row;
        // Flipping one bit guarantees a different cookie whatever its value, as when the same
        // ports have been taken over by a newer connection.
        stale.cookie[0] ^= 1;
        EXPECT_EQ(platform_.DestroySocket(stale), CutResult::Gone);
        char c = 'x';
        ASSERT_EQ(send(client, &c, 1, 0), 1);
        ASSERT_EQ(recv(server, &c, 1, 0), 1) << "the connection did not survive";

        // The two sides see different errors: the destroyed socket itself reports ECONNABORTED,
        // and its peer receives a reset and reports ECONNRESET.
        ASSERT_EQ(platform_.DestroySocket(row), CutResult::Cut);
        errno = 0;
        EXPECT_EQ(recv(client, &c, 1, 0), -1);
        EXPECT_EQ(errno, ECONNABORTED);
        errno = 0;
        EXPECT_EQ(recv(server, &c, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET) << "the peer did not see a reset";

        // A destroyed connection does not pass through TIME_WAIT, so neither side may remain in
        // the table, and cutting the same row again finds nothing.
        rows = Table();
        EXPECT_EQ(Find(rows, cport, sport), nullptr);
        EXPECT_EQ(Find(rows, sport, cport), nullptr);
        EXPECT_EQ(platform_.DestroySocket(row), CutResult::Gone);
        for (int fd : {client, server, l}) close(fd);
    }
}

// --- child capture -----------------------------------------------------------------------

TEST_F(PlatformSystem, CaptureKeepsTheLimitKillsHungChildrenAndLeavesNothingBehind) {
    ASSERT_TRUE(ready_);
    const test::TempFolder folder("ov-capture");
    const std::string dir = folder.path(), marker = dir + "/finished";

    std::string pattern;
    while (pattern.size() < 10240) pattern += "0123456789\n";
    // The pattern line has 11 bytes, so the loop stops after 931 lines at 10241 bytes, and the cut
    // removes the last newline. This equals the first 10240 bytes that the `yes` command below
    // prints.
    pattern.resize(10240);

    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        std::size_t limit;
        std::chrono::milliseconds timeout;
        SpawnError error;
        int errorNumber;
        bool timedOut;
        std::string output;
    };
    // In the first case the shell reaches `touch` only if the pipe is drained past the limit; were
    // reading merely to stop, `head` would block on the full pipe. In the hung cases `exec` makes
    // sleep the direct child. The one that closes its output first shows that end of output must
    // not be taken for the end of the child.
    const std::vector<Case> cases = {
        {"output over the limit",
         "/bin/sh",
         {"-c", "yes 0123456789 | head -c 1000000; touch " + marker},
         10240,
         10s,
         SpawnError::None,
         0,
         false,
         pattern},
        {"arguments and short output",
         "/bin/echo",
         {"a b", "c"},
         10240,
         10s,
         SpawnError::None,
         0,
         false,
         "a b c\n"},
        {"no output", "/bin/true", {}, 10240, 10s, SpawnError::None, 0, false, ""},
        {"hung child",
         "/bin/sh",
         {"-c", "printf partial; exec sleep 600"},
         10240,
         300ms,
         SpawnError::None,
         0,
         true,
         "partial"},
        {"child closes its output and hangs",
         "/bin/sh",
         {"-c", "printf x; exec >&-; exec sleep 600"},
         10240,
         300ms,
         SpawnError::None,
         0,
         true,
         "x"},
        {"missing program",
         dir + "/no-such-program",
         {},
         10240,
         10s,
         SpawnError::Spawn,
         ENOENT,
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counted anew for each case, so that a descriptor left open is blamed on the case that
        // left it.
        const int fdsBefore = OpenFdCount();
        CaptureResult r = platform_.Capture(c.program, c.args, c.limit, c.timeout);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.errorNumber, c.errorNumber);
        EXPECT_EQ(r.timedOut, c.timedOut);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(OpenFdCount(), fdsBefore) << "a descriptor was left open";
        EXPECT_TRUE(NoChildren()) << "a child was left running or unreaped";
    }
    EXPECT_TRUE(std::filesystem::exists(marker))
        << "the child did not finish writing past the limit";

    // A caller kept waiting by a hung child gets on with its other work
    // meanwhile, before the output and after it is closed, with the same result.
    for (const Case& c : cases) {
        if (!c.timedOut) continue;
        SCOPED_TRACE(c.what);
        int calls = 0;
        CaptureResult r =
            platform_.Capture(c.program, c.args, c.limit, c.timeout, [&calls] { ++calls; });
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(r.output, c.output);
        // Three calls within the 300 ms timeout mean that the wait must be split into slices of
        // about 100 ms or less, even when the child has closed its output and there is nothing
        // left to read.
        EXPECT_GE(calls, 3);
        EXPECT_TRUE(NoChildren());
    }
}

TEST_F(PlatformSystem, SpawnDetachedStartsWithoutWaitingAndReapsLater) {
    ASSERT_TRUE(ready_);
    const test::TempFolder folder("ov-spawn");
    const std::string dir = folder.path(), script = dir + "/job", marker = dir + "/ran";
    {
        // The inner scope closes the file before it is started. That flushes the script to disk,
        // and Linux refuses to execute a file that is still open for writing.
        std::ofstream out(script);
        // With /dev/null as input, `read` meets the end of file at once and `line` stays empty, so
        // a lone newline is written. The rename makes the marker appear only when its content is
        // complete.
        out << "#!/bin/sh\nread line || true\necho \"$line\" > " << marker << ".new\nmv " << marker
            << ".new " << marker << "\n";
    }
    chmod(script.c_str(), 0700);

    ASSERT_TRUE(platform_.SpawnDetached(script));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(marker); }));
    EXPECT_EQ(test::ReadFile(marker), "\n") << "standard input was not /dev/null";

    // The ended child is reaped by later calls of the layer, never waited for.
    EXPECT_TRUE(WaitUntil([&] {
        // NoChildren reaps nothing itself, so the condition can come true only because these calls
        // into the layer collect the ended child.
        std::vector<TcpRow> rows;
        platform_.ReadTcpTable(rows);
        return NoChildren();
    }));
    EXPECT_FALSE(platform_.SpawnDetached(dir + "/no-such-program"));
}

// --- processes --------------------------------------------------------------------------

TEST_F(PlatformSystem, StopAndContinueAMultiThreadedProcess) {
    ASSERT_TRUE(ready_);
    const pid_t pid = StartHelper([](int out) {
        for (int i = 0; i < 3; ++i) {
            std::thread([] {
                std::atomic<unsigned long> n{0};
                for (;;) {
                    if (++n % 100000 == 0) std::this_thread::sleep_for(1ms);
                }
            }).detach();
        }
        // Sent after all three threads were created, so the count of four below, including the
        // main thread, holds as soon as StartHelper returns.
        Send(out, {1});
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(platform_.ListThreads(pid).size(), 4u);
    EXPECT_FALSE(platform_.IsStopped(pid));

    ASSERT_TRUE(platform_.StopProcess(pid));
    // A stop signal takes effect on each thread in its own time, so the state is awaited.
    // IsStopped is asked only after /proc shows all four threads in state T.
    EXPECT_TRUE(WaitUntil([&] { return AllTasks(pid, 'T'); })) << "not every thread stopped";
    EXPECT_TRUE(platform_.IsStopped(pid));

    ASSERT_TRUE(platform_.ContinueProcess(pid));
    EXPECT_TRUE(WaitUntil([&] { return AllTasks(pid, 'T', true); })) << "a thread stayed stopped";
    EXPECT_FALSE(platform_.IsStopped(pid));
}

TEST_F(PlatformSystem, NeverStopsItself) {
    ASSERT_TRUE(ready_);
    pid_t pid = fork();
    if (pid == 0) {
        LinuxPlatform p;
        // Exit code 0 means StopProcess refused. The result travels through the exit status
        // because the child must not use the test's assertions.
        _exit(p.StopProcess(p.SelfPid()) ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child as well; without it a child that did stop
    // itself would hang the test. Such a child is killed and reaped before the failure is
    // reported.
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "the process stopped itself";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PlatformSystem, StartTimeAndStateSurviveAStrangeCommandName) {
    ASSERT_TRUE(ready_);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    int report = -1;
    pid_t pid = Fork(
        [&](int out) {
            // The helper drops its inherited copy of the writing end. Otherwise its read could
            // never see the end of the pipe if the test gave up without sending the go byte.
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(3);
            // The name contains ") T", so a parser that ends the command name at the first closing
            // parenthesis would read the state as T and take the start time from the wrong field.
            // Its 11 characters fit the kernel's limit of 15.
            prctl(PR_SET_NAME, "a) T 1 2 (b");
            Send(out, {1});
        },
        report);
    close(go[0]);
    ASSERT_GT(pid, 0);
    auto before = platform_.StartTime(pid);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    uint32_t ok = 0;
    ASSERT_TRUE(Receive(report, &ok, 1));
    ASSERT_NE(test::ReadFile("/proc/" + std::to_string(pid) + "/stat").find("(a) T 1 2 (b)"),
              std::string::npos);
    // The start time was first read under the ordinary name, so equality shows that the new name
    // did not shift the fields.
    EXPECT_EQ(platform_.StartTime(pid), before);
    EXPECT_FALSE(platform_.IsStopped(pid));
    auto self = platform_.StartTime(getpid());
    ASSERT_TRUE(self.has_value());
    // A child cannot start before its parent, but both may fall into the same clock tick, hence
    // not strictly greater.
    EXPECT_GE(*before, *self);
}

TEST_F(PlatformSystem, KillProcessOnlyKillsTheProcessWithTheGivenStartTime) {
    ASSERT_TRUE(ready_);
    const pid_t pid = StartHelper([](int out) { Send(out, {1}); });
    ASSERT_GT(pid, 0);
    auto start = platform_.StartTime(pid);
    ASSERT_TRUE(start.has_value());

    // A start time that differs by one stands for a pid that now belongs to another process. The
    // waitpid below returns 0 only while the child is still running.
    EXPECT_EQ(platform_.KillProcess(pid, *start + 1), KillResult::WrongProcess);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the process was killed anyway";

    const int fdsBefore = OpenFdCount();
    EXPECT_EQ(platform_.KillProcess(pid, *start), KillResult::Killed);
    int status = 0;
    // The child must be reaped before NoProcess can be expected, because an ended but unreaped
    // child still occupies its pid. Reaped then tells the fixture's helper list that this pid has
    // already been waited for.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    helpers_.Reaped(pid);
    EXPECT_EQ(platform_.KillProcess(pid, *start), KillResult::NoProcess);
    EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST_F(PlatformSystem, ProcessDirectoryAndPeer) {
    ASSERT_TRUE(ready_);
    const test::TempFolder folder("ov-proc");
    const std::string dir = folder.path(), exe = dir + "/a program (copy)";
    std::filesystem::copy_file("/bin/sleep", exe);
    chmod(exe.c_str(), 0700);

    pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), exe.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    helpers_.Adopt(pid);
    // Between fork and exec the child still runs the test program, so its path is awaited before
    // anything else is checked.
    ASSERT_TRUE(WaitUntil([&] { return platform_.ExePath(pid) == exe; }));
    auto pids = platform_.ListProcesses();
    // Ascending order is also what makes the two binary searches below valid.
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), pid));
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), getpid()));
    EXPECT_EQ(platform_.ListThreads(pid), std::vector<int>{pid});
    // The kernel's own words for a program file that was deleted.
    ASSERT_EQ(unlink(exe.c_str()), 0);
    EXPECT_EQ(platform_.ExePath(pid), exe + " (deleted)");
    EXPECT_EQ(platform_.SelfPid(), getpid());

    // The peer of a unix socket connection.
    const std::string path = dir + "/sock";
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and one byte is left out of the copy, so the path is always
    // terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    // Linux records the peer of a unix stream socket when it connects, so the helper itself has to
    // make the connection. The test is listening already, so the connect succeeds before the
    // accept.
    const pid_t peer = StartHelper([&](int out) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        Send(out, {1});
    });
    ASSERT_GT(peer, 0);
    int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(s, 0);
    EXPECT_EQ(platform_.PeerPid(s), peer);
    EXPECT_EQ(platform_.PeerPid(-1), 0);
    close(s);
    close(l);
}

// --- machine -----------------------------------------------------------------------------

TEST_F(PlatformSystem, ProbeFindsEverythingPossibleForRootInTheSandbox) {
    ASSERT_TRUE(ready_);
    auto listeners = [](const std::vector<TcpRow>& rows) {
        return std::count_if(rows.begin(), rows.end(),
                             [](const TcpRow& r) { return r.state == TcpRow::kListen; });
    };
    // Taken before the probe, so that a listener it left behind would raise the second count.
    const auto listenersBefore = listeners(Table());
    const int fdsBefore = OpenFdCount();
    Capabilities caps = platform_.ProbeCapabilities();
    EXPECT_TRUE(caps.canCut);
    EXPECT_TRUE(caps.canSignalOthers);
    EXPECT_TRUE(caps.canReadOthers);
    // The probe's own socket is closed and gone from the table.
    EXPECT_EQ(OpenFdCount(), fdsBefore);
    EXPECT_EQ(listeners(Table()), listenersBefore);
}

TEST_F(PlatformSystem, PointToPointLinksAreUpPppInterfacesInOrder) {
    ASSERT_TRUE(ready_);
    const test::TempFolder folder("ov-net");
    const std::string dir = folder.path();
    auto add = [&](const std::string& name, const char* type, const char* flags) {
        std::filesystem::create_directories(dir + "/" + name);
        std::ofstream(dir + "/" + name + "/type") << type << "\n";
        std::ofstream(dir + "/" + name + "/flags") << flags << "\n";
    };
    // The 0x1 bit of the flags means up and 0x10 means point-to-point: 0x1091 has both, 0x1090
    // lacks the first and 0x1003 the second. ppp10 is created before ppp0, so the expected order
    // cannot come from the order of creation.
    add("ppp10", "512", "0x1091");
    add("ppp0", "512", "0x1091");
    add("ppp1", "512", "0x1090");  // down
    add("eth0", "1", "0x1003");    // up, but not point-to-point
    add("lo", "772", "0x9");
    EXPECT_EQ(PointToPointLinksIn(dir), (std::vector<std::string>{"ppp0", "ppp10"}));
    EXPECT_TRUE(PointToPointLinksIn(dir + "/missing").empty());
    // The sandbox has loopback only.
    EXPECT_TRUE(platform_.PointToPointLinks().empty());
}

}  // namespace
}  // namespace ov
