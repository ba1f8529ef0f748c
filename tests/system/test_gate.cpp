// The gate on the real kernel: its rules, its queue, the attribution of each
// new flow and the verdicts as the programs at both ends see them. These
// tests install kernel rules and queue every new flow of the network
// namespace: they run only inside the sandbox (scripts/sandbox.sh).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "enforce/Gate.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/LinuxGateParts.h"
#include "platform/linux/NfQueue.h"
#include "system/SystemSupport.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using test::LocalPort;
using test::Loopback;
using test::WaitUntil;

constexpr uint16_t kQueue = 7;

// --- sockets ---------------------------------------------------------------------------

// A TCP listener or a bound UDP socket on the loopback address of
// `family`, non-blocking.
int Bound(int family, int type) {
    int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    socklen_t len;
    sockaddr_storage ss = Loopback(family, 0, len);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 128) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Starts a non-blocking connect (TCP) or connects a UDP socket; -1 on failure.
int StartConnect(int family, int type, uint16_t port) {
    int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    socklen_t len;
    sockaddr_storage ss = Loopback(family, port, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits up to `limit` for a pending TCP connect to end: 0 when it
// completed, its error otherwise, ETIMEDOUT when it is still pending.
int ConnectOutcome(int fd, std::chrono::milliseconds limit = 10s) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
}

// Sends `bytes` bytes (TCP or a connected UDP socket), as far as they go.
std::size_t SendAll(int fd, std::size_t bytes) {
    std::vector<char> chunk(std::min<std::size_t>(bytes, 64 * 1024), 'x');
    std::size_t sent = 0;
    while (sent < bytes) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// The error a connected UDP socket reports after its datagram: ECONNREFUSED
// when "port unreachable" came back, ETIMEDOUT when nothing came in `limit`,
// 0 when an answer arrived.
int UdpOutcome(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) == 0) return ETIMEDOUT;
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n >= 0 ? 0 : errno;
}

// Everything waiting on a server socket, without blocking: for a listener,
// accepts every pending connection and reads what each brought; for UDP,
// reads every datagram. Returns the bytes, `connections` the accepted count.
std::size_t Drain(int server, int type, int* connections = nullptr,
                  std::vector<int>* keep = nullptr) {
    std::size_t bytes = 0;
    char buf[65536];
    if (type == SOCK_DGRAM) {
        ssize_t n;
        while ((n = recv(server, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            bytes += static_cast<std::size_t>(n);
        return bytes;
    }
    int c;
    while ((c = accept4(server, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
        if (connections) ++*connections;
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            bytes += static_cast<std::size_t>(n);
        if (keep)
            keep->push_back(c);
        else
            close(c);
    }
    return bytes;
}

// The output of a rule tool, for the rule checks.
std::string Tool(const std::string& program, std::vector<std::string> args) {
    return RunCommand({program, std::move(args), {}}).output;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Keeps the calling thread on one core while it lives: every packet it makes
// goes to that core's queue.
class OnOneCore {
  public:
    OnOneCore() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneCore() { sched_setaffinity(0, sizeof saved_, &saved_); }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

  private:
    cpu_set_t saved_;
};

// Packets waiting for a verdict in all of the gate's queues.
uint32_t WaitingInQueues() {
    uint32_t waiting = 0;
    for (std::size_t i = 0; i < QueuesForCores(); ++i)
        if (const auto q = ReadQueueStats(static_cast<uint16_t>(kQueue + i))) waiting += q->waiting;
    return waiting;
}

// Our rules as they stand: the jumps from OUTPUT and INPUT (xtables) and our
// table (nftables), over both address families.
struct RulesSeen {
    int jumps = 0;   // to either of our chains, IPv4 and IPv6
    int chains = 0;  // chain definitions of ours
    int tables = 0;  // nftables tables of ours
};
RulesSeen SeeRules() {
    RulesSeen s;
    for (const char* tool : {"/usr/sbin/iptables-nft", "/usr/sbin/ip6tables-nft"}) {
        const std::string all = Tool(tool, {"-w", "-S"});
        s.jumps += Count(all, "-j ORVANTA_FW_");
        s.chains += Count(all, "-N ORVANTA_FW_");
    }
    s.tables = Count(Tool("/usr/sbin/nft", {"list", "tables"}), "inet orvanta_fw");
    return s;
}

// --- the policy --------------------------------------------------------------------------

// Decides by the owning process: a table of pids, everything else accepted.
// Records every question. A pid may be made to wait (the test's window into
// the gate thread; a real policy never blocks).
class TablePolicy : public GatePolicy {
  public:
    struct Question {
        Flow flow;
        GateOwner owner;
        uint64_t holdId;
    };

    void Set(int pid, GateDecision d) {
        std::lock_guard lock(m_);
        byPid_[pid] = d;
    }
    void SetDefault(GateDecision d) {
        std::lock_guard lock(m_);
        fallback_ = d;
    }
    // The next question about a flow of `port` waits until `go` is ready.
    void WaitOnPort(uint16_t port, std::shared_future<void> go) {
        std::lock_guard lock(m_);
        waitPort_ = port;
        go_ = std::move(go);
    }
    std::vector<Question> Questions() {
        std::lock_guard lock(m_);
        return questions_;
    }
    // The questions about flows whose remote port (outbound) or local port
    // (inbound) is `port`.
    std::vector<Question> About(uint16_t port) {
        std::vector<Question> out;
        for (const Question& q : Questions())
            if ((q.flow.inbound ? q.flow.localPort : q.flow.remotePort) == port) out.push_back(q);
        return out;
    }

    GateDecision Decide(const Flow& flow, const GateOwner& owner, uint64_t holdId) override {
        std::shared_future<void> go;
        GateDecision d;
        {
            std::lock_guard lock(m_);
            questions_.push_back({flow, owner, holdId});
            d = fallback_;
            for (int pid : owner.pids)
                if (auto it = byPid_.find(pid); it != byPid_.end()) d = it->second;
            const uint16_t port = flow.inbound ? flow.localPort : flow.remotePort;
            if (waitPort_ != 0 && port == waitPort_) {
                waitPort_ = 0;
                go = go_;
            }
        }
        if (go.valid()) go.wait_for(10s);
        return d;
    }

  private:
    std::mutex m_;
    std::map<int, GateDecision> byPid_;
    GateDecision fallback_ = GateDecision::Accept;
    std::vector<Question> questions_;
    uint16_t waitPort_ = 0;
    std::shared_future<void> go_;
};

// --- the fixture ---------------------------------------------------------------------------

class GateSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string refusal = test::SandboxRefusal(); !refusal.empty()) FAIL() << refusal;
    }
    void TearDown() override {
        if (gate_) gate_->Stop();
    }

    GateOptions Options() {
        GateOptions o;
        o.queueNum = kQueue;
        o.installRules = true;
        return o;
    }

    void StartGate(GateOptions o, LinuxGateParts* parts = nullptr) {
        gate_ = std::make_unique<Gate>(policy_, std::move(o), (parts ? *parts : parts_).parts());
        std::string error;
        ASSERT_TRUE(gate_->Start(&error)) << error;
        ASSERT_STRNE(gate_->rulesMode(), "none");
    }
    void StartGate() { StartGate(Options()); }

    // A helper process that, for each byte the test sends it, runs `task`
    // and reports the 32-bit result.
    test::Helper Worker(std::function<uint32_t()> task) {
        return helpers_.Fork([task](int out, int in) {
            char cmd;
            while (read(in, &cmd, 1) == 1) Report(out, task());
        });
    }
    // Runs a worker's task once and returns its result (999999 when it did not answer).
    static uint32_t Ask(const test::Helper& w) {
        char go = 1;
        if (write(w.command, &go, 1) != 1) return 999999;
        uint32_t v = 0;
        pollfd p{w.report, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0 || read(w.report, &v, sizeof v) != sizeof v) return 999999;
        return v;
    }

    static void Report(int out, uint32_t v) {
        if (write(out, &v, sizeof v) != sizeof v) _exit(3);
    }

    TablePolicy policy_;
    LinuxGateParts parts_;  // one queue per core
    std::unique_ptr<Gate> gate_;
    test::Helpers helpers_;
};

struct FlowCase {
    const char* name;
    int family;
    int type;
};
const FlowCase kFlows[] = {
    {"tcp4", AF_INET, SOCK_STREAM},
    {"tcp6", AF_INET6, SOCK_STREAM},
    {"udp4", AF_INET, SOCK_DGRAM},
    {"udp6", AF_INET6, SOCK_DGRAM},
};

// --- tests -----------------------------------------------------------------------------------

// A trusted program's connections pass whole, short and long, and the
// gate names the right socket and program at both ends.
TEST_F(GateSystem, TrustedFlowsPassAndAreAttributedAtBothEnds) {
    StartGate();
    const std::string self = test::ReadLink("/proc/self/exe");
    for (const FlowCase& c : kFlows) {
        SCOPED_TRACE(c.name);
        const int server = Bound(c.family, c.type);
        ASSERT_GE(server, 0);
        const uint16_t port = LocalPort(server);
        for (std::size_t bytes : {std::size_t{1}, std::size_t{1} << 20}) {
            if (c.type == SOCK_DGRAM && bytes > 1000) bytes = 1000;  // one datagram
            const int client = StartConnect(c.family, c.type, port);
            ASSERT_GE(client, 0);
            if (c.type == SOCK_STREAM) {
                ASSERT_EQ(ConnectOutcome(client), 0);
            }
            ASSERT_EQ(SendAll(client, bytes), bytes);
            std::size_t got = 0;
            std::vector<int> conns;
            ASSERT_TRUE(WaitUntil([&] {
                got += Drain(server, c.type, nullptr, &conns);
                for (int fd : conns) {
                    char buf[65536];
                    ssize_t n;
                    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                        got += static_cast<std::size_t>(n);
                }
                return got >= bytes;
            }));
            EXPECT_EQ(got, bytes);
            for (int fd : conns) close(fd);
            close(client);
        }
        // Outbound from this process's client, inbound to its server socket.
        const auto asked = policy_.About(port);
        bool out = false, in = false;
        for (const auto& q : asked) {
            EXPECT_EQ(q.owner.exePath, self);
            ASSERT_FALSE(q.owner.pids.empty());
            EXPECT_EQ(q.owner.pids[0], getpid());
            EXPECT_NE(q.owner.inode, 0u);
            EXPECT_EQ(q.flow.family, c.family);
            (q.flow.inbound ? in : out) = true;
            if (q.flow.inbound) {
                EXPECT_EQ(q.flow.localPort, port);
            }
        }
        EXPECT_TRUE(out);
        EXPECT_TRUE(in);
        close(server);
    }
    EXPECT_EQ(gate_->stats().unowned, 0u);
    EXPECT_EQ(gate_->stats().refused, 0u);
}

// A blocked program gets nothing through, as a client (its outbound flow
// refused) and as a server (the inbound flow to it refused), short and long
// transfers alike: the other end learns at once (a reset, "port
// unreachable"), not by a timeout.
TEST_F(GateSystem, BlockedProgramGetsNothingThroughEitherWay) {
    StartGate();
    for (const FlowCase& c : kFlows) {
        for (bool blockServer : {false, true}) {
            SCOPED_TRACE(std::string(c.name) +
                         (blockServer ? ", server blocked" : ", client blocked"));
            const bool tcp = c.type == SOCK_STREAM;
            int server = Bound(c.family, c.type);
            ASSERT_GE(server, 0);
            const uint16_t port = LocalPort(server);
            for (std::size_t bytes : {std::size_t{100}, std::size_t{1} << 20}) {
                if (!tcp && bytes > 1000) bytes = 1000;  // one datagram
                // The client's attempt: how it ended (0 when data went out).
                auto attempt = [&c, tcp, port, bytes]() -> uint32_t {
                    const int fd = StartConnect(c.family, c.type, port);
                    if (fd < 0) return 1000;
                    int r;
                    if (tcp) {
                        r = ConnectOutcome(fd);
                        if (r == 0) SendAll(fd, bytes);
                    } else {
                        SendAll(fd, bytes);
                        r = UdpOutcome(fd, 10s);
                    }
                    close(fd);
                    return static_cast<uint32_t>(r);
                };
                std::size_t reached = 0;
                int connections = 0;
                if (blockServer) {
                    // The server socket goes to a worker of its own, which
                    // reports what reached it.
                    const test::Helper w = Worker([&c, server]() -> uint32_t {
                        int conns = 0;
                        const std::size_t b = Drain(server, c.type, &conns);
                        return static_cast<uint32_t>(b + static_cast<std::size_t>(conns));
                    });
                    ASSERT_GT(w.pid, 0);
                    policy_.Set(w.pid, GateDecision::Refuse);
                    EXPECT_EQ(attempt(), static_cast<uint32_t>(ECONNREFUSED));
                    reached = Ask(w);
                } else {
                    const test::Helper w = Worker(attempt);
                    ASSERT_GT(w.pid, 0);
                    policy_.Set(w.pid, GateDecision::Refuse);
                    EXPECT_EQ(Ask(w), static_cast<uint32_t>(ECONNREFUSED));
                    reached = Drain(server, c.type, &connections);
                }
                EXPECT_EQ(reached, 0u);
                EXPECT_EQ(connections, 0);
            }
            close(server);
        }
    }
    EXPECT_EQ(gate_->stats().unowned, 0u);
    EXPECT_GE(gate_->stats().refused, 16u);
}

// A held connection does not complete until its release; released with
// "accept" the same connection completes and carries data, released with
// "refuse" it fails. A SYN resent while held joins the hold.
TEST_F(GateSystem, HeldFlowWaitsForItsRelease) {
    StartGate();
    policy_.SetDefault(GateDecision::Accept);
    for (const FlowCase& c : kFlows) {
        for (bool accept : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (accept ? ", released" : ", refused"));
            const bool tcp = c.type == SOCK_STREAM;
            const int server = Bound(c.family, c.type);
            ASSERT_GE(server, 0);
            const uint16_t port = LocalPort(server);
            policy_.Set(getpid(), GateDecision::Hold);
            const uint64_t heldBefore = gate_->stats().held;
            const int client = StartConnect(c.family, c.type, port);
            ASSERT_GE(client, 0);
            if (!tcp) {
                ASSERT_EQ(SendAll(client, 10), 10u);
            }
            ASSERT_TRUE(WaitUntil([&] { return gate_->stats().held == heldBefore + 1; }));
            EXPECT_EQ(gate_->stats().heldNow, 1u);
            policy_.Set(getpid(), GateDecision::Accept);
            // Held past the first SYN retransmission (one second).
            if (tcp) {
                EXPECT_EQ(ConnectOutcome(client, 1500ms), ETIMEDOUT);
            } else {
                std::this_thread::sleep_for(300ms);
            }
            int connections = 0;
            EXPECT_EQ(Drain(server, c.type, &connections), 0u);
            EXPECT_EQ(connections, 0);

            const auto asked = policy_.About(port);
            ASSERT_EQ(asked.size(), 1u);  // the resent SYN was not asked about again
            gate_->Release(asked[0].holdId, accept);
            if (tcp) {
                EXPECT_EQ(ConnectOutcome(client), accept ? 0 : ECONNREFUSED);
            } else {
                EXPECT_EQ(UdpOutcome(client, accept ? 300ms : 10s),
                          accept ? ETIMEDOUT : ECONNREFUSED);
            }
            if (accept && tcp) {
                ASSERT_EQ(SendAll(client, 10), 10u);
            }
            std::size_t got = 0;
            if (accept) {
                std::vector<int> conns;
                EXPECT_TRUE(WaitUntil([&] {
                    got += Drain(server, c.type, &connections, &conns);
                    for (int fd : conns) {
                        char buf[64];
                        ssize_t n;
                        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                            got += static_cast<std::size_t>(n);
                    }
                    return got >= 10;
                }));
                for (int fd : conns) close(fd);
                EXPECT_EQ(connections, tcp ? 1 : 0);
            } else {
                got = Drain(server, c.type, &connections);
                EXPECT_EQ(connections, 0);
            }
            EXPECT_EQ(got, accept ? 10u : 0u);
            EXPECT_EQ(gate_->stats().heldNow, 0u);
            close(client);
            close(server);
        }
    }
}

// A new SYN reusing the endpoints of a connection the server closed (its
// end still in TIME_WAIT, without file or owner) is for the listener, not
// for the closed connection: it is attributed and passes.
TEST_F(GateSystem, SynReusingATimeWaitConnectionFindsTheListener) {
    GateOptions o = Options();
    o.repeatVerdictFor = 0ms;  // each SYN is looked up, none repeats an earlier verdict
    StartGate(std::move(o));
    const int server = Bound(AF_INET, SOCK_STREAM);
    ASSERT_GE(server, 0);
    uint16_t clientPort = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        socklen_t len;
        sockaddr_storage local = Loopback(AF_INET, clientPort, len);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), len), 0);
        clientPort = LocalPort(fd);
        sockaddr_storage remote = Loopback(AF_INET, LocalPort(server), len);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&remote), len), 0);
        int accepted = -1;
        ASSERT_TRUE(WaitUntil([&] {
            accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            return accepted >= 0;
        }));
        // The server closes first: its end stays in TIME_WAIT.
        close(accepted);
        char buf[8];
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 5000), 0);
        EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
        close(fd);
    }
    EXPECT_EQ(gate_->stats().unowned, 0u);
    EXPECT_EQ(gate_->stats().refused, 0u);
    close(server);
}

// Stopping the gate gives held connections the verdict asked for, and
// removes every rule it installed.
TEST_F(GateSystem, StopReleasesHeldFlows) {
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted at stop" : "refused at stop");
        policy_.SetDefault(GateDecision::Hold);
        StartGate();
        const int server = Bound(AF_INET6, SOCK_STREAM);
        ASSERT_GE(server, 0);
        const int client = StartConnect(AF_INET6, SOCK_STREAM, LocalPort(server));
        ASSERT_GE(client, 0);
        ASSERT_TRUE(WaitUntil([&] { return gate_->stats().heldNow == 1; }));
        gate_->Stop(accept);
        EXPECT_EQ(ConnectOutcome(client), accept ? 0 : ECONNREFUSED);
        const RulesSeen left = SeeRules();
        EXPECT_EQ(left.jumps + left.chains + left.tables, 0);
        close(client);
        Drain(server, SOCK_STREAM);
        close(server);
        gate_.reset();
    }
}

// A packet whose socket has no owner any more is refused without asking.
// The gate thread is kept busy with a first flow while the second flow's
// SYN waits in the queue and its socket is closed.
TEST_F(GateSystem, PacketOfAClosedSocketIsRefused) {
    StartGate();
    // Both first packets on one core's queue, behind each other.
    const OnOneCore pinned;
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "tcp" : "udp");
        const int busyServer = Bound(AF_INET, SOCK_STREAM);
        const int server = Bound(AF_INET, type);
        ASSERT_GE(busyServer, 0);
        ASSERT_GE(server, 0);
        std::promise<void> go;
        policy_.WaitOnPort(LocalPort(busyServer), go.get_future().share());
        const int busy = StartConnect(AF_INET, SOCK_STREAM, LocalPort(busyServer));
        const uint64_t unownedBefore = gate_->stats().unowned;
        const int victim = StartConnect(AF_INET, type, LocalPort(server));
        ASSERT_GE(victim, 0);
        if (type == SOCK_DGRAM) {
            ASSERT_EQ(SendAll(victim, 10), 10u);
        }
        // Both first packets wait for their verdict; then the second's socket goes.
        ASSERT_TRUE(WaitUntil([&] { return WaitingInQueues() >= 2; }));
        close(victim);
        go.set_value();
        EXPECT_EQ(ConnectOutcome(busy), 0);
        ASSERT_TRUE(WaitUntil([&] { return gate_->stats().unowned == unownedBefore + 1; }));
        int connections = 0;
        EXPECT_EQ(Drain(server, type, &connections), 0u);
        EXPECT_EQ(connections, 0);
        EXPECT_TRUE(policy_.About(LocalPort(server)).empty());
        close(busy);
        close(server);
        close(busyServer);
    }
}

// A gate killed outright leaves its rules, and traffic flows past them (the
// queue's bypass); a new gate replaces the leftovers cleanly, works, and
// takes its rules away at stop.
TEST_F(GateSystem, KilledGateLetsTrafficPassAndRestartReplacesItsRules) {
    const int server = Bound(AF_INET, SOCK_STREAM);
    ASSERT_GE(server, 0);
    const uint16_t port = LocalPort(server);
    EXPECT_EQ(SeeRules().jumps + SeeRules().tables, 0);

    // The gate in a child process, refusing every flow.
    const test::Helper child = helpers_.Fork([](int out, int) {
        static TablePolicy refuseAll;
        refuseAll.SetDefault(GateDecision::Refuse);
        GateOptions o;
        o.queueNum = kQueue;
        o.installRules = true;
        static LinuxGateParts parts;
        static Gate gate(refuseAll, o, parts.parts());
        const uint32_t ok = gate.Start(nullptr) ? 1 : 0;
        Report(out, ok);
    });
    ASSERT_GT(child.pid, 0);
    uint32_t started = 0;
    pollfd p{child.report, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 30000), 0);
    ASSERT_EQ(read(child.report, &started, sizeof started), static_cast<ssize_t>(sizeof started));
    ASSERT_EQ(started, 1u);

    int fd = StartConnect(AF_INET, SOCK_STREAM, port);
    EXPECT_EQ(ConnectOutcome(fd), ECONNREFUSED);
    close(fd);

    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    helpers_.Reaped(child.pid);
    const RulesSeen left = SeeRules();
    EXPECT_GT(left.jumps + left.tables, 0);  // the rules stayed behind

    for (const FlowCase& c : kFlows) {
        SCOPED_TRACE(c.name);
        const int s = Bound(c.family, c.type);
        const int cl = StartConnect(c.family, c.type, LocalPort(s));
        if (c.type == SOCK_STREAM) {
            EXPECT_EQ(ConnectOutcome(cl), 0);
        }
        EXPECT_EQ(SendAll(cl, 10), 10u);
        std::size_t got = 0;
        std::vector<int> conns;
        EXPECT_TRUE(WaitUntil([&] {
            got += Drain(s, c.type, nullptr, &conns);
            for (int k : conns) {
                char buf[64];
                ssize_t n;
                while ((n = recv(k, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    got += static_cast<std::size_t>(n);
            }
            return got >= 10;
        }));
        for (int k : conns) close(k);
        close(cl);
        close(s);
    }

    // A new gate over the leftovers: one set of rules, and it works.
    policy_.SetDefault(GateDecision::Refuse);
    StartGate();
    const RulesSeen now = SeeRules();
    if (std::string(gate_->rulesMode()) == "xtables") {
        EXPECT_EQ(now.jumps, 4);  // OUTPUT and INPUT, IPv4 and IPv6
        EXPECT_EQ(now.chains, 4);
        EXPECT_EQ(now.tables, 0);
    } else {
        EXPECT_EQ(now.jumps, 0);
        EXPECT_EQ(now.tables, 1);
    }
    fd = StartConnect(AF_INET, SOCK_STREAM, port);
    EXPECT_EQ(ConnectOutcome(fd), ECONNREFUSED);
    close(fd);

    gate_->Stop();
    const RulesSeen after = SeeRules();
    EXPECT_EQ(after.jumps + after.chains + after.tables, 0);
    fd = StartConnect(AF_INET, SOCK_STREAM, port);
    EXPECT_EQ(ConnectOutcome(fd), 0);
    close(fd);
    close(server);
}

// A full queue drops new flows' first packets (no fail-open), and the drops
// are counted: with every flow held and room for two packets, later
// connections do not complete while the queue is full; once there is room
// their resent SYNs are decided. One queue, so that its room is all there is.
TEST_F(GateSystem, FullQueueDropsAndCountsIt) {
    GateOptions o = Options();
    o.maxQueueLength = 2;
    std::atomic<uint64_t> reported{0};
    o.onQueueDrops = [&](uint64_t n) { reported += n; };
    policy_.SetDefault(GateDecision::Hold);
    LinuxGateParts oneQueue("/proc", 1);
    StartGate(std::move(o), &oneQueue);
    const int server = Bound(AF_INET, SOCK_STREAM);
    ASSERT_GE(server, 0);
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i)
        clients.push_back(StartConnect(AF_INET, SOCK_STREAM, LocalPort(server)));
    int completed = 0;
    for (int fd : clients) completed += ConnectOutcome(fd, 300ms) == 0 ? 1 : 0;
    EXPECT_EQ(completed, 0) << "a full queue let connections through";
    EXPECT_LE(gate_->stats().heldNow, 2u);
    int accepted = 0;
    EXPECT_EQ(Drain(server, SOCK_STREAM, &accepted), 0u);
    EXPECT_EQ(accepted, 0);
    EXPECT_TRUE(WaitUntil([&] { return gate_->stats().queueDrops >= 4u; }));
    EXPECT_TRUE(WaitUntil([&] { return reported.load() == gate_->stats().queueDrops; }));
    policy_.SetDefault(GateDecision::Accept);
    gate_->ReleaseAll(true);
    for (int fd : clients) {
        EXPECT_EQ(ConnectOutcome(fd, 20s), 0) << "a dropped SYN was not resent and decided";
        close(fd);
    }
    Drain(server, SOCK_STREAM);
    close(server);
    gate_->Stop();
}

// A packet of a held flow from another socket that uses the same addresses
// and ports never joins the hold, and a verdict given to one socket is never
// repeated for another: a trusted connection's ports, reused by a refused
// program right after it closed, are judged anew.
TEST_F(GateSystem, AVerdictIsTiedToTheSocketItWasGivenFor) {
    StartGate();
    const int server = Bound(AF_INET, SOCK_STREAM);
    ASSERT_GE(server, 0);
    policy_.SetDefault(GateDecision::Accept);
    const int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(first, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len;
    sockaddr_storage local = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&local), len), 0);
    const uint16_t clientPort = LocalPort(first);
    sockaddr_storage remote = Loopback(AF_INET, LocalPort(server), len);
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr*>(&remote), len), 0);
    int conn = -1;
    ASSERT_TRUE(WaitUntil([&] {
        conn = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        return conn >= 0;
    }));
    close(conn);  // the server's end closes first and keeps the TIME_WAIT
    close(first);

    // The same ports at once, from a new socket the policy refuses.
    policy_.SetDefault(GateDecision::Refuse);
    const int second = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setsockopt(second, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    local = Loopback(AF_INET, clientPort, len);
    ASSERT_EQ(bind(second, reinterpret_cast<sockaddr*>(&local), len), 0);
    const int r = connect(second, reinterpret_cast<sockaddr*>(&remote), len);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << strerror(errno);
    EXPECT_EQ(ConnectOutcome(second), ECONNREFUSED) << "the first socket's verdict was repeated";
    int accepted = 0;
    EXPECT_EQ(Drain(server, SOCK_STREAM, &accepted), 0u);
    EXPECT_EQ(accepted, 0);
    close(second);
    close(server);
}

}  // namespace
}  // namespace ov
