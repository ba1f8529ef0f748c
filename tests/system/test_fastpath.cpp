// The kernel's fast path on this machine's kernel: the socket hooks attached
// to the sandbox's own cgroup (scripts/sandbox.sh --cgroup), never to the
// machine's root cgroup.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/FastPath.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/RuleBackends.h"
#include "platform/linux/Support.h"
#include "system/SystemSupport.h"

namespace ov {
namespace {

using test::Helpers;
using test::LocalPort;
using test::Loopback;
using test::SandboxRefusal;

constexpr uint32_t kTrustMark = 0x4f560002;

ExeId SelfExe() {
    struct stat st {};
    ::stat("/proc/self/exe", &st);
    return {st.st_dev, st.st_ino};
}

uint32_t MarkOf(int fd) {
    uint32_t mark = 0;
    socklen_t len = sizeof mark;
    getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
    return mark;
}

uint64_t CookieOf(int fd) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len);
    return cookie;
}

// A listening TCP socket and a bound UDP socket on loopback.
struct Servers {
    int tcp = -1, udp = -1;
    uint16_t tcpPort = 0, udpPort = 0;
    explicit Servers(int family) {
        socklen_t len;
        sockaddr_storage any = Loopback(family, 0, len);
        tcp = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bind(tcp, reinterpret_cast<sockaddr*>(&any), len);
        listen(tcp, 64);
        tcpPort = LocalPort(tcp);
        udp = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind(udp, reinterpret_cast<sockaddr*>(&any), len);
        udpPort = LocalPort(udp);
    }
    ~Servers() {
        close(tcp);
        close(udp);
    }
};

// Connects a new TCP socket; returns 0 or the errno, and the socket in `fd`.
int Connect(int family, uint16_t port, int& fd, uint32_t ownMark = 0) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ownMark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &ownMark, sizeof ownMark);
    socklen_t len;
    sockaddr_storage to = Loopback(family, port, len);
    return connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 ? 0 : errno;
}

int SendTo(int fd, int family, uint16_t port) {
    socklen_t len;
    sockaddr_storage to = Loopback(family, port, len);
    return sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) == 1 ? 0 : errno;
}

// One descriptor passed over a unix socket; -1 when none came.
int RecvFd(int sock) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, 0) <= 0) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

class FastPathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string refusal = SandboxRefusal(); !refusal.empty()) GTEST_FAIL() << refusal;
        if (const std::string why = test::FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
        fp = MakeLinuxFastPath();
        FastPathOptions o;
        o.cgroup = std::getenv("OV_FW_CGROUP");
        o.trustMark = kTrustMark;
        std::string error;
        ASSERT_TRUE(fp->Start(o, &error)) << error;
        // The test itself is in the cgroup: its sockets are judged. The
        // hooks exempt the process that loaded them, so a child does the
        // calls the test looks at.
    }
    void TearDown() override {
        if (fp) fp->Stop();
    }
    std::vector<FastRefusal> Refusals() {
        std::vector<FastRefusal> out;
        fp->DrainRefusals([&](const FastRefusal& r) { out.push_back(r); });
        return out;
    }
    std::unique_ptr<KernelFastPath> fp;
};

// Runs `body` in a forked child (not the loading process) and returns its
// exit status; the child reports through the status only.
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(FastPathTest, BlockFailsAtOnceTrustMarksAndAnOwnMarkStays) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        Servers s(family);
        // Unknown: the queue path, no mark.
        EXPECT_EQ(0, InChild([&] {
                      int fd;
                      if (Connect(family, s.tcpPort, fd) != 0) return 1;
                      return MarkOf(fd) == 0 ? 0 : 2;
                  }));
        ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Block}}));
        const auto before = fp->counters().refused;
        EXPECT_EQ(0, InChild([&] {
                      int fd;
                      if (Connect(family, s.tcpPort, fd) != EPERM) return 1;
                      const int u = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                      return SendTo(u, family, s.udpPort) == EPERM ? 0 : 2;
                  }));
        EXPECT_EQ(fp->counters().refused, before + 2);
        // Nothing reached the servers.
        char b;
        EXPECT_EQ(recv(s.udp, &b, 1, MSG_DONTWAIT), -1);
        const auto refusals = Refusals();
        ASSERT_EQ(refusals.size(), 2u);
        EXPECT_EQ(refusals[0].exe, SelfExe());
        EXPECT_EQ(refusals[0].remotePort, s.tcpPort);
        EXPECT_EQ(refusals[0].family, family);
        EXPECT_EQ(refusals[0].proto, IPPROTO_TCP);
        EXPECT_EQ(refusals[1].remotePort, s.udpPort);
        EXPECT_EQ(refusals[1].proto, IPPROTO_UDP);
        EXPECT_NE(refusals[0].pid, 0);
        EXPECT_NE(refusals[0].pid, getpid());

        ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Trust}}));
        EXPECT_EQ(0, InChild([&] {
                      int fd;
                      if (Connect(family, s.tcpPort, fd) != 0) return 1;
                      if (MarkOf(fd) != kTrustMark) return 2;
                      // A mark of the program's own stays, and routing by it too.
                      int own;
                      if (Connect(family, s.tcpPort, own, 0x100) != 0) return 3;
                      return MarkOf(own) == 0x100 ? 0 : 4;
                  }));
        ASSERT_TRUE(fp->SetVerdicts({}));
    }
}

TEST_F(FastPathTest, LevelsComeBeforeTheRules) {
    Servers s(AF_INET);
    ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Trust}}));
    ASSERT_TRUE(fp->SetLevel(FastLevel::BlockAll));
    EXPECT_EQ(0, InChild([&] {
                  int fd;
                  return Connect(AF_INET, s.tcpPort, fd) == EPERM ? 0 : 1;
              }));
    ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Block}}));
    ASSERT_TRUE(fp->SetLevel(FastLevel::AllowAll));
    EXPECT_EQ(0, InChild([&] {
                  int fd;
                  if (Connect(AF_INET, s.tcpPort, fd) != 0) return 1;
                  return MarkOf(fd) == kTrustMark ? 0 : 2;
              }));
    ASSERT_TRUE(fp->SetLevel(FastLevel::Normal));
    EXPECT_EQ(0, InChild([&] {
                  int fd;
                  return Connect(AF_INET, s.tcpPort, fd) == EPERM ? 0 : 1;
              }));
}

TEST_F(FastPathTest, TheSocketRecordNamesTheProcessWithoutAWalk) {
    Servers s(AF_INET);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        int fd;
        Connect(AF_INET, s.tcpPort, fd);
        const uint64_t cookie = CookieOf(fd);
        (void)!write(fds[1], &cookie, sizeof cookie);
        pause();
        _exit(0);
    }
    uint64_t cookie = 0;
    ASSERT_EQ(read(fds[0], &cookie, sizeof cookie), static_cast<ssize_t>(sizeof cookie));
    const auto rec = fp->FindSocket(cookie);
    char state = 0;
    uint64_t start = 0;
    const bool stat =
        sys::ParseStat(("/proc/" + std::to_string(pid) + "/stat").c_str(), state, start);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
    ASSERT_TRUE(rec.has_value());
    ASSERT_TRUE(stat);
    EXPECT_EQ(rec->pid, pid);
    EXPECT_EQ(rec->startTime, start);
    EXPECT_EQ(rec->uid, getuid());
    EXPECT_EQ(rec->exe, SelfExe());
    EXPECT_FALSE(fp->FindSocket(cookie + 1000000).has_value());
}

TEST_F(FastPathTest, ASocketFromABlockedProgramDoesNotPassAsTrusted) {
    // A blocked program makes a UDP socket and hands it to a trusted one.
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    struct stat st {};
    ASSERT_EQ(::stat(python.c_str(), &st), 0);
    Servers s(AF_INET);
    ASSERT_TRUE(fp->SetVerdicts(
        {{SelfExe(), FastVerdict::Trust}, {{st.st_dev, st.st_ino}, FastVerdict::Block}}));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        const std::string fd = std::to_string(pair[1]);
        execl(python.c_str(), "python3", "-c",
              "import socket,sys\n"
              "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "c=socket.socket(fileno=int(sys.argv[1]))\n"
              "socket.send_fds(c,[b'x'],[u.fileno()])\n"
              "c.recv(1)\n",
              fd.c_str(), nullptr);
        _exit(127);
    }
    close(pair[1]);
    const int passed = RecvFd(pair[0]);
    ASSERT_GE(passed, 0) << "the helper did not pass its socket";
    const int status = InChild([&] {
        if (SendTo(passed, AF_INET, s.udpPort) != EPERM) return 1;
        // A socket the trusted program makes itself is marked.
        const int mine = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (SendTo(mine, AF_INET, s.udpPort) != 0) return 2;
        return MarkOf(mine) == kTrustMark ? 0 : 3;
    });
    close(passed);
    close(pair[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(status, 0);
}

TEST_F(FastPathTest, AMarkOfTrustGoesWhenTheProgramIsNoLongerTrusted) {
    Servers s(AF_INET);
    ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Trust}}));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        char step;
        int r = SendTo(u, AF_INET, s.udpPort) == 0 && MarkOf(u) == kTrustMark ? 0 : 1;
        (void)!write(fds[1], &r, sizeof r);
        (void)!read(fds[1], &step, 1);
        // No longer trusted: the datagram that would leave with the old mark
        // is refused, the mark goes, the next one takes the queue path.
        r = SendTo(u, AF_INET, s.udpPort) == EPERM && MarkOf(u) == 0 ? 0 : 2;
        if (r == 0) r = SendTo(u, AF_INET, s.udpPort) == 0 ? 0 : 3;
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    int r = -1;
    ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(fp->SetVerdicts({}));
    (void)!write(fds[0], "g", 1);
    ASSERT_EQ(read(fds[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(r, 0);
    EXPECT_GE(fp->counters().staleMarks, 1u);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    close(fds[1]);
}

// A socket bound by a trusted program gets the listener mark of the current
// generation; one of an unknown program, one with a mark of its own and one
// that listens without bind() do not. A bound socket that sends keeps it as
// the hooks' own, moved to the current generation while trusted, and loses
// it once not.
TEST_F(FastPathTest, ATrustedProgramsBoundSocketsGetTheListenerMark) {
    constexpr uint32_t kFirst = 0x4f570001, kSecond = 0x4f570002;
    ASSERT_TRUE(fp->SetListenerMark(kFirst));
    Servers s(AF_INET);
    // Sockets made here (this program is their creator), bound in children.
    auto bindIn = [](int fd, int family) {
        return InChild([&] {
            socklen_t len;
            sockaddr_storage any = Loopback(family, 0, len);
            return bind(fd, reinterpret_cast<sockaddr*>(&any), len) == 0 ? 0 : 1;
        });
    };
    const int unknown = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bindIn(unknown, AF_INET), 0);
    EXPECT_EQ(MarkOf(unknown), 0u) << "an unknown program's listener: the queue";

    ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Trust}}));
    const auto before = fp->counters().listeners;
    std::vector<int> trusted;
    for (int family : {AF_INET, AF_INET6})
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            trusted.push_back(socket(family, type | SOCK_CLOEXEC, 0));
            ASSERT_EQ(bindIn(trusted.back(), family), 0);
            EXPECT_EQ(MarkOf(trusted.back()), kFirst) << family << " " << type;
        }
    EXPECT_EQ(fp->counters().listeners, before + 4);
    const int own = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint32_t ownMark = 0x100;
    ASSERT_EQ(setsockopt(own, SOL_SOCKET, SO_MARK, &ownMark, sizeof ownMark), 0);
    ASSERT_EQ(bindIn(own, AF_INET), 0);
    EXPECT_EQ(MarkOf(own), ownMark) << "a mark of its own stays";
    // A guarded port bound by number: no mark (its flows are queued, where
    // the guard sees them).
    ASSERT_TRUE(fp->SetGuardedPorts({s.tcpPort == 40999 ? uint16_t{40998} : uint16_t{40999}}));
    const uint16_t guardedPort = s.tcpPort == 40999 ? 40998 : 40999;
    const int guarded = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(InChild([&] {
                  socklen_t len;
                  sockaddr_storage at = Loopback(AF_INET, guardedPort, len);
                  return bind(guarded, reinterpret_cast<sockaddr*>(&at), len) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(MarkOf(guarded), 0u) << "a guarded port";
    ASSERT_TRUE(fp->SetGuardedPorts({}));
    const int autobound = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(InChild([&] { return listen(autobound, 8) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(MarkOf(autobound), 0u) << "listen() without bind(): no mark";

    // The bound UDP socket sends: still the hooks' own mark, not the trust
    // mark and not "a mark of its own"; a new generation reaches it.
    const int udp = trusted[1];
    EXPECT_EQ(InChild([&] { return SendTo(udp, AF_INET, s.udpPort); }), 0);
    EXPECT_EQ(MarkOf(udp), kFirst);
    ASSERT_TRUE(fp->SetListenerMark(kSecond));
    EXPECT_EQ(InChild([&] { return SendTo(udp, AF_INET, s.udpPort); }), 0);
    EXPECT_EQ(MarkOf(udp), kSecond);
    // Not trusted any more: the datagram that would leave with the mark is
    // refused, the mark goes, the next one takes the queue path.
    ASSERT_TRUE(fp->SetVerdicts({}));
    EXPECT_EQ(InChild([&] { return SendTo(udp, AF_INET, s.udpPort); }), EPERM);
    EXPECT_EQ(MarkOf(udp), 0u);
    EXPECT_EQ(InChild([&] { return SendTo(udp, AF_INET, s.udpPort); }), 0);
    // Without a listener mark the hooks give none.
    ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Trust}}));
    ASSERT_TRUE(fp->SetListenerMark(0));
    const int late = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bindIn(late, AF_INET), 0);
    EXPECT_EQ(MarkOf(late), 0u);
    for (int fd : trusted) close(fd);
    for (int fd : {unknown, own, guarded, autobound, late}) close(fd);
}

// The queue rules of one form, installed by their commands with a listener
// mark, and removed (both forms) at the end. Nothing reads their queue: a
// queued packet passes (bypass) and is counted. Where the kernel lacks
// nftables' queue statement, its rules count and accept instead.
class ListenerRules {
  public:
    ListenerRules(RulesMode mode, uint32_t listenerMark) : mode_(mode) {
        c_.queueNum = 7320;
        c_.trustMark = kTrustMark;
        c_.listenerMark = listenerMark;
        c_.allowInstall = true;
        Remove();
        for (RuleCommand cmd :
             mode == RulesMode::Nftables ? NftInstallCommands(c_) : XtablesInstallCommands(c_)) {
            CommandResult r = RunCommand(cmd);
            if (r.status != 0 && mode == RulesMode::Nftables) {
                const std::string queue = "queue num 7320 bypass";
                for (auto at = cmd.input.find(queue); at != std::string::npos;
                     at = cmd.input.find(queue))
                    cmd.input.replace(at, queue.size(), "accept");
                r = RunCommand(cmd);
                withoutQueue_ = true;
            }
            if (r.status != 0) error += cmd.program + ": " + r.output;
        }
    }
    ~ListenerRules() { Remove(); }
    // Packets the input chain's queue rules counted.
    uint64_t QueuedIn() const {
        uint64_t total = 0;
        for (const RuleCommand& cmd : CounterCommands(c_, mode_)) {
            if (std::find(cmd.args.begin(), cmd.args.end(), kOutChain) != cmd.args.end()) continue;
            std::string listing = RunCommand(cmd).output;
            if (mode_ == RulesMode::Nftables) {
                listing.erase(0, listing.find("chain in "));
                if (withoutQueue_) {
                    const std::string counted = "counter packets ";
                    const auto at = listing.find(counted);
                    if (at != std::string::npos)
                        total += std::strtoull(listing.c_str() + at + counted.size(), nullptr, 10);
                    continue;
                }
            }
            total += ParseQueueRulePackets(listing, mode_);
        }
        return total;
    }
    // xtables: counts, past our rules, the connection requests (SYN) that
    // bear `mark` (none should: ours is never left on a packet; a listener's
    // own packets bear its mark on loopback, but they are no requests).
    void CountMarkAfterUs(uint32_t mark) {
        counted_ = mark;
        for (const std::string* tool : {&c_.iptables, &c_.ip6tables})
            RunCommand({*tool,
                        {"-w", "-t", "filter", "-A", "INPUT", "-p", "tcp", "--syn", "-m",
                         "conntrack", "--ctstate", "NEW", "-m", "mark", "--mark", HexMark(mark)},
                        {}});
    }
    uint64_t CountedAfterUs() const {
        uint64_t total = 0;
        for (const std::string* tool : {&c_.iptables, &c_.ip6tables}) {
            const std::string listing =
                RunCommand(
                    RuleCommand{*tool, {"-w", "-t", "filter", "-L", "INPUT", "-v", "-x", "-n"}, {}})
                    .output;
            std::istringstream lines(listing);
            for (std::string line; std::getline(lines, line);)
                if (line.find("mark match " + HexMark(counted_)) != std::string::npos)
                    total += std::strtoull(line.c_str() + line.find_first_not_of(' '), nullptr, 10);
        }
        return total;
    }
    bool Move(uint32_t mark) {
        for (const RuleCommand& cmd : mode_ == RulesMode::Nftables
                                          ? NftListenerCommands(c_, mark)
                                          : XtablesListenerCommands(c_, mark))
            if (RunCommand(cmd).status != 0) return false;
        return true;
    }
    std::string error;

  private:
    void Remove() {
        for (const RuleCommand& cmd : NftRemoveCommands(c_)) RunCommand(cmd);
        for (const RuleCommand& cmd : XtablesRemoveCommands(c_)) RunCommand(cmd);
        if (counted_ != 0)
            for (const std::string* tool : {&c_.iptables, &c_.ip6tables})
                RunCommand(
                    {*tool,
                     {"-w", "-t", "filter", "-D", "INPUT", "-p", "tcp", "--syn", "-m", "conntrack",
                      "--ctstate", "NEW", "-m", "mark", "--mark", HexMark(counted_)},
                     {}});
    }
    RulesMode mode_;
    RulesConfig c_;
    bool withoutQueue_ = false;
    uint32_t counted_ = 0;
};

// Made here, bound in a child of this program (the hooks exempt the process
// that loaded them), listening.
int Listener(int family, int type, uint32_t ownMark = 0) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (ownMark != 0) setsockopt(fd, SOL_SOCKET, SO_MARK, &ownMark, sizeof ownMark);
    const int bound = InChild([&] {
        socklen_t len;
        sockaddr_storage any = Loopback(family, 0, len);
        return bind(fd, reinterpret_cast<sockaddr*>(&any), len) == 0 ? 0 : 1;
    });
    if (bound != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A trusted listener's new inbound flows never reach the queue, whether the
// packet comes unmarked or with the sender's trust mark (loopback); an
// unknown program's listener, one with a mark of its own, and one bound
// under the previous generation are queued. Both forms of the rules.
TEST_F(FastPathTest, OnlyTheCurrentGenerationsListenersSkipTheInputQueue) {
    constexpr uint32_t kFirst = 0x4f570001, kSecond = 0x4f570002;
    for (RulesMode mode : {RulesMode::Nftables, RulesMode::Xtables}) {
        SCOPED_TRACE(RulesModeName(mode));
        ListenerRules rules(mode, kFirst);
        ASSERT_EQ(rules.error, "");
        ASSERT_TRUE(fp->SetListenerMark(kFirst));
        ASSERT_TRUE(fp->SetVerdicts({}));
        const int unknown = Listener(AF_INET, SOCK_STREAM);
        ASSERT_TRUE(fp->SetVerdicts({{SelfExe(), FastVerdict::Trust}}));
        const int tcp4 = Listener(AF_INET, SOCK_STREAM), tcp6 = Listener(AF_INET6, SOCK_STREAM);
        const int udp4 = Listener(AF_INET, SOCK_DGRAM), own = Listener(AF_INET, SOCK_STREAM, 0x100);
        for (int fd : {unknown, tcp4, tcp6, udp4, own}) ASSERT_GE(fd, 0);
        ASSERT_EQ(MarkOf(tcp4), kFirst);

        if (mode == RulesMode::Xtables) rules.CountMarkAfterUs(kFirst);
        // From this process (exempt: unmarked packets) and from a trusted
        // child (its packets bear the trust mark on loopback).
        const uint64_t start = rules.QueuedIn();
        for (int listener : {tcp4, tcp6}) {
            const int family = listener == tcp4 ? AF_INET : AF_INET6;
            int fd;
            EXPECT_EQ(Connect(family, LocalPort(listener), fd), 0);
            close(fd);
            EXPECT_EQ(InChild([&] {
                          int c;
                          const int r = Connect(family, LocalPort(listener), c);
                          return r != 0 ? 1 : MarkOf(c) == kTrustMark ? 0 : 2;
                      }),
                      0);
        }
        const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(SendTo(u, AF_INET, LocalPort(udp4)), 0);
        char b;
        EXPECT_EQ(recv(udp4, &b, 1, 0), 1);
        EXPECT_EQ(rules.QueuedIn(), start) << "a trusted listener's flow reached the queue";
        if (mode == RulesMode::Xtables) {
            EXPECT_EQ(rules.CountedAfterUs(), 0u) << "a passed packet kept the listener mark";
        }

        for (int listener : {unknown, own}) {
            const uint64_t before = rules.QueuedIn();
            int fd;
            EXPECT_EQ(Connect(AF_INET, LocalPort(listener), fd), 0);
            close(fd);
            EXPECT_GT(rules.QueuedIn(), before) << (listener == own ? "own mark" : "unknown");
        }

        // The next generation: the rules first, then the hooks. The old
        // listener is queued again; one bound now is not.
        ASSERT_TRUE(rules.Move(kSecond));
        ASSERT_TRUE(fp->SetListenerMark(kSecond));
        uint64_t before = rules.QueuedIn();
        int fd;
        EXPECT_EQ(Connect(AF_INET, LocalPort(tcp4), fd), 0);
        close(fd);
        EXPECT_GT(rules.QueuedIn(), before) << "a listener of the old generation passed";
        const int fresh = Listener(AF_INET, SOCK_STREAM);
        ASSERT_EQ(MarkOf(fresh), kSecond);
        before = rules.QueuedIn();
        EXPECT_EQ(Connect(AF_INET, LocalPort(fresh), fd), 0);
        close(fd);
        EXPECT_EQ(rules.QueuedIn(), before);
        for (int l : {unknown, tcp4, tcp6, udp4, own, fresh, u}) close(l);
    }
}

// Connections made and accepted are reported with their ends and their
// processes (the connecting child; the listener's binder for the accepted
// end), and each is reported closed by its cookie.
TEST_F(FastPathTest, ConnectionsMadeAcceptedAndClosedAreReportedWithTheirProcesses) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        std::vector<FastTraffic> before;
        fp->DrainTraffic([&](const FastTraffic& t) { before.push_back(t); });
        Servers s(family);
        int up[2], down[2];
        ASSERT_EQ(pipe(up), 0);
        ASSERT_EQ(pipe(down), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            int fd;
            const int rc = Connect(family, s.tcpPort, fd);
            const uint64_t cookie = CookieOf(fd);
            (void)!write(up[1], &cookie, sizeof cookie);
            char byte;
            (void)!read(down[0], &byte, 1);  // until the test's end has closed
            close(fd);
            _exit(rc);
        }
        uint64_t clientCookie = 0;
        ASSERT_EQ(read(up[0], &clientCookie, sizeof clientCookie),
                  static_cast<ssize_t>(sizeof clientCookie));
        const int accepted = accept(s.tcp, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        const uint64_t acceptedCookie = CookieOf(accepted);
        close(accepted);
        (void)!write(down[1], "x", 1);
        int status = 0;
        waitpid(pid, &status, 0);
        for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        std::vector<FastTraffic> seen;
        for (int i = 0; i < 100 && seen.size() < 4; ++i) {
            fp->DrainTraffic([&](const FastTraffic& t) { seen.push_back(t); });
            if (seen.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto find = [&](FastTraffic::Kind kind, uint64_t cookie) -> const FastTraffic* {
            for (const FastTraffic& t : seen)
                if (t.kind == kind && t.cookie == cookie) return &t;
            return nullptr;
        };
        const FastTraffic* out = find(FastTraffic::Kind::Opened, clientCookie);
        const FastTraffic* in = find(FastTraffic::Kind::Accepted, acceptedCookie);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(in, nullptr);
        EXPECT_NE(find(FastTraffic::Kind::Closed, clientCookie), nullptr);
        EXPECT_NE(find(FastTraffic::Kind::Closed, acceptedCookie), nullptr);

        ASSERT_TRUE(out->owner.has_value());
        EXPECT_EQ(out->owner->pid, pid);
        EXPECT_EQ(out->owner->exe, SelfExe());
        EXPECT_EQ(out->flow.family, family);
        EXPECT_EQ(out->flow.protocol, IPPROTO_TCP);
        EXPECT_FALSE(out->flow.inbound);
        EXPECT_EQ(out->flow.remotePort, s.tcpPort);
        ASSERT_TRUE(in->owner.has_value());
        EXPECT_EQ(in->owner->pid, getpid());
        EXPECT_TRUE(in->flow.inbound);
        EXPECT_EQ(in->flow.localPort, s.tcpPort);
        // The two ends of one connection.
        EXPECT_EQ(in->flow.remotePort, out->flow.localPort);
        EXPECT_EQ(in->flow.remoteAddress, out->flow.localAddress);
        EXPECT_EQ(in->flow.localAddress, out->flow.remoteAddress);
        socklen_t len;
        const sockaddr_storage lo = Loopback(family, 0, len);
        const auto* bytes = family == AF_INET
                                ? reinterpret_cast<const uint8_t*>(
                                      &reinterpret_cast<const sockaddr_in*>(&lo)->sin_addr)
                                : reinterpret_cast<const uint8_t*>(
                                      &reinterpret_cast<const sockaddr_in6*>(&lo)->sin6_addr);
        EXPECT_TRUE(std::equal(bytes, bytes + (family == AF_INET ? 4 : 16),
                               out->flow.remoteAddress.begin()));
    }
    EXPECT_EQ(fp->counters().trafficLost, 0u);
}

TEST(FastPathMounts, TheCgroup2MountIsFoundOnAHybridLayout) {
    const std::string mountinfo =
        "25 30 0:23 / /sys rw - sysfs sysfs rw\n"
        "31 25 0:26 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro\n"
        "40 31 0:38 /sub /elsewhere rw,relatime - cgroup2 cgroup2 rw\n"
        "41 31 0:38 / /sys/fs/cgroup/uni\\040fied rw,relatime shared:10 - cgroup2 cgroup2 rw\n"
        "42 31 0:39 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    EXPECT_EQ(FindCgroup2Mount(mountinfo), "/sys/fs/cgroup/uni fied");
    EXPECT_EQ(FindCgroup2Mount("42 31 0:39 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"), "");
}

}  // namespace
}  // namespace ov
