// The firewall service as it runs for real, in the sandbox: ovfwd started
// as root from a program folder of its own, windows of several users
// connecting to its control socket, and programs of several users
// connecting to a server of the test.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "enforce/Gate.h"
#include "platform/fake/FakePlatform.h"
#include "platform/linux/KernelRules.h"
#include "platform/linux/LinuxGateParts.h"
#include "platform/linux/NfQueue.h"
#include "protocol/Messages.h"
#include "service/CycleTrigger.h"
#include "service/Firewall.h"
#include "service/GateKeeper.h"
#include "service/ServiceConfig.h"
#include "system/DnsResponder.h"
#include "system/SystemSupport.h"

namespace ov::test {
namespace {

using namespace std::chrono_literals;

constexpr gid_t kAdminGroup = 4500;
constexpr uid_t kAdmin = 4501;  // a desktop user in the administrators' group
constexpr uid_t kPlain = 4502;  // a desktop user who is not
constexpr uid_t kOther = 4503;  // owns programs, has no window

// Drops to `uid` (with the administrators' group when asked) in a child.
void BecomeUser(uid_t uid, bool admin) {
    const gid_t groups[] = {kAdminGroup};
    if (setgroups(admin ? 1 : 0, groups) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        _exit(3);
}

// A connection to the unix socket at `path`, -1 when refused.
int ConnectUnix(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

// One byte carrying one descriptor.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

// One window program's connection, made by a process of `uid`.
class Window {
  public:
    Window(const std::string& socketPath, uid_t uid, bool admin) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            BecomeUser(uid, admin);
            const int fd = ConnectUnix(socketPath);
            if (fd < 0) _exit(4);
            // Hand the connection to the test: its peer stays this user.
            FdMessage m;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            _exit(sendmsg(pair[1], &m.msg, 0) == 1 ? 0 : 5);
        }
        close(pair[1]);
        FdMessage m;
        if (recvmsg(pair[0], &m.msg, MSG_CMSG_CLOEXEC) == 1) {
            if (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c != nullptr && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd_, CMSG_DATA(c), sizeof fd_);
        }
        close(pair[0]);
        waitpid(pid, nullptr, 0);
    }
    ~Window() { Close(); }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    bool Ok() const { return fd_ >= 0; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool SendRaw(const std::string& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool Send(const proto::Request& r) { return SendRaw(proto::EncodeRequest(r)); }

    // The next event within `limit`; nullopt on time-out or a closed connection.
    std::optional<proto::Event> Next(std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto body = reader_.Next())
                return proto::DecodeEvent(reinterpret_cast<const uint8_t*>(body->data()),
                                          body->size());
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            reader_.Feed(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits for the first event of type T, passing over others.
    template <class T>
    std::optional<T> WaitFor(std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto e = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!e) {
                if (closed_) return std::nullopt;
                continue;
            }
            if (auto* t = std::get_if<T>(&*e)) return *t;
        }
        return std::nullopt;
    }
    bool Closed() {
        while (!closed_ && Next(2s)) {
        }
        return closed_;
    }
    // Waits for a list of the main window that `wanted` accepts, passing
    // over other events and other lists.
    bool WaitForList(const std::function<bool(const proto::List&)>& wanted,
                     std::chrono::milliseconds limit = 5s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto list =
                WaitFor<proto::List>(std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now()));
            if (!list) return false;
            if (wanted(*list)) return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
    bool closed_ = false;
    proto::FrameReader reader_{proto::kMaxEvent};
};

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string refusal = SandboxRefusal(); !refusal.empty()) GTEST_FAIL() << refusal;
        ASSERT_EQ(geteuid(), 0u) << "the service runs as root";
        prog = folder.path();
        chmod(prog.c_str(), 0755);
        namespace fs = std::filesystem;
        fs::copy_file(OV_SERVICE, prog + "/ovfwd");
        fs::copy_file(OV_LISTING_TOOL, prog + "/ovnetstat");
        fs::copy_file(std::string(OV_SOURCE_DIR) + "/data/Guard.dat", prog + "/Guard.dat");
        chmod((prog + "/Guard.dat").c_str(), 0644);
        mkdir((prog + "/run").c_str(), 0755);
        socketPath = prog + "/run/control";
        // The test's own process and its server are trusted.
        const std::string self = ReadLink("/proc/self/exe");
        WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n");
        chmod((prog + "/Firewall.dat").c_str(), 0644);

        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = 0;
        sockaddr_storage a = Loopback(AF_INET, 0, len);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(listen(listener, 64), 0);
        port = LocalPort(listener);
    }
    void TearDown() override {
        StopService(SIGTERM);
        if (listener >= 0) close(listener);
        // A failure tells its story: the ends of the service's output and logs.
        if (HasFailure()) {
            // The last 40 lines.
            const auto tail = [](const std::string& text) {
                std::size_t at = text.size();
                for (int lines = 0; at > 0; --at)
                    if (text[at - 1] == '\n' && at < text.size() && ++lines == 40) break;
                return text.substr(at);
            };
            const std::string output = ReadFile(ServiceLogPath());
            std::cerr << "--- service output:\n"
                      << tail(output.substr(
                             std::min<std::size_t>(serviceLogStart.value_or(0), output.size())))
                      << "--- security log:\n"
                      << tail(SecurityLog()) << "--- traffic log:\n"
                      << tail(TrafficLog());
        }
    }

    // Starts ovfwd and waits until its kernel hooks decide.
    void StartWithTheKernelDeciding() {
        StartService();
        ASSERT_TRUE(WaitUntil([&] {
            return SecurityLog().find("Jádro samo rozhoduje") != std::string::npos;
        })) << SecurityLog();
    }

    // The service's standard error, shared by the tests of this process.
    std::string ServiceLogPath() const {
        return prog + "/../service-" + std::to_string(getpid()) + ".log";
    }
    // Starts ovfwd from the program folder; its standard error goes to `log`.
    pid_t StartService(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        const std::string log = ServiceLogPath();
        // What this test's services write starts here.
        if (!serviceLogStart) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(log, ec);
            serviceLogStart = ec ? 0 : static_cast<std::size_t>(size);
        }
        service = fork();
        if (service == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) dup2(fd, 2);
            setenv("OV_FW_SOCKET", socketPath.c_str(), 1);
            setenv("OV_FW_ADMIN_GID", std::to_string(kAdminGroup).c_str(), 1);
            // The site's folder of the test (by default one that does not exist).
            setenv("OV_FW_SITE_DIR", (siteDir.empty() ? prog + "/no-site" : siteDir).c_str(), 1);
            if (descriptorLimit > 0) {
                const rlimit lim{descriptorLimit, descriptorLimit};
                setrlimit(RLIMIT_NOFILE, &lim);
            }
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            const std::string exe = prog + "/ovfwd";
            execl(exe.c_str(), exe.c_str(), nullptr);
            _exit(127);
        }
        // Connections are taken once the gate decides.
        if (!WaitUntil([&] {
                const int fd = ConnectUnix(socketPath);
                if (fd >= 0) close(fd);
                return fd >= 0;
            })) {
            ADD_FAILURE() << "the service did not listen; its log:\n" << ReadFile(log);
        }
        return service;
    }
    void StopService(int sig) {
        if (service <= 0) return;
        kill(service, sig);
        waitpid(service, nullptr, 0);
        service = -1;
    }

    // A program of `uid` (python, a program no rule names) holding a
    // connection to the test's server.
    pid_t Program(uid_t uid) {
        const std::string code = "import socket,time\ns=socket.create_connection(('127.0.0.1'," +
                                 std::to_string(port) + "))\ntime.sleep(600)\n";
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            BecomeUser(uid, false);
            execl("/usr/bin/python3", "python3", "-c", code.c_str(), nullptr);
            _exit(127);
        }
        helpers.Adopt(pid);
        AcceptWithin(500ms);
        return pid;
    }
    // Python `code` run as `uid`, adopted by the helpers; its standard output
    // is the read end returned in `out` (closed by the caller).
    pid_t Python(uid_t uid, const std::string& code, int& out) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(ends[1], 1);
            BecomeUser(uid, false);
            execl("/usr/bin/python3", "python3", "-c", code.c_str(), nullptr);
            _exit(127);
        }
        close(ends[1]);
        out = ends[0];
        if (pid > 0) helpers.Adopt(pid);
        return pid;
    }
    // A server in Python run as `uid`, bound to 127.0.0.1 (with `ownMark`
    // when not 0), that sends "k" on each connection it takes; its port and
    // the mark its socket has once bound.
    pid_t Server(uid_t uid, uint32_t ownMark, uint16_t& at, uint32_t& mark) {
        int out = -1;
        const pid_t pid =
            Python(uid,
                   "import socket\n"
                   "s=socket.socket()\n" +
                       (ownMark != 0 ? "s.setsockopt(socket.SOL_SOCKET,socket.SO_MARK," +
                                           std::to_string(ownMark) + ")\n"
                                     : std::string()) +
                       "s.bind(('127.0.0.1',0))\n"
                       "s.listen(16)\n"
                       "print(s.getsockname()[1],s.getsockopt(socket.SOL_SOCKET,"
                       "socket.SO_MARK),flush=True)\n"
                       "while True:\n"
                       "    c,_=s.accept()\n"
                       "    c.send(b'k')\n"
                       "    c.close()\n",
                   out);
        if (pid <= 0) return pid;
        const std::string said = Printed(out, 1);
        close(out);
        unsigned p = 0, m = 0;
        if (std::sscanf(said.c_str(), "%u %u", &p, &m) != 2) return -1;
        at = static_cast<uint16_t>(p);
        mark = m;
        return pid;
    }
    // WriteRules in one step: the service, watching, never reads half a file.
    void ReplaceRules(const std::string& more) {
        const std::string file = prog + "/Firewall.dat";
        WriteFile(file + ".new", "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + more);
        chmod((file + ".new").c_str(), 0644);
        rename((file + ".new").c_str(), file.c_str());
    }
    // A connection that reached the test's server within `limit`.
    bool AcceptWithin(std::chrono::milliseconds limit) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        accepted.push_back(conn);
        return true;
    }
    static char State(pid_t pid) {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(") ");
        return close == std::string::npos ? 0 : stat[close + 2];
    }
    std::string Rules() { return ReadFile(prog + "/Firewall.dat"); }
    // Firewall.dat with the test's own program trusted and `more` lines.
    void WriteRules(const std::string& more) {
        WriteFile(prog + "/Firewall.dat",
                  "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + more);
    }
    // What a program printed on `fd` until `lines` lines or `limit`.
    static std::string Printed(int fd, int lines, std::chrono::milliseconds limit = 20s) {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::count(text.begin(), text.end(), '\n') < lines) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Every line of one log ("Traffic", "Security") so far.
    std::string LogText(const char* which) {
        std::string all;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(prog + "/Logs/" + which, ec))
            all += ReadFile(f.path());
        return all;
    }
    std::string TrafficLog() { return LogText("Traffic"); }
    // The refusals of `path` in the traffic log: its "Blocked" lines, and
    // the refusals counted in its summing-up lines.
    static std::size_t BlockedCount(const std::string& traffic, const std::string& path) {
        std::size_t n = 0;
        const std::string head = "Blocked - " + path + " ";
        const std::string more = "Dalších ";
        for (std::size_t at = traffic.find(head); at != std::string::npos;
             at = traffic.find(head, at + 1)) {
            const std::size_t body = at + head.size();
            if (traffic.compare(body, more.size(), more) == 0)
                n += std::strtoull(traffic.c_str() + body + more.size(), nullptr, 10);
            else
                ++n;
        }
        return n;
    }
    // Packets the kernel rules' output chains sent to the queue so far: a
    // program whose connections never reach the queue leaves it unchanged.
    static uint64_t QueuedOut() {
        RulesConfig c;
        uint64_t total = 0;
        for (RulesMode mode : {RulesMode::Nftables, RulesMode::Xtables}) {
            bool any = false;
            for (const RuleCommand& cmd : CounterCommands(c, mode)) {
                if (mode == RulesMode::Xtables &&
                    std::find(cmd.args.begin(), cmd.args.end(), kOutChain) == cmd.args.end())
                    continue;
                const CommandResult r = RunCommand(cmd);
                if (r.status != 0) continue;
                std::string listing = r.output;
                if (mode == RulesMode::Nftables) {
                    // The output chain only.
                    const auto in = listing.find("chain in ");
                    if (in != std::string::npos) listing.erase(in);
                }
                any = true;
                total += ParseQueueRulePackets(listing, mode);
            }
            if (any) return total;
        }
        return total;
    }
    std::string SecurityLog() { return LogText("Security"); }
    // The [RULES] section alone (connection marks come and go).
    static std::string RuleSectionOf(const std::string& file) {
        const auto start = file.find("[RULES]");
        if (start == std::string::npos) return {};
        const auto end = file.find("\n[", start);
        std::string section =
            file.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!section.empty() && (section.back() == '\r' || section.back() == '\n'))
            section.pop_back();
        return section;
    }
    std::string RuleSection() { return RuleSectionOf(Rules()); }

    TempFolder folder;
    Helpers helpers;
    std::string prog, socketPath;
    pid_t service = -1;
    // Where this test's part of the service's output begins, once it started one.
    std::optional<std::size_t> serviceLogStart;
    rlim_t descriptorLimit = 0;  // the service's, when set
    std::string siteDir;         // the site's rules, when set
    int listener = -1;
    uint16_t port = 0;
    std::vector<int> accepted;
};

// A client in Python (a program no rule names unless a test gives it one):
// `count` connections (TCP) or datagrams (UDP) of `bytes` each to the
// server; prints how many connects failed.
std::string ClientCode(const char* proto, int family, uint16_t port, int count, int bytes) {
    const std::string host = family == AF_INET6 ? "::1" : "127.0.0.1";
    const std::string fam = family == AF_INET6 ? "socket.AF_INET6" : "socket.AF_INET";
    const std::string kind =
        std::string(proto) == "udp" ? "socket.SOCK_DGRAM" : "socket.SOCK_STREAM";
    return "import socket\nfailed=0\nfor i in range(" + std::to_string(count) +
           "):\n    s=socket.socket(" + fam + "," + kind + ")\n    try:\n        s.connect(('" +
           host + "'," + std::to_string(port) + "))\n        s.sendall(b'x'*" +
           std::to_string(bytes) +
           ")\n    except OSError:\n        failed+=1\n    s.close()\nprint(failed)\n";
}

TEST_F(ServiceTest, RefusesAProgramFolderOthersMayWrite) {
    for (const char* what : {"folder", "Guard.dat"}) {
        const std::string path = std::string(what) == "folder" ? prog : prog + "/" + what;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        chmod(path.c_str(), st.st_mode | S_IWOTH);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("OV_FW_SOCKET", socketPath.c_str(), 1);
            const std::string exe = prog + "/ovfwd";
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(exe.c_str(), exe.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 78) << what;
        EXPECT_FALSE(std::filesystem::exists(socketPath)) << what;
        chmod(path.c_str(), st.st_mode);
    }
}

TEST_F(ServiceTest, KeepsOnlyTheCapabilitiesItUses) {
    const pid_t pid = StartService();
    // CAP_DAC_READ_SEARCH 2, CAP_KILL 5, CAP_NET_ADMIN 12, CAP_SYS_PTRACE 19,
    // CAP_PERFMON 38, CAP_BPF 39.
    const unsigned long long expected =
        (1ull << 2) | (1ull << 5) | (1ull << 12) | (1ull << 19) | (1ull << 38) | (1ull << 39);
    auto mask = [&](const char* field) {
        const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find(field);
        return at == std::string::npos ? 0ull : std::stoull(status.substr(at + 8, 16), nullptr, 16);
    };
    // Dropped right after the socket is there.
    EXPECT_TRUE(WaitUntil([&] { return mask("CapEff:\t") == expected; })) << mask("CapEff:\t");
    EXPECT_EQ(mask("CapPrm:\t"), expected);
    EXPECT_EQ(mask("CapBnd:\t"), expected);
}

TEST_F(ServiceTest, AMalformedOrOversizedMessageClosesOnlyItsOwnConnection) {
    StartService();
    Window good(socketPath, kAdmin, true);
    ASSERT_TRUE(good.Ok());
    ASSERT_TRUE(good.WaitFor<proto::Status>().has_value());
    const std::string bad[] = {
        std::string("\0\0\0\x03\xff\xff\xff", 7),  // not CBOR
        std::string("\x7f\xff\xff\xff", 4),        // far beyond the limit
        std::string("\0\0\0\x15", 4) + std::string(20, '\x81') + std::string(1, '\0'),  // too deep
    };
    for (const std::string& frame : bad) {
        Window evil(socketPath, kPlain, false);
        ASSERT_TRUE(evil.Ok());
        evil.SendRaw(frame);
        EXPECT_TRUE(evil.Closed());
    }
    // The other window is still served.
    ASSERT_TRUE(good.Send(proto::GetRules{}));
    const auto rules = good.WaitFor<proto::Rules>();
    ASSERT_TRUE(rules.has_value());
    EXPECT_EQ(rules->rows.size(), 1u);
}

TEST_F(ServiceTest, AnotherUsersWindowIsNotAskedAndChangesNoRule) {
    StartService();
    Window plain(socketPath, kPlain, false);
    ASSERT_TRUE(plain.Ok());
    const auto status = plain.WaitFor<proto::Status>();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->admin);

    const std::string before = Rules();
    plain.Send(proto::SetRule{"/usr/bin/python3.11", "2"});
    EXPECT_TRUE(plain.WaitFor<proto::Refused>().has_value());
    plain.Send(proto::SetLevel{SecurityLevel::AllowAll});
    EXPECT_TRUE(plain.WaitFor<proto::Refused>().has_value());
    EXPECT_EQ(RuleSection(), RuleSectionOf(before));
    // A refusal names the request, for the window that made it, and what
    // the user lacks: the administrators' group (here without a name).
    plain.Send(proto::ClearLog{true});
    const auto cleared = plain.WaitFor<proto::Refused>();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->request, "clear");
    EXPECT_NE(cleared->what.find("skupiny " + std::to_string(kAdminGroup)), std::string::npos)
        << cleared->what;

    // A program of someone else: no question reaches this window, and with
    // nobody who may answer it is not frozen.
    const pid_t other = Program(kOther);
    EXPECT_FALSE(plain.WaitFor<proto::Question>(1500ms).has_value());
    EXPECT_NE(State(other), 'T');
    // An answer to a question this window was never asked changes nothing.
    plain.Send(proto::Answer{1, ConsentAnswer::Yes, true});
    plain.Send(proto::Answer{2, ConsentAnswer::No, true});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(RuleSection(), RuleSectionOf(before));
    EXPECT_NE(State(other), 'T');
}

// A plain user's window sees the rules of programs in folders he may list
// (none in a folder closed to him) and changes none of them; a dangerous
// port taken by his own program warns his window and the administrators',
// never another plain user's.
TEST_F(ServiceTest, APlainUsersWindowSeesWhatItMayAndIsWarnedAboutItsOwnPorts) {
    // No trusted host: the warning comes for a connection from loopback.
    WriteFile(prog + "/Guard.dat", "[HACKERS]\r\n31337=používán zadními vrátky\r\n");
    chmod((prog + "/Guard.dat").c_str(), 0644);
    mkdir((prog + "/private").c_str(), 0700);
    WriteRules("/usr/bin/ovfw-visible=1\r\n" + prog + "/private/tool=1\r\n" +
               "/usr/bin/python3.11=2\r\n");
    StartService();
    Window plain(socketPath, kPlain, false);
    Window other(socketPath, kOther, false);
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(plain.Ok() && other.Ok() && admin.Ok());
    ASSERT_TRUE(plain.WaitFor<proto::Status>().has_value());

    ASSERT_TRUE(plain.Send(proto::GetRules{}));
    const auto rules = plain.WaitFor<proto::Rules>();
    ASSERT_TRUE(rules.has_value());
    std::vector<std::string> paths;
    for (const auto& r : rules->rows) paths.push_back(r.path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/usr/bin/ovfw-visible"), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), prog + "/private/tool"), paths.end());
    ASSERT_TRUE(admin.Send(proto::GetRules{}));
    const auto all = admin.WaitFor<proto::Rules>();
    ASSERT_TRUE(all.has_value());
    EXPECT_TRUE(std::any_of(all->rows.begin(), all->rows.end(), [&](const proto::RuleRow& r) {
        return r.path == prog + "/private/tool";
    }));
    const std::string before = RuleSection();
    ASSERT_TRUE(plain.Send(proto::SetRule{"/usr/bin/ovfw-visible", "2"}));
    EXPECT_TRUE(plain.WaitFor<proto::Refused>().has_value());
    EXPECT_EQ(RuleSection(), before);

    // The plain user's server takes a connection on the dangerous port.
    int out = -1;
    Python(kPlain,
           "import socket,time\ns=socket.socket()\n"
           "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "s.bind(('127.0.0.1',31337))\ns.listen(4)\nprint('ready',flush=True)\n"
           "c=s.accept()\ntime.sleep(600)\n",
           out);
    ASSERT_NE(Printed(out, 1).find("ready"), std::string::npos);
    close(out);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage to = Loopback(AF_INET, 31337, len);
    // The guard cuts the connection as soon as the server's end is made,
    // which may be before connect() returns here: reset or aborted, never
    // refused.
    const int connected = connect(client, reinterpret_cast<sockaddr*>(&to), len) == 0 ? 0 : errno;
    ASSERT_TRUE(connected == 0 || connected == ECONNRESET || connected == ECONNABORTED)
        << strerror(connected);
    const auto warned = plain.WaitFor<proto::Warning>(20s);
    close(client);
    ASSERT_TRUE(warned.has_value()) << SecurityLog();
    EXPECT_EQ(warned->text.rfind("Port 31337 ", 0), 0u) << warned->text;
    EXPECT_TRUE(admin.WaitFor<proto::Warning>(5s).has_value());
    EXPECT_FALSE(other.WaitFor<proto::Warning>(1500ms).has_value());
}

TEST_F(ServiceTest, OwnProgramIsFrozenAndAskedAnotherUsersOnlyAsked) {
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.Ok());
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());

    const pid_t mine = Program(kAdmin);
    const auto q1 = admin.WaitFor<proto::Question>();
    ASSERT_TRUE(q1.has_value());
    EXPECT_EQ(q1->request.Conn.ProcessId, mine);
    EXPECT_EQ(q1->request.Uid, kAdmin);
    EXPECT_TRUE(WaitUntil([&] { return State(mine) == 'T'; }));

    // "Ano" without keeping it: the program runs again, nothing stored.
    const std::string before = Rules();
    admin.Send(proto::Answer{q1->request.Id, ConsentAnswer::Yes, false});
    EXPECT_TRUE(WaitUntil([&] { return State(mine) != 'T'; }));
    EXPECT_EQ(RuleSection(), RuleSectionOf(before));
}

// Every process of a program waits for the one answer: the child a program
// forked while holding its socket, and a second process of the same program
// met while the question is open, are frozen with it and thawed by "Ano".
TEST_F(ServiceTest, EveryProcessOfTheProgramAskedAboutWaitsFrozen) {
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());

    const std::string code =
        "import socket,os,sys,time\ns=socket.socket()\npid=os.fork()\nif pid==0:\n"
        "    time.sleep(600)\n    sys.exit(0)\nprint(pid,flush=True)\n"
        "s.connect(('127.0.0.1'," +
        std::to_string(port) + "))\ntime.sleep(600)\n";
    int out = -1;
    const pid_t parent = Python(kAdmin, code, out);
    ASSERT_GT(parent, 0);
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && read(out, &c, 1) == 1) line += c;
    close(out);
    const pid_t child = std::atoi(line.c_str());
    ASSERT_GT(child, 0) << line;
    helpers.Adopt(child);

    const auto q = admin.WaitFor<proto::Question>();
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(WaitUntil([&] { return State(parent) == 'T' && State(child) == 'T'; }))
        << "parent " << State(parent) << ", child " << State(child);
    const pid_t second = Program(kAdmin);
    EXPECT_TRUE(WaitUntil([&] { return State(second) == 'T'; })) << State(second);
    EXPECT_FALSE(admin.WaitFor<proto::Question>(500ms).has_value()) << "asked twice";
    EXPECT_TRUE(accepted.empty());

    admin.Send(proto::Answer{q->request.Id, ConsentAnswer::Yes, false});
    for (const pid_t pid : {parent, child, second})
        EXPECT_TRUE(WaitUntil([&] { return State(pid) == 'S'; })) << pid;
    EXPECT_TRUE(AcceptWithin(10s));
    EXPECT_TRUE(AcceptWithin(10s));
}

TEST_F(ServiceTest, AnotherUsersProgramIsAskedAboutAndNeverFrozen) {
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    const pid_t theirs = Program(kOther);
    const auto q = admin.WaitFor<proto::Question>();
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->request.Conn.ProcessId, theirs);
    EXPECT_EQ(q->request.Uid, kOther);
    std::this_thread::sleep_for(500ms);
    EXPECT_NE(State(theirs), 'T');
    EXPECT_NE(State(theirs), 0);
}

TEST_F(ServiceTest, AWindowGoingAwayThawsWhatWasFrozenForIt) {
    StartService();
    auto admin = std::make_unique<Window>(socketPath, kAdmin, true);
    ASSERT_TRUE(admin->WaitFor<proto::Status>().has_value());
    const pid_t mine = Program(kAdmin);
    ASSERT_TRUE(admin->WaitFor<proto::Question>().has_value());
    ASSERT_TRUE(WaitUntil([&] { return State(mine) == 'T'; }));
    admin.reset();  // the window program crashed or was killed
    EXPECT_TRUE(WaitUntil([&] { return State(mine) != 'T'; }));
    EXPECT_TRUE(WaitUntil([&] { return kill(service, 0) == 0; }, 10ms)) << "the service goes on";
}

// Under rule Block not one byte leaves: short TCP connections and UDP
// datagrams, IPv4 and IPv6, each attempt refused at once and logged.
TEST_F(ServiceTest, TheGateLetsNoByteOfABlockedProgramThrough) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    StartService();
    for (int family : {AF_INET, AF_INET6}) {
        for (const char* proto : {"tcp", "udp"}) {
            // The test's own server: a listener for TCP, a bound socket for UDP.
            const bool udp = std::string(proto) == "udp";
            const int server = socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
            socklen_t len = 0;
            sockaddr_storage a = Loopback(family, 0, len);
            ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), len), 0);
            if (!udp) {
                ASSERT_EQ(listen(server, 64), 0);
            }
            const uint16_t serverPort = LocalPort(server);
            const std::string code =
                ClientCode(proto, family, serverPort, 10, 65536 / (udp ? 8 : 1));
            const std::string out = prog + "/../client-" + std::to_string(getpid()) + ".out";
            const pid_t client = fork();
            if (client == 0) {
                const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, 1);
                execl(python.c_str(), "python3", "-c", code.c_str(), nullptr);
                _exit(127);
            }
            int status = 0;
            ASSERT_EQ(waitpid(client, &status, 0), client);
            // Nothing arrived: no connection was taken, no datagram read.
            pollfd p{server, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 300), 0) << proto << " " << family;
            if (!udp) {
                EXPECT_EQ(ReadFile(out), "10\n") << "every connect fails at once";
            }
            close(server);
        }
    }
    // Each refused TCP connection is in the log, and so is each UDP flow:
    // a line of its own, or counted in a line that sums up those refused in
    // the kernel within a second.
    std::string traffic;
    EXPECT_TRUE(WaitUntil([&] {
        traffic = TrafficLog();
        return BlockedCount(traffic, python) >= 2u * 10u;
    })) << traffic;
}

// Runs `code` with the program file `exe` (a python) to its end and
// returns what it printed.
std::string RunProgram(const std::string& exe, const std::string& code) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ends[1], 1);
        execl(exe.c_str(), "python3", "-c", code.c_str(), nullptr);
        _exit(127);
    }
    close(ends[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(ends[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

// One TCP connect to 127.0.0.1:port: prints "ok", or the errno's name.
std::string ConnectCode(uint16_t port, int ownMark = 0, const char* host = "127.0.0.1") {
    return "import socket,errno\ns=socket.socket()\n" +
           (ownMark
                ? "s.setsockopt(socket.SOL_SOCKET,socket.SO_MARK," + std::to_string(ownMark) + ")\n"
                : std::string()) +
           "try:\n    s.connect(('" + host + "'," + std::to_string(port) +
           "))\n    r='ok'\nexcept OSError as e:\n    r=errno.errorcode.get(e.errno,'?')\n"
           "print(r,s.getsockopt(socket.SOL_SOCKET,socket.SO_MARK))\n";
}

// With the kernel deciding: a blocked program's connect fails at once in the
// kernel and none of it is queued; a trusted one's connections never reach
// the queue; a rule changed by hand applies to the next connect.
TEST_F(ServiceTest, TheKernelDecidesTrustedAndBlockedProgramsWithoutTheQueue) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string self = ReadLink("/proc/self/exe");
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=1\r\n");
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());

    const uint64_t before = QueuedOut();
    const std::string blocked = RunProgram(python, ClientCode("tcp", AF_INET, port, 20, 10) +
                                                       ClientCode("udp", AF_INET, port, 20, 10));
    EXPECT_EQ(blocked, "20\n20\n") << "every connect fails at once";
    EXPECT_EQ(RunProgram(python, ConnectCode(port)), "EPERM 0\n") << "refused in the kernel";
    EXPECT_FALSE(AcceptWithin(300ms));
    EXPECT_EQ(QueuedOut(), before) << "a blocked program's packets reached the queue";
    std::string traffic;
    EXPECT_TRUE(WaitUntil([&] {
        traffic = TrafficLog();
        return BlockedCount(traffic, python) >= 21u;
    })) << traffic;

    // Trusted, by a rule edited by hand: the next connect goes through
    // marked, and never reaches the queue.
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=2\r\n");
    EXPECT_TRUE(
        WaitUntil([&] { return RunProgram(python, ConnectCode(port)).rfind("ok ", 0) == 0; }));
    const uint64_t trustedBefore = QueuedOut();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(RunProgram(python, ConnectCode(port)), "ok " + std::to_string(kTrustMark) + "\n");
        EXPECT_TRUE(AcceptWithin(10s));
    }
    EXPECT_EQ(QueuedOut(), trustedBefore) << "a trusted program's connection reached the queue";

    // Ask: the queue path again, as before.
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=0\r\n");
    EXPECT_TRUE(WaitUntil([&] {
        const uint64_t q = QueuedOut();
        RunProgram(python, ConnectCode(port));
        for (int fd : accepted) close(fd);
        accepted.clear();
        AcceptWithin(100ms);
        return QueuedOut() > q;
    }));
}

// Packets the kernel rules' input chains sent to the queue so far (the
// listener chains of xtables included).
uint64_t QueuedIn() {
    RulesConfig c;
    c.trustMark = kTrustMark;
    c.listenerMark = kListenerMarkBase | 1;
    for (RulesMode mode : {RulesMode::Nftables, RulesMode::Xtables}) {
        uint64_t total = 0;
        bool any = false;
        for (const RuleCommand& cmd : CounterCommands(c, mode)) {
            if (std::find(cmd.args.begin(), cmd.args.end(), kOutChain) != cmd.args.end()) continue;
            const CommandResult r = RunCommand(cmd);
            if (r.status != 0) continue;
            std::string listing = r.output;
            if (mode == RulesMode::Nftables) {
                const auto in = listing.find("chain in ");
                if (in == std::string::npos) continue;
                listing.erase(0, in);
            }
            any = true;
            total += ParseQueueRulePackets(listing, mode);
        }
        if (any) return total;
    }
    return 0;
}

// A TCP connect from this (trusted) program to 127.0.0.1:port: "k" when the
// server's byte came, the errno's name otherwise; "held" when neither came
// within `limit`.
std::string TalkTo(uint16_t port, std::chrono::milliseconds limit = 5s) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t len;
    sockaddr_storage to = Loopback(AF_INET, port, len);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) {
        out = strerrorname_np(errno);
    } else {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
            out = "held";
        } else {
            char b = 0;
            const ssize_t n = recv(fd, &b, 1, 0);
            out = n == 1 ? std::string(1, b) : n == 0 ? "EOF" : strerrorname_np(errno);
        }
    }
    close(fd);
    return out;
}

// A socket that carries a mark of its own keeps it, and routing by that
// mark is unchanged; the trust mark routes nothing elsewhere.
TEST_F(ServiceTest, AnOwnSocketMarkAndRoutingByItStay) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=2\r\n");
    // Marked 0x100: table 100, where the address is a black hole; unmarked:
    // the main table, which has no route to it.
    ASSERT_EQ(system("ip rule add fwmark 0x100 lookup 100 && "
                     "ip route add blackhole 198.51.100.1 table 100"),
              0);
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());
    EXPECT_EQ(RunProgram(python, ConnectCode(80, 0x100, "198.51.100.1")), "EINVAL 256\n");
    EXPECT_EQ(RunProgram(python, ConnectCode(80, 0, "198.51.100.1")),
              "ENETUNREACH " + std::to_string(kTrustMark) + "\n");
    // A trusted program's own mark on loopback: kept, and the queue decides.
    const uint64_t before = QueuedOut();
    EXPECT_EQ(RunProgram(python, ConnectCode(port, 0x200)), "ok 512\n");
    EXPECT_TRUE(AcceptWithin(10s));
    EXPECT_GT(QueuedOut(), before);
    // A trusted listener: the listener mark, by which nothing is routed (its
    // connections answer); with a mark of its own it keeps it, its replies
    // go by that mark's routes as before, and the queue decides.
    for (const uint32_t own : {0u, 0x100u}) {
        SCOPED_TRACE(own);
        uint16_t serverPort = 0;
        uint32_t mark = 0;
        ASSERT_GT(Server(0, own, serverPort, mark), 0);
        EXPECT_EQ(mark, own != 0 ? own : kListenerMarkBase | 1);
        const uint64_t in = QueuedIn();
        EXPECT_EQ(TalkTo(serverPort), "k");
        if (own != 0)
            EXPECT_GT(QueuedIn(), in);
        else
            EXPECT_EQ(QueuedIn(), in);
    }
    (void)!system(
        "ip route del blackhole 198.51.100.1 table 100; ip rule del fwmark 0x100 lookup 100");
}

// A trusted program's listener takes its connections without the queue;
// once its rule is Block, the next connection to that same listener is
// judged at the gate and refused, and under Ask it is held while its user
// is asked.
TEST_F(ServiceTest, ATrustedListenerSkipsTheQueueUntilItsTrustIsTaken) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteRules(python + "=2\r\n");
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    uint16_t port16 = 0;
    uint32_t mark = 0;
    const pid_t server = Server(kAdmin, 0, port16, mark);
    ASSERT_GT(server, 0);
    EXPECT_EQ(mark, kListenerMarkBase | 1);

    const uint64_t inBefore = QueuedIn(), outBefore = QueuedOut();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(TalkTo(port16), "k");
    EXPECT_EQ(QueuedIn(), inBefore) << "a trusted listener's connection reached the queue";
    EXPECT_EQ(QueuedOut(), outBefore) << "a trusted client's connection reached the queue";

    // Blocked: the listener keeps its mark, but the rules no longer let it
    // through; the gate refuses the next connection.
    const auto changed = std::chrono::steady_clock::now();
    ReplaceRules(python + "=1\r\n");
    std::string talk;
    EXPECT_TRUE(WaitUntil([&] { return (talk = TalkTo(port16)) == "ECONNREFUSED"; })) << talk;
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - changed);
    std::fprintf(stderr, "rule edited by hand to the listener judged again: %lld ms\n",
                 static_cast<long long>(window.count()));
    EXPECT_GT(QueuedIn(), inBefore);

    // Asked: held until the answer.
    ReplaceRules(python + "=0\r\n");
    ASSERT_TRUE(WaitUntil([&] { return RuleSection().find(python + "=0") != std::string::npos; }));
    const uint64_t askedBefore = QueuedIn();
    // The file says Ask before the service has read it: until it has, a
    // connection is still refused at once. Held is what tells Ask.
    std::future<std::string> held;
    ASSERT_TRUE(WaitUntil([&] {
        held = std::async(std::launch::async, [&] { return TalkTo(port16); });
        return held.wait_for(500ms) == std::future_status::timeout;
    })) << "every connection was refused after the rule became Ask";
    // The question about the listener; one about another process that
    // comes first (a client left from before) is let through.
    auto q = admin.WaitFor<proto::Question>();
    for (int others = 0; q && q->request.Conn.ProcessId != server && others < 3; ++others) {
        std::fprintf(stderr, "a question about process %d came first\n", q->request.Conn.ProcessId);
        admin.Send(proto::Answer{q->request.Id, ConsentAnswer::Yes, false});
        q = admin.WaitFor<proto::Question>();
    }
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->request.Conn.ProcessId, server);
    EXPECT_EQ(held.wait_for(1500ms), std::future_status::timeout) << "passed before the answer";
    EXPECT_GT(QueuedIn(), askedBefore);
    admin.Send(proto::Answer{q->request.Id, ConsentAnswer::Yes, false});
    EXPECT_EQ(held.get(), "k");
}

// Sockets keep their marks when the service restarts: the next run goes on
// past the generation of the last, so a listener bound under the last run is
// judged at the queue again, and one bound now is not.
TEST_F(ServiceTest, ARestartedServiceGoesOnPastTheLastRunsListenerMark) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteRules(python + "=2\r\n");
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());
    uint16_t oldPort = 0, newPort = 0;
    uint32_t oldMark = 0, newMark = 0;
    ASSERT_GT(Server(0, 0, oldPort, oldMark), 0);
    EXPECT_EQ(oldMark, kListenerMarkBase | 1);
    StopService(SIGTERM);
    StartService();
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = SecurityLog();
        const auto first = log.find("Jádro samo rozhoduje");
        return first != std::string::npos && log.rfind("Jádro samo rozhoduje") != first;
    })) << "the second run's fast path: "
        << SecurityLog();
    ASSERT_GT(Server(0, 0, newPort, newMark), 0);
    EXPECT_EQ(newMark, kListenerMarkBase | 2);
    uint64_t before = QueuedIn();
    EXPECT_EQ(TalkTo(oldPort), "k");
    EXPECT_GT(QueuedIn(), before) << "the last run's listener passed unjudged";
    before = QueuedIn();
    EXPECT_EQ(TalkTo(newPort), "k");
    EXPECT_EQ(QueuedIn(), before);
}

// A program file replaced under its path (an upgrade: a new inode) is
// still judged by its path's rule.
TEST_F(ServiceTest, AProgramReplacedUnderItsPathKeepsItsPathsRule) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    mkdir((prog + "/bin").c_str(), 0755);
    const std::string tool = prog + "/bin/tool";
    std::filesystem::copy_file(python, tool);
    chmod(tool.c_str(), 0755);
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + tool + "=1\r\n");
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());
    EXPECT_EQ(RunProgram(tool, ConnectCode(port)), "EPERM 0\n");
    struct stat old {};
    ASSERT_EQ(stat(tool.c_str(), &old), 0);
    std::filesystem::copy_file(python, tool + ".new");
    chmod((tool + ".new").c_str(), 0755);
    ASSERT_EQ(rename((tool + ".new").c_str(), tool.c_str()), 0);
    struct stat now {};
    ASSERT_EQ(stat(tool.c_str(), &now), 0);
    ASSERT_NE(old.st_ino, now.st_ino);
    EXPECT_TRUE(WaitUntil([&] { return RunProgram(tool, ConnectCode(port)) == "EPERM 0\n"; }, 5s));
    EXPECT_FALSE(AcceptWithin(300ms));
}

// Without the kernel's fast path (switched off) the queue decides as
// before, and the security log says so.
TEST_F(ServiceTest, WithTheFastPathOffTheQueueDecidesAndTheLogSaysSo) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    StartService({{"OV_FW_FASTPATH", "0"}});
    ASSERT_TRUE(WaitUntil([&] {
        return SecurityLog().find("Jádro nemůže samo rozhodovat o spojeních (vypnuto") !=
               std::string::npos;
    })) << SecurityLog();
    const uint64_t before = QueuedOut();
    // Refused at the queue: a reset, not EPERM.
    EXPECT_EQ(RunProgram(python, ConnectCode(port)), "ECONNREFUSED 0\n");
    EXPECT_GT(QueuedOut(), before);
    EXPECT_FALSE(AcceptWithin(300ms));
}

// The rule file edited by hand while the kernel's fast path is off (nothing
// of it watches the program folder): renamed over, an open connection of the
// program it makes Block is cut; rewritten in place, it reaches the gate.
// No window, no restart, and past the cycles that follow the connection, so
// that only the rule file's watch can tell the service.
TEST_F(ServiceTest, TheRuleFileEditedByHandCutsAnOpenConnectionWithTheFastPathOff) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string self = ReadLink("/proc/self/exe");
    StartService({{"OV_FW_FASTPATH", "0"}});
    ASSERT_TRUE(WaitUntil([&] {
        return SecurityLog().find("Jádro nemůže samo rozhodovat o spojeních (vypnuto") !=
               std::string::npos;
    })) << SecurityLog();
    // Nobody to ask: the unknown program connects.
    const pid_t client = Program(kAdmin);
    ASSERT_FALSE(accepted.empty()) << "the unknown program did not connect";
    const int conn = accepted.back();
    std::this_thread::sleep_for(2 * CycleTrigger::kSpacing + 500ms);

    // An editor's save: a new file renamed over the old one.
    WriteFile(prog + "/Firewall.dat.new", "[RULES]\r\n" + self + "=2\r\n" + python + "=1\r\n");
    chmod((prog + "/Firewall.dat.new").c_str(), 0644);
    ASSERT_EQ(rename((prog + "/Firewall.dat.new").c_str(), (prog + "/Firewall.dat").c_str()), 0);
    pollfd p{conn, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the open connection was not cut";
    char byte = 0;
    EXPECT_LE(recv(conn, &byte, 1, MSG_DONTWAIT), 0) << "the connection is not at its end";
    EXPECT_TRUE(WaitUntil(
        [&] { return TrafficLog().find("Blocked - " + python) != std::string::npos; }, 5s))
        << TrafficLog();
    EXPECT_NE(State(client), 'T') << "cut, never frozen";
    EXPECT_EQ(RunProgram(python, ConnectCode(port)), "ECONNREFUSED 0\n");

    // Rewritten in place, trusting it: its next connect passes the gate.
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=2\r\n");
    EXPECT_TRUE(WaitUntil([&] { return RunProgram(python, ConnectCode(port)) == "ok 0\n"; }, 20s));
}

// The flood: a blocked program opens 5,000 UDP sockets, kept open, one
// datagram each, then 2,000 non-blocking connects at once, while 2,000
// other sockets are open. Nothing arrives, and a trusted program still
// connects meanwhile; the log sums the refusals up instead of a line each.
TEST_F(ServiceTest, ABlockedProgramsFloodGetsNothingThrough) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string self = ReadLink("/proc/self/exe");
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=1\r\n");
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());
    // 1,000 connections of the test's own: 2,000 sockets.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlimit wasFiles = files;
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    std::vector<int> others;
    for (int i = 0; i < 1000; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len;
        sockaddr_storage a = Loopback(AF_INET, port, len);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            if (fd >= 0) close(fd);
            break;
        }
        others.push_back(fd);
        if (!AcceptWithin(5s)) break;
        others.push_back(accepted.back());
        accepted.pop_back();
    }
    ASSERT_EQ(others.size(), 2000u);
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t len;
    sockaddr_storage a = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), len), 0);
    const uint16_t udpPort = LocalPort(udp);
    const uint64_t queuedBefore = QueuedOut();
    const std::string flood =
        "import socket,resource,errno\n"
        "s,h=resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE,(min(h,20000),h))\n"
        "keep=[];sent=0;refused=0\n"
        "for i in range(5000):\n"
        "    u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);keep.append(u)\n"
        "    try:\n"
        "        sent+=u.sendto(b'x'*100,('127.0.0.1'," +
        std::to_string(udpPort) +
        "))\n"
        "    except PermissionError:\n"
        "        refused+=1\n"
        "for i in range(2000):\n"
        "    t=socket.socket();t.setblocking(False);keep.append(t)\n"
        "    try:\n"
        "        t.connect(('127.0.0.1'," +
        std::to_string(port) +
        "))\n"
        "    except BlockingIOError:\n"
        "        pass\n"
        "    except PermissionError:\n"
        "        refused+=1\n"
        "print(sent,refused)\n";
    std::string floodOut;
    std::atomic<bool> done{false};
    std::thread flooder([&] {
        floodOut = RunProgram(python, flood);
        done = true;
    });
    // A trusted program (the test itself) connects while the flood goes on.
    int trustedOk = 0, trustedFailed = 0;
    std::vector<int> trusted;
    while (!done) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage to = Loopback(AF_INET, port, len);
        ++(connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 ? trustedOk : trustedFailed);
        trusted.push_back(fd);
        std::this_thread::sleep_for(20ms);
    }
    flooder.join();
    EXPECT_GE(trustedOk, 1);
    EXPECT_EQ(trustedFailed, 0);
    EXPECT_EQ(floodOut, "0 7000\n");
    // Nothing arrived: no datagram, no byte, no connection but the trusted one.
    char buf[256];
    EXPECT_EQ(recv(udp, buf, sizeof buf, 0), -1);
    int arrived = 0;
    for (pollfd p{listener, POLLIN, 0}; poll(&p, 1, 300) > 0;) {
        const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) break;
        ++arrived;
        close(conn);
    }
    EXPECT_EQ(arrived, trustedOk) << "only the trusted connections";
    EXPECT_EQ(QueuedOut(), queuedBefore) << "the flood reached the queue";
    // Every refusal accounted for in a handful of lines.
    std::string traffic;
    EXPECT_TRUE(WaitUntil(
        [&] {
            traffic = TrafficLog();
            return BlockedCount(traffic, python) >= 7000u;
        },
        20s))
        << BlockedCount(traffic, python);
    std::size_t lines = 0;
    const std::string head = "Blocked - " + python + " ";
    for (std::size_t at = traffic.find(head); at != std::string::npos;
         at = traffic.find(head, at + 1))
        ++lines;
    EXPECT_LT(lines, 100u) << "the flood flooded the log";
    for (int fd : trusted) close(fd);
    close(udp);
    for (int fd : others) close(fd);
    setrlimit(RLIMIT_NOFILE, &wasFiles);
}

// An unknown program's connection waits for the answer: "Ano" lets that
// same connection through, "Ne" refuses it.
TEST_F(ServiceTest, TheGateHoldsAnUnknownProgramsConnectionUntilAnswered) {
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    for (ConsentAnswer answer : {ConsentAnswer::Yes, ConsentAnswer::No}) {
        const pid_t client = Program(kAdmin);
        EXPECT_TRUE(accepted.empty()) << "the connection completed before the answer";
        const auto q = admin.WaitFor<proto::Question>();
        ASSERT_TRUE(q.has_value());
        EXPECT_EQ(q->request.Conn.ProcessId, client);
        EXPECT_FALSE(AcceptWithin(1500ms)) << "the connection completed before the answer";
        admin.Send(proto::Answer{q->request.Id, answer, false});
        if (answer == ConsentAnswer::Yes) {
            // The logs tell what the service did with the flow, should it fail.
            EXPECT_TRUE(AcceptWithin(10s)) << "the held connection did not complete\n"
                                           << SecurityLog() << TrafficLog();
            EXPECT_TRUE(WaitUntil([&] { return State(client) == 'S'; }));
        } else {
            EXPECT_FALSE(AcceptWithin(1s));
            // The refused connect ends the client.
            EXPECT_TRUE(WaitUntil([&] { return State(client) == 0 || State(client) == 'Z'; }));
        }
        for (int fd : accepted) close(fd);
        accepted.clear();
    }
}

// /etc/resolv.conf naming the test's responder, for this sandbox's mount
// namespace only (a file bound over it, unbound at the end).
class ResolvConfOverride {
  public:
    explicit ResolvConfOverride(const std::string& folder) {
        file_ = folder + "/resolv.conf";
        WriteFile(file_, "# the test's own\nnameserver 127.0.0.53\noptions attempts:1\n");
        chmod(file_.c_str(), 0644);
        ok_ = mount(file_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~ResolvConfOverride() {
        if (ok_) umount2("/etc/resolv.conf", MNT_DETACH);
    }
    bool ok() const { return ok_; }
    // Rewrites the file in place: /etc/resolv.conf changes under the mount.
    void Rewrite(const std::string& text) { WriteFile(file_, text); }

  private:
    std::string file_;
    bool ok_ = false;
};

// A program that looks `name` up through the machine's resolver, waits
// `waitSeconds`, then connects to the address it got and stays; prints
// "resolved", "lookup failed" or "connect failed".
std::string ResolvingClientCode(const std::string& name, uint16_t port, double waitSeconds) {
    return "import socket,sys,time\ntry:\n    a=socket.getaddrinfo('" + name + "'," +
           std::to_string(port) +
           ",socket.AF_INET,socket.SOCK_STREAM)[0][4]\nexcept OSError:\n"
           "    print('lookup failed',flush=True)\n    sys.exit(0)\n"
           "print('resolved',flush=True)\ntime.sleep(" +
           std::to_string(waitSeconds) +
           ")\ntry:\n    s=socket.create_connection(a)\nexcept OSError:\n"
           "    print('connect failed',flush=True)\n    sys.exit(0)\ntime.sleep(600)\n";
}

class HostNameTest : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (HasFatalFailure()) return;
        resolv = std::make_unique<ResolvConfOverride>(prog + "/..");
        ASSERT_TRUE(resolv->ok()) << "cannot bind a file over /etc/resolv.conf";
        dns = std::make_unique<DnsResponder>();
        ASSERT_TRUE(dns->ok()) << "cannot bind 127.0.0.53:53";
        // A listener on every loopback address: the names lead to several.
        server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(server, 64), 0);
        serverPort = LocalPort(server);
    }
    void TearDown() override {
        ServiceTest::TearDown();
        dns.reset();
        resolv.reset();
        if (server >= 0) close(server);
    }
    // The question put while `code` runs as the administrator, or nullopt.
    std::optional<proto::Question> Ask(Window& w, const std::string& code, pid_t& pid, int& out) {
        pid = Python(kAdmin, code, out);
        return w.WaitFor<proto::Question>(10s);
    }
    static std::string Line(int fd, std::chrono::milliseconds limit = 10s) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(fd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

    std::unique_ptr<ResolvConfOverride> resolv;
    std::unique_ptr<DnsResponder> dns;
    int server = -1;
    uint16_t serverPort = 0;
};

// The lookup passes unasked; the one question is about the connection that
// follows, and names the host the program looked up (through a CNAME chain
// by the name it asked for); once the answer's time is up, the address alone.
TEST_F(HostNameTest, TheQuestionNamesTheHostAndTheLookupIsNotAskedAbout) {
    dns->Set("www.example.com", {"", "127.0.0.2", 300});
    dns->Set("alias.example.com", {"edge.example.net", "", 300});
    dns->Set("edge.example.net", {"", "127.0.0.3", 300});
    dns->Set("brief.example.com", {"", "127.0.0.4", 1});
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    EXPECT_NE(SecurityLog().find("jmenné servery tohoto počítače (127.0.0.53, port 53)"),
              std::string::npos)
        << SecurityLog();
    EXPECT_EQ(SecurityLog().find("Jména vzdálených počítačů nelze zjišťovat"), std::string::npos)
        << SecurityLog();

    const std::string portText = std::to_string(serverPort);
    struct Case {
        const char* name;
        double wait;
        const char* shown;  // the remote-address piece of the question
    } cases[] = {
        {"www.example.com", 0, "k www.example.com (127.0.0.2). Používá port "},
        {"alias.example.com", 0, "k alias.example.com (127.0.0.3). Používá port "},
        // Its TTL of 1 s is over when the program connects.
        {"brief.example.com", 3, "k 127.0.0.4. Používá port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = -1;
        int out = -1;
        const auto q = Ask(admin, ResolvingClientCode(c.name, serverPort, c.wait), pid, out);
        ASSERT_TRUE(q.has_value()) << "no question; the client said: " << Line(out, 1s);
        EXPECT_GE(dns->Queries(c.name), 1);
        EXPECT_EQ(q->request.Conn.RemotePort, portText) << "asked about the lookup";
        EXPECT_NE(q->request.Text.find(std::string(c.shown) + portText +
                                       ". Chcete tomuto programu povolit přístup k internetu?"),
                  std::string::npos)
            << q->request.Text;
        admin.Send(proto::Answer{q->request.Id, ConsentAnswer::Yes, false});
        // Asked once: the lookup and the connection bring no second question.
        EXPECT_FALSE(admin.WaitFor<proto::Question>(1500ms).has_value());
        pollfd p{server, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "the connection did not complete";
        accepted.push_back(accept4(server, nullptr, nullptr, SOCK_CLOEXEC));
        close(out);
    }
}

// A change of /etc/resolv.conf is read again and logged: a lookup to the new
// nameserver passes unasked from then on.
TEST_F(HostNameTest, ResolvConfIsReadAgainWhenItChanges) {
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    resolv->Rewrite("nameserver 127.0.0.53\nnameserver 127.0.0.9\n");
    EXPECT_TRUE(WaitUntil(
        [&] {
            return SecurityLog().find("tohoto počítače (127.0.0.53, 127.0.0.9, port 53)") !=
                   std::string::npos;
        },
        10s))
        << SecurityLog();
    // A lookup (UDP to port 53) to the new one, by a program no rule names.
    int out = -1;
    Python(kAdmin,
           "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
           "s.sendto(b'x',('127.0.0.9',53))\nprint('sent',flush=True)\n",
           out);
    EXPECT_EQ(Line(out), "sent");
    close(out);
    EXPECT_FALSE(admin.WaitFor<proto::Question>(1500ms).has_value());
}

// A blocked program's lookups are refused like the rest of its traffic: the
// responder never hears its query.
TEST_F(HostNameTest, ABlockedProgramsLookupIsRefused) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    dns->Set("www.example.com", {"", "127.0.0.2", 300});
    StartService();
    int out = -1;
    Python(kAdmin, ResolvingClientCode("www.example.com", serverPort, 0), out);
    EXPECT_EQ(Line(out), "lookup failed");
    close(out);
    EXPECT_EQ(dns->Queries("www.example.com"), 0);
}

// With the service killed, its kernel rules stay but let everything pass;
// the next start replaces them and decides again.
TEST_F(ServiceTest, AKilledServiceLeavesTrafficFlowingAndTheNextStartTakesOver) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    StartService();
    StopService(SIGKILL);
    Program(kAdmin);
    EXPECT_FALSE(accepted.empty()) << "traffic stalled with no service";
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    std::filesystem::remove(socketPath);
    StartService();
    accepted.clear();
    Program(kAdmin);
    EXPECT_TRUE(accepted.empty()) << "the restarted service did not refuse";
}

TEST_F(ServiceTest, StoppingTheServiceThawsEverything) {
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    const pid_t mine = Program(kAdmin);
    ASSERT_TRUE(admin.WaitFor<proto::Question>().has_value());
    ASSERT_TRUE(WaitUntil([&] { return State(mine) == 'T'; }));
    StopService(SIGTERM);
    EXPECT_NE(State(mine), 'T');
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

// A listing child that hangs holds up neither the questions nor the answers:
// the service asks about a held connection, and lets it through on "Ano",
// while the child is still running.
TEST_F(ServiceTest, AHungListingChildHoldsUpNoQuestionAndNoAnswer) {
    const std::string pidFile = prog + "/../listing-" + std::to_string(getpid()) + ".pid";
    std::filesystem::remove(prog + "/ovnetstat");
    WriteFile(prog + "/ovnetstat", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 600\n");
    chmod((prog + "/ovnetstat").c_str(), 0755);
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    // The start's first cycle now waits for its listing.
    pid_t listing = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            listing = std::atoi(ReadFile(pidFile).c_str());
            return listing > 0 && State(listing) == 'S';
        },
        5s));

    const pid_t client = Program(kAdmin);
    const auto q = admin.WaitFor<proto::Question>();
    ASSERT_TRUE(q.has_value()) << "no question while the listing child hangs";
    EXPECT_EQ(q->request.Conn.ProcessId, client);
    EXPECT_EQ(State(listing), 'S') << "the question waited for the listing child";
    admin.Send(proto::Answer{q->request.Id, ConsentAnswer::Yes, false});
    EXPECT_TRUE(AcceptWithin(5s)) << "the answer waited for the listing child";
    EXPECT_EQ(State(listing), 'S') << "the answer waited for the listing child";
    kill(listing, SIGKILL);
}

// In a forked helper: closes every descriptor but the standard ones and
// `keep`, so that sockets earlier tests left open in this process are not
// held (and listed) by the helper too.
void CloseInherited(std::initializer_list<int> keep) {
    const long max = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < max; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) close(fd);
}

// The next byte a helper reports, or 0 when none comes within 5 s.
char Report(const Helper& h) {
    pollfd p{h.report, POLLIN, 0};
    char said = 0;
    if (poll(&p, 1, 5000) <= 0 || read(h.report, &said, 1) != 1) return 0;
    return said;
}

// A trusted program (a copy of this one) connected to `port`: reports 'c'
// once connected ('f' when the connect failed), holds the connection until
// its peer closes it, closes its end, reports 'x' and lives on.
Helper HoldingClient(Helpers& helpers, uint16_t port) {
    return helpers.Fork([port](int out, int in) {
        CloseInherited({out, in});
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = 0;
        sockaddr_storage a = Loopback(AF_INET, port, len);
        const char result = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 ? 'c' : 'f';
        if (write(out, &result, 1) != 1) _exit(4);
        char b;
        while (read(fd, &b, 1) > 0) {
        }
        close(fd);
        const char closed = 'x';
        if (write(out, &closed, 1) != 1) _exit(4);
    });
}

bool Lists(const proto::List& list, pid_t pid) {
    return std::any_of(list.items.begin(), list.items.end(),
                       [pid](const ListItem& i) { return i.Conn.ProcessId == pid; });
}

// With the gate running, the main window's list follows the connections
// without polling the kernel's table: a trusted program's new connection
// is listed after the gate's decision, and a connection its peer closed
// leaves the list on the kernel's notice that its sockets are gone, with
// no new connection made meanwhile.
TEST_F(ServiceTest, WithTheGateTheListFollowsTheKernelsEvents) {
    StartService();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return SecurityLog().find("seznam spojení se obnovuje podle událostí jádra") !=
                   std::string::npos;
        },
        2s))
        << SecurityLog();
    Window admin(socketPath, kAdmin, true);
    const auto status = admin.WaitFor<proto::Status>();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->notice.find("100 ms"), std::string::npos) << status->notice;
    ASSERT_TRUE(admin.Send(proto::MainWindowShown{true}));

    // A trusted program (a copy of this one) that holds its connection until
    // its peer closes it, then closes its end and lives on.
    const Helper client = HoldingClient(helpers, port);
    ASSERT_GT(client.pid, 0);
    ASSERT_EQ(Report(client), 'c');
    ASSERT_TRUE(AcceptWithin(10s));
    EXPECT_TRUE(admin.WaitForList([&](const proto::List& l) { return Lists(l, client.pid); }))
        << "the new connection was not listed";

    // Past the cycle that follows the gate's last decision: from here on
    // only the kernel's notices can tell of a change.
    std::this_thread::sleep_for(2 * CycleTrigger::kSpacingTicks * 100ms + 1s);
    close(accepted.back());
    accepted.pop_back();
    ASSERT_EQ(Report(client), 'x');
    EXPECT_TRUE(admin.WaitForList([&](const proto::List& l) { return !Lists(l, client.pid); }))
        << "the closed connection stayed listed";
    EXPECT_EQ(State(client.pid), 'S') << "the program itself lives on";
}

// Without the gate (another reader holds its queue) the service falls back
// to checking the table every 100 ms, logs it, and the windows say that new
// connections are only checked after they are made; the list still follows.
TEST_F(ServiceTest, WithoutTheGateTheServicePollsAndTheWindowsSaySo) {
    NfQueue taken;
    NfQueue::Options q;
    q.queueNum = kGateQueue;
    std::string error;
    ASSERT_TRUE(taken.Open(q, &error)) << error;
    StartService();
    EXPECT_TRUE(WaitUntil(
        [&] { return SecurityLog().find("Bránu firewallu nelze spustit") != std::string::npos; },
        2s))
        << SecurityLog();
    EXPECT_EQ(SecurityLog().find("podle událostí jádra"), std::string::npos) << SecurityLog();
    Window admin(socketPath, kAdmin, true);
    const auto status = admin.WaitFor<proto::Status>();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->notice.find("jen jednou za 100 ms a až po jejich navázání"),
              std::string::npos)
        << status->notice;
    ASSERT_TRUE(admin.Send(proto::MainWindowShown{true}));

    const Helper client = HoldingClient(helpers, port);
    ASSERT_GT(client.pid, 0);
    ASSERT_EQ(Report(client), 'c');
    ASSERT_TRUE(AcceptWithin(10s));
    EXPECT_TRUE(admin.WaitForList([&](const proto::List& l) { return Lists(l, client.pid); }));
    close(accepted.back());
    accepted.pop_back();
    EXPECT_TRUE(admin.WaitForList([&](const proto::List& l) { return !Lists(l, client.pid); }));
}

// A program under rule Terminate that forked after making its socket: the
// parent connects while both processes hold the socket. The connect is
// refused at the gate, nothing reaches the server, and both processes die.
TEST_F(ServiceTest, TerminateKillsEveryProcessOfAForkedProgramAndRefusesItsConnect) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=3\r\n");
    StartService();
    const std::string code =
        "import os,socket,sys,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_STREAM)\n"
        "child=os.fork()\n"
        "if child==0:\n"
        "    time.sleep(600)\n"
        "    os._exit(0)\n"
        "sys.stdout.write('%d\\n'%child)\n"
        "sys.stdout.flush()\n"
        "try:\n"
        "    s.connect(('127.0.0.1'," +
        std::to_string(port) +
        "))\n"
        "    print('connected',flush=True)\n"
        "except OSError as e:\n"
        "    print('refused %d'%e.errno,flush=True)\n"
        "time.sleep(600)\n";
    int out = -1;
    const pid_t parent = Python(kOther, code, out);
    ASSERT_GT(parent, 0);
    // What the program printed, up to its end (every writer gone).
    std::string printed;
    auto readSome = [&](std::chrono::milliseconds limit) {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buf[256];
        const ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) return false;
        printed.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    ASSERT_TRUE(WaitUntil([&] {
        readSome(50ms);
        return printed.find('\n') != std::string::npos;
    })) << printed;
    const pid_t child = std::atoi(printed.c_str());
    ASSERT_GT(child, 0) << printed;
    auto gone = [](pid_t pid) { return State(pid) == 0 || State(pid) == 'Z'; };
    EXPECT_TRUE(WaitUntil([&] { return gone(parent) && gone(child); }))
        << "parent " << State(parent) << ", child " << State(child);
    EXPECT_FALSE(AcceptWithin(500ms)) << "the connection reached the server";
    while (readSome(200ms)) {
    }
    close(out);
    EXPECT_EQ(printed.find("connected"), std::string::npos) << printed;
    // Killed before or after it learnt of the refusal (a reset from the
    // queue, or EPERM from the kernel); never another error. The line's end
    // is written apart from its text, so the kill may fall in between.
    if (const auto at = printed.find("refused"); at != std::string::npos) {
        std::string said = printed.substr(at);
        if (!said.empty() && said.back() == '\n') said.pop_back();
        EXPECT_TRUE(said == "refused " + std::to_string(ECONNREFUSED) ||
                    said == "refused " + std::to_string(EPERM))
            << said;
    }
    if (!gone(child)) kill(child, SIGKILL);
}

// --- decisions bound to the program and the user they are about -----------------------

// Python that connects to `port` from `localPort` (0: any), sends `bytes`
// bytes and prints "sent", or prints "refused ERRNO".
std::string ConnectCode(uint16_t port, const std::string& localPort, int bytes) {
    return "    s=socket.socket()\n"
           "    s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
           "    s.bind(('127.0.0.1'," +
           localPort +
           "))\n"
           "    try:\n"
           "        s.connect(('127.0.0.1'," +
           std::to_string(port) +
           "))\n"
           "        s.sendall(b'x'*" +
           std::to_string(bytes) +
           ")\n"
           "        print('sent',flush=True)\n"
           "    except OSError as e:\n"
           "        print('refused',e.errno,flush=True)\n";
}

// "Ne" without keeping it, then the same program connects again from the
// same local port: it is asked again, and refused again; nothing arrives.
TEST_F(ServiceTest, AConnectionMetAgainAfterNoIsAskedAgainNeverLetThrough) {
    StartService();
    Window plain(socketPath, kPlain, false);
    ASSERT_TRUE(plain.WaitFor<proto::Status>().has_value());
    const std::string code = "import socket,time\nport=0\nfor i in range(2):\n" +
                             ConnectCode(port, "port", 1000) +
                             "    port=s.getsockname()[1]\n    s.close()\n    time.sleep(2.5)\n";
    int out = -1;
    ASSERT_GT(Python(kPlain, code, out), 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto q = plain.WaitFor<proto::Question>(10s);
        ASSERT_TRUE(q.has_value()) << "not asked";
        EXPECT_EQ(q->request.Uid, kPlain);
        EXPECT_FALSE(AcceptWithin(300ms)) << "through before the answer";
        plain.Send(proto::Answer{q->request.Id, ConsentAnswer::No, false});
    }
    const std::string printed = Printed(out, 2);
    close(out);
    const std::string refused = "refused " + std::to_string(ECONNREFUSED) + "\n";
    EXPECT_EQ(printed, refused + refused);
    EXPECT_FALSE(AcceptWithin(500ms)) << "a refused connection reached the server";
}

// A blocked program makes a socket, forks, and the parent (the lower pid)
// runs a trusted program; the child connects on the shared socket. The
// strictest rule of the holders refuses it, and the log names the blocked
// program.
TEST_F(ServiceTest, ATrustedProgramHoldingTheSocketIsNoCover) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
    WriteRules(python + "=1\r\n" + sleep + "=2\r\n");
    StartService();
    const std::string code =
        "import socket,os,time\n"
        "s=socket.socket()\n"
        "s.set_inheritable(True)\n"
        "if os.fork()!=0:\n"
        "    os.execv('" +
        sleep + "',['sleep','600'])\n" + "while os.readlink('/proc/%d/exe'%os.getppid())!='" +
        sleep +
        "':\n"
        "    time.sleep(0.05)\n"
        "try:\n"
        "    s.connect(('127.0.0.1'," +
        std::to_string(port) +
        "))\n"
        "    s.sendall(b'x'*65536)\n"
        "    print('sent',flush=True)\n"
        "except OSError as e:\n"
        "    print('refused',e.errno,flush=True)\n";
    int out = -1;
    ASSERT_GT(Python(kOther, code, out), 0);
    const std::string printed = Printed(out, 1);
    close(out);
    // Refused by the kernel's hooks at connect() (EPERM), or by the gate
    // with a reset (ECONNREFUSED).
    EXPECT_TRUE(printed == "refused " + std::to_string(EPERM) + "\n" ||
                printed == "refused " + std::to_string(ECONNREFUSED) + "\n")
        << printed;
    EXPECT_FALSE(AcceptWithin(500ms)) << "the blocked program's connection reached the server";
    EXPECT_TRUE(WaitUntil([&] {
        return TrafficLog().find("Blocked - " + python) != std::string::npos;
    })) << TrafficLog();
    EXPECT_EQ(TrafficLog().find("Blocked - " + sleep), std::string::npos) << TrafficLog();
}

// A blocked program passes its socket (SCM_RIGHTS) to a trusted process
// with a lower pid, then connects on it: judged by every holder's rule, it
// is refused, and the log names the blocked program.
TEST_F(ServiceTest, ASocketPassedToATrustedProcessIsNoCover) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteRules(python + "=1\r\n");
    StartService();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The trusted process (a copy of this program), made first: the lower pid.
    const Helper receiver = helpers.Fork([&pair](int out, int in) {
        CloseInherited({out, in, pair[0]});
        FdMessage m;
        if (recvmsg(pair[0], &m.msg, 0) != 1) _exit(3);
        const char got = 'r';
        if (write(pair[0], &got, 1) != 1 || write(out, &got, 1) != 1) _exit(4);
        char b;
        while (read(in, &b, 1) > 0) {
        }
    });
    ASSERT_GT(receiver.pid, 0);
    close(pair[0]);
    const std::string code =
        "import socket\n"
        "u=socket.socket(fileno=3)\n"
        "s=socket.socket()\n"
        "socket.send_fds(u,[b'x'],[s.fileno()])\n"
        "u.recv(1)\n"
        "try:\n"
        "    s.connect(('127.0.0.1'," +
        std::to_string(port) +
        "))\n"
        "    s.sendall(b'x'*65536)\n"
        "    print('sent',flush=True)\n"
        "except OSError as e:\n"
        "    print('refused',e.errno,flush=True)\n";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const pid_t sender = fork();
    if (sender == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ends[1], 1);
        dup2(pair[1], 3);
        BecomeUser(kOther, false);
        execl(python.c_str(), "python3", "-c", code.c_str(), nullptr);
        _exit(127);
    }
    close(ends[1]);
    close(pair[1]);
    helpers.Adopt(sender);
    ASSERT_LT(receiver.pid, sender);
    EXPECT_EQ(Report(receiver), 'r') << "the socket was not passed";
    const std::string printed = Printed(ends[0], 1);
    close(ends[0]);
    // Refused by the kernel's hooks at connect() (EPERM), or by the gate
    // with a reset (ECONNREFUSED).
    EXPECT_TRUE(printed == "refused " + std::to_string(EPERM) + "\n" ||
                printed == "refused " + std::to_string(ECONNREFUSED) + "\n")
        << printed;
    EXPECT_FALSE(AcceptWithin(500ms)) << "the blocked program's connection reached the server";
    EXPECT_TRUE(WaitUntil([&] {
        return TrafficLog().find("Blocked - " + python) != std::string::npos;
    })) << TrafficLog();
}

// A trusted program's connection, handed after its decision to a child that
// runs a blocked program (the socket inherited across fork and exec), is cut
// by the service's sweep: the new process calls for a listing, and the
// listing judges the connection by its holder's rule. Every end is reported
// with its process (the server listens after the service started), so no
// listing runs for any other reason.
TEST_F(ServiceTest, AConnectionHandedToABlockedProgramAfterItsDecisionIsCut) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string sleep = std::filesystem::canonical("/usr/bin/sleep");
    WriteRules(python + "=2\r\n" + sleep + "=1\r\n");
    ASSERT_NO_FATAL_FAILURE(StartWithTheKernelDeciding());
    int serverOut = -1;
    ASSERT_GT(Python(kOther,
                     "import socket,threading\n"
                     "l=socket.socket()\n"
                     "l.bind(('127.0.0.1',0))\n"
                     "l.listen(4)\n"
                     "print(l.getsockname()[1],flush=True)\n"
                     "c,_=l.accept()\n"
                     "print('accepted',flush=True)\n"
                     "kept=[]\n"
                     "def more():\n"
                     "    while True:\n"
                     "        kept.append(l.accept()[0])\n"
                     "threading.Thread(target=more,daemon=True).start()\n"
                     "try:\n"
                     "    c.recv(1)\n"
                     "except OSError:\n"
                     "    pass\n"
                     "print('cut',flush=True)\n",
                     serverOut),
              0);
    const std::string said = Printed(serverOut, 1);
    const int serverPort = std::atoi(said.c_str());
    ASSERT_GT(serverPort, 0) << said;
    const std::string code =
        "import socket,os,time\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(serverPort) +
        "))\n"
        "s.set_inheritable(True)\n"
        "child=os.fork()\n"
        "if child==0:\n"
        "    os.execv('" +
        sleep +
        "',['sleep','600'])\n"
        "s.close()\n"
        "print(child,flush=True)\n"
        "time.sleep(600)\n";
    int out = -1;
    ASSERT_GT(Python(kOther, code, out), 0);
    const std::string childSaid = Printed(out, 1);
    close(out);
    const pid_t child = std::atoi(childSaid.c_str());
    ASSERT_GT(child, 0) << childSaid;
    helpers.Adopt(child);
    EXPECT_EQ(Printed(serverOut, 1), "accepted\n");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadLink("/proc/" + std::to_string(child) + "/exe") == sleep; }));
    // One more connection, reported like the first: whatever ran before
    // the child was there, a sweep comes after it.
    const int another = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(another, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(serverPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(another, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Now held by the blocked program alone: cut within the sweep's time,
    // with a margin for a loaded machine.
    EXPECT_EQ(Printed(serverOut, 1, 30s), "cut\n") << TrafficLog();
    close(serverOut);
    close(another);
    EXPECT_TRUE(WaitUntil([&] {
        return TrafficLog().find("Blocked - " + sleep) != std::string::npos;
    })) << TrafficLog();
}

// A trusted program's connection closes; a blocked program connects at once
// from the same local port to the same server. The trusted socket's verdict
// is not repeated for it: refused, nothing arrives.
TEST_F(ServiceTest, AnotherSocketsVerdictIsNeverReused) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteRules(python + "=1\r\n");
    StartService();
    const int trusted = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(trusted, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len = 0;
    sockaddr_storage local = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(trusted, reinterpret_cast<sockaddr*>(&local), len), 0);
    const uint16_t localPort = LocalPort(trusted);
    sockaddr_storage remote = Loopback(AF_INET, port, len);
    ASSERT_EQ(connect(trusted, reinterpret_cast<sockaddr*>(&remote), len), 0);
    ASSERT_TRUE(AcceptWithin(10s));
    close(accepted.back());  // the server's end closes first and keeps the TIME_WAIT
    accepted.pop_back();
    close(trusted);

    int out = -1;
    ASSERT_GT(
        Python(kOther,
               "import socket\nif True:\n" + ConnectCode(port, std::to_string(localPort), 5000),
               out),
        0);
    const std::string printed = Printed(out, 1);
    close(out);
    EXPECT_EQ(printed.rfind("refused ", 0), 0u) << printed;
    EXPECT_FALSE(AcceptWithin(500ms)) << "the blocked program's connection reached the server";
}

// Unanswered questions do not fill the queue: an unknown program of a user
// without a window (an administrator is asked and does not answer) opens
// many connections, a blocked program floods with datagrams and connects,
// both far more than the queue holds. Nothing of either reaches its server,
// a trusted program still connects, and the drops are logged.
TEST_F(ServiceTest, NoFloodOpensTheQueue) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteRules(python + "=1\r\n");
    StartService({{"OV_FW_QUEUE_LENGTH", "64"}});
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage a = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), len), 0);
    const uint16_t udpPort = LocalPort(udp);

    // The unknown program (perl, which no rule names): 400 connects at once.
    const std::string perl =
        "use Socket;use Fcntl;$|=1;my @s;for my $i (1..400){socket(my $f,PF_INET,SOCK_STREAM,0);"
        "fcntl($f,F_SETFL,fcntl($f,F_GETFL,0)|O_NONBLOCK);"
        "connect($f,pack_sockaddr_in(" +
        std::to_string(port) +
        ",inet_aton('127.0.0.1')));push @s,$f;}print \"started\\n\";sleep 600;";
    int unknownOut[2];
    ASSERT_EQ(pipe2(unknownOut, O_CLOEXEC), 0);
    const pid_t unknown = fork();
    if (unknown == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(unknownOut[1], 1);
        BecomeUser(kOther, false);
        execl("/usr/bin/perl", "perl", "-e", perl.c_str(), nullptr);
        _exit(127);
    }
    close(unknownOut[1]);
    helpers.Adopt(unknown);
    // The blocked program: 2,000 datagrams from new sockets kept open, then
    // 500 connects at once.
    const std::string flood =
        "import socket\nkeep=[]\nfor i in range(2000):\n"
        "    u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "    u.setblocking(False)\n"
        "    try:\n        u.sendto(b'x'*100,('127.0.0.1'," +
        std::to_string(udpPort) +
        "))\n    except OSError:\n        pass\n    keep.append(u)\n"
        "for i in range(500):\n    t=socket.socket()\n    t.setblocking(False)\n"
        "    try:\n        t.connect(('127.0.0.1'," +
        std::to_string(port) +
        "))\n    except OSError:\n        pass\n    keep.append(t)\n"
        "print('done',flush=True)\nimport time\ntime.sleep(600)\n";
    int floodOut = -1;
    ASSERT_GT(Python(kOther, flood, floodOut), 0);
    EXPECT_EQ(Printed(unknownOut[0], 1), "started\n");
    EXPECT_EQ(Printed(floodOut, 1), "done\n");
    close(unknownOut[0]);
    close(floodOut);

    // A trusted program (this one) connects meanwhile to another server.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(other, 8), 0);
    const int trusted = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to = Loopback(AF_INET, LocalPort(other), len);
    EXPECT_EQ(connect(trusted, reinterpret_cast<sockaddr*>(&to), len), 0) << strerror(errno);
    close(trusted);
    close(other);

    EXPECT_FALSE(AcceptWithin(3s)) << "a connection of the flood reached the server";
    char buf[256];
    EXPECT_EQ(recv(udp, buf, sizeof buf, MSG_DONTWAIT), -1) << "a blocked datagram arrived";
    close(udp);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return SecurityLog().find("čeká na odpověď a další její nová spojení byla zahozena") !=
                   std::string::npos;
        },
        5s))
        << SecurityLog();
    EXPECT_TRUE(admin.WaitFor<proto::Question>(5s).has_value()) << "the administrator was asked";
}

// A question about a program stays that user's: the administrator running
// the same program gets a question of their own and is frozen for it, the
// other user's "Ne" does not decide it, and unanswered it is refused when
// its time limit runs out: the window is told, the program thawed, the
// security log says so, and nothing arrives.
TEST_F(ServiceTest, EachUserGetsAQuestionOfTheirOwnWithATimeLimit) {
    WriteRules("[SETTINGS]\r\nQuestionLimitSeconds=4\r\n");
    StartService();
    Window plain(socketPath, kPlain, false);
    ASSERT_TRUE(plain.WaitFor<proto::Status>().has_value());
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    const std::string code = "import socket\nif True:\n" + ConnectCode(port, "0", 1000);
    int plainOut = -1;
    ASSERT_GT(Python(kPlain, code, plainOut), 0);
    const auto q1 = plain.WaitFor<proto::Question>(10s);
    ASSERT_TRUE(q1.has_value());
    EXPECT_EQ(q1->request.Uid, kPlain);

    int adminOut = -1;
    const pid_t mine = Python(kAdmin, code, adminOut);
    ASSERT_GT(mine, 0);
    const auto q2 = admin.WaitFor<proto::Question>(10s);
    ASSERT_TRUE(q2.has_value()) << "the administrator was not asked";
    EXPECT_EQ(q2->request.Uid, kAdmin);
    EXPECT_EQ(q2->request.Conn.ProcessId, mine);
    EXPECT_TRUE(WaitUntil([&] { return State(mine) == 'T'; }));

    plain.Send(proto::Answer{q1->request.Id, ConsentAnswer::No, false});
    const std::string refused = "refused " + std::to_string(ECONNREFUSED) + "\n";
    EXPECT_EQ(Printed(plainOut, 1), refused);
    close(plainOut);
    EXPECT_EQ(State(mine), 'T') << "another user's answer thawed the administrator's program";
    EXPECT_FALSE(AcceptWithin(500ms));

    // Unanswered: closed after its time limit.
    const auto closed = admin.WaitFor<proto::QuestionClosed>(10s);
    ASSERT_TRUE(closed.has_value()) << "the question was never closed";
    EXPECT_EQ(closed->id, q2->request.Id);
    EXPECT_EQ(Printed(adminOut, 1), refused);
    close(adminOut);
    EXPECT_FALSE(AcceptWithin(500ms)) << "a refused connection reached the server";
    EXPECT_NE(SecurityLog().find("nikdo neodpověděl do 4 s; její spojení bylo odmítnuto."),
              std::string::npos)
        << SecurityLog();
}

// A full queue of the gate drops new connections' first packets: none
// completes while the queue is full, the drops are counted, and the
// service's side of the gate writes them into the security log. The parts
// run here as the service wires them, with one queue of two places.
TEST(ServiceGate, AFullQueueDropsAndTheDropsAreLogged) {
    if (const std::string refusal = SandboxRefusal(); !refusal.empty()) GTEST_FAIL() << refusal;
    TempFolder folder;
    FixedClock clock;
    FakePlatform os;
    Firewall fw(folder.path(), os, clock);
    fw.StartUp();
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage a = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(server, 64), 0);
    const uint16_t serverPort = LocalPort(server);

    // A program no rule names (a copy of this one, which the keeper would
    // let pass as its own): its connections are held until answered. It is
    // made before the gate's threads run; on a byte it starts six connects
    // and reports how many completed.
    Helpers helpers;
    const Helper client = helpers.Fork([serverPort](int out, int in) {
        char go;
        if (read(in, &go, 1) != 1) _exit(3);
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            socklen_t l = 0;
            sockaddr_storage to = Loopback(AF_INET, serverPort, l);
            (void)connect(fd, reinterpret_cast<sockaddr*>(&to), l);
            fds.push_back(fd);
        }
        uint32_t completed = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLOUT, 0};
            int err = -1;
            socklen_t errLen = sizeof err;
            if (poll(&p, 1, 300) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 &&
                err == 0)
                ++completed;
        }
        if (write(out, &completed, sizeof completed) != sizeof completed) _exit(4);
    });
    ASSERT_GT(client.pid, 0);

    GateKeeper keeper(fw);
    GateOptions o;
    o.queueNum = kGateQueue + 1;
    o.installRules = true;
    o.maxQueueLength = 2;
    o.onQueueDrops = [&keeper](uint64_t packets) { keeper.QueueDropped(packets); };
    LinuxGateParts parts("/proc", 1);
    Gate gate(keeper, o, parts.parts());
    keeper.SetGate(&gate);
    std::string error;
    ASSERT_TRUE(gate.Start(&error)) << error;

    const char go = 1;
    ASSERT_EQ(write(client.command, &go, 1), 1);
    uint32_t completed = 0;
    pollfd p{client.report, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 10000), 0);
    ASSERT_EQ(read(client.report, &completed, sizeof completed),
              static_cast<ssize_t>(sizeof completed));
    EXPECT_EQ(completed, 0u) << "a full queue let connections through";
    EXPECT_LE(gate.stats().held, 2u);
    pollfd waiting{server, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "a connection reached the server";
    EXPECT_TRUE(WaitUntil([&] { return gate.stats().queueDrops >= 4u; }));

    // The service's loop carries out what the gate handed over: the held
    // connections go on (nobody may answer), and every drop is in the log.
    uint64_t logged = 0;
    EXPECT_TRUE(WaitUntil([&] {
        keeper.Drain();
        keeper.FlushDrops();
        logged = 0;
        const std::string kLine = "Warning - Fronta brány firewallu byla plná: ";
        for (const std::string& line : LogEntries(fw.Log().SecurityFolder())) {
            if (line.rfind(kLine, 0) != 0) continue;
            const uint64_t n = std::stoull(line.substr(kLine.size()));
            EXPECT_EQ("Warning - " + GateKeeper::QueueDropsText(n), line);
            logged += n;
        }
        return logged > 0 && logged == gate.stats().queueDrops;
    })) << logged
        << " logged, " << gate.stats().queueDrops << " counted";
    // Resent SYNs of the dropped connects are held in turn, and go on too.
    EXPECT_TRUE(WaitUntil([&] {
        keeper.Drain();
        return gate.stats().heldNow == 0;
    }));
    gate.Stop(true);
    close(server);
}

std::size_t OpenDescriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A user who is not an administrator opens thousands of connections to the
// control socket (open to every user) while the service may hold only 1,024
// descriptors: the gate goes on deciding, the administrator's windows stay
// served, and the security log says that connections were refused.
TEST_F(ServiceTest, ALocalUserCannotTakeTheDescriptorsTheGateNeeds) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    descriptorLimit = 1024;
    const pid_t pid = StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());

    // The flood: 3,000 connections kept open by one user.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t flooder = fork();
    if (flooder == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const rlimit lim{4096, 4096};
        setrlimit(RLIMIT_NOFILE, &lim);
        BecomeUser(kPlain, false);
        int made = 0;
        for (int i = 0; i < 3000; ++i)
            if (ConnectUnix(socketPath) >= 0) ++made;
        [[maybe_unused]] ssize_t n = write(report[1], &made, sizeof made);
        pause();
        _exit(0);
    }
    close(report[1]);
    helpers.Adopt(flooder);
    int made = 0;
    pollfd rp{report[0], POLLIN, 0};
    ASSERT_EQ(poll(&rp, 1, 120000), 1) << "the flood did not finish";
    ASSERT_EQ(read(report[0], &made, sizeof made), static_cast<ssize_t>(sizeof made));
    close(report[0]);
    EXPECT_GT(made, 1000) << "the flood was not made";
    // The service holds a handful of them, far below its limit.
    EXPECT_LT(OpenDescriptors(pid), 200u);

    // The administrator's window is still served, and a new one connects.
    ASSERT_TRUE(admin.Send(proto::GetRules{}));
    EXPECT_TRUE(admin.WaitFor<proto::Rules>().has_value());
    Window second(socketPath, kAdmin, true);
    EXPECT_TRUE(second.WaitFor<proto::Status>().has_value());

    // A trusted program connects (the test itself).
    {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t len = 0;
        sockaddr_storage a = Loopback(AF_INET, port, len);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
        close(c);
        EXPECT_TRUE(AcceptWithin(5s));
    }
    // A blocked one is refused.
    int out = -1;
    const pid_t blocked = Python(kOther, ClientCode("tcp", AF_INET, port, 3, 100), out);
    ASSERT_GT(blocked, 0);
    std::string printed;
    for (;;) {
        pollfd op{out, POLLIN, 0};
        if (poll(&op, 1, 20000) != 1) break;
        char buf[64];
        const ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        printed.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(printed, "3\n") << "every connect of the blocked program fails";
    close(out);
    // An unknown one is asked about.
    const pid_t unknown = fork();
    if (unknown == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        BecomeUser(kAdmin, false);
        const std::string script =
            "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; sleep 600";
        execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
        _exit(127);
    }
    helpers.Adopt(unknown);
    const auto q = admin.WaitFor<proto::Question>(10s);
    ASSERT_TRUE(q.has_value()) << "no question during the flood";
    admin.Send(proto::Answer{q->request.Id, ConsentAnswer::No, false});

    EXPECT_TRUE(WaitUntil(
        [&] { return SecurityLog().find("Řídicí soket odmítá spojení") != std::string::npos; }, 5s))
        << SecurityLog();
}

// --- other transports ---------------------------------------------------------

// Python that sends `count` echo requests through a ping socket (the kernel
// fills in the identifier and the checksum) to loopback, waiting up to
// `wait` seconds for each answer; prints how many were answered.
std::string PingCode(bool v6, int count, double wait) {
    return std::string("import socket,struct,select\n") + "fam,proto,typ,host=" +
           (v6 ? "socket.AF_INET6,socket.IPPROTO_ICMPV6,128,'::1'"
               : "socket.AF_INET,socket.IPPROTO_ICMP,8,'127.0.0.1'") +
           "\ns=socket.socket(fam,socket.SOCK_DGRAM,proto)\ngot=0\nfor i in range(" +
           std::to_string(count) +
           "):\n    try:\n        s.sendto(struct.pack('!BBHHH',typ,0,0,0,i+1)+b'x'*32,(host,0))\n"
           "    except OSError:\n        continue\n    r,_,_=select.select([s],[],[]," +
           std::to_string(wait) +
           ")\n    if r:\n        try:\n            s.recv(2048)\n            got+=1\n"
           "        except OSError:\n            pass\nprint(got,flush=True)\n";
}

// Everything a program printed until it ended (or `limit` passed).
std::string ReadAll(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// Ping sockets open to every user, as a desktop's systemd sets it.
void OpenPingSockets() {
    const int fd = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const char range[] = "0 2147483647";
    EXPECT_EQ(write(fd, range, sizeof range - 1), static_cast<ssize_t>(sizeof range - 1));
    close(fd);
}

// A blocked program's echo requests and UDP-Lite datagrams never leave,
// each attempt with its line; the same program trusted is answered.
TEST_F(ServiceTest, EchoesAndUdpLiteOfABlockedProgramStopAtTheGate) {
    OpenPingSockets();
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string self = ReadLink("/proc/self/exe");
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=1\r\n");
    StartService();
    for (bool v6 : {false, true}) {
        int out = -1;
        ASSERT_GT(Python(kOther, PingCode(v6, 5, 0.5), out), 0);
        EXPECT_EQ(ReadAll(out), "0\n") << (v6 ? "ICMPv6" : "ICMP") << " echo answered";
    }
    // UDP-Lite to a server of the test.
    const int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDPLITE);
    ASSERT_GE(server, 0) << strerror(errno);
    socklen_t len = 0;
    sockaddr_storage a = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), len), 0);
    const std::string lite =
        "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM,136)\nfor i in "
        "range(10):\n    try:\n        s.sendto(b'x'*100,('127.0.0.1'," +
        std::to_string(LocalPort(server)) +
        "))\n    except OSError:\n        pass\nprint('done')\n";
    int out = -1;
    ASSERT_GT(Python(kOther, lite, out), 0);
    EXPECT_EQ(ReadAll(out), "done\n");
    pollfd p{server, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0) << "a UDP-Lite datagram of the blocked program arrived";
    close(server);

    const std::string traffic = TrafficLog();
    for (const char* what : {" na portu ICMP.", " na portu ICMPv6.", "127.0.0.1 na portu "}) {
        EXPECT_NE(traffic.find("Blocked - " + python), std::string::npos) << traffic;
        EXPECT_NE(traffic.find(what), std::string::npos) << what << "\n" << traffic;
    }

    // Trusted, the same program is answered.
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=2\r\n");
    for (bool v6 : {false, true}) {
        // A rule file edited by hand reaches the gate within a second or two.
        EXPECT_TRUE(WaitUntil(
            [&] {
                int o = -1;
                return Python(kOther, PingCode(v6, 1, 1.0), o) > 0 && ReadAll(o) == "1\n";
            },
            20s))
            << (v6 ? "ICMPv6" : "ICMP") << " echo of a trusted program not answered";
    }
}

// With the kernel's hooks running, a trusted program's connection and its
// acceptance by a trusted listener get their traffic lines from the
// kernel's reports: the listing tool is gone by then, so no listing could
// have named them.
TEST_F(ServiceTest, TrafficLinesComeFromTheKernelsReportsWithoutAListing) {
    if (const std::string why = FastPathUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    const std::string self = ReadLink("/proc/self/exe");
    WriteFile(prog + "/Firewall.dat", "[RULES]\r\n" + self + "=2\r\n" + python + "=2\r\n");
    StartService();
    std::filesystem::rename(prog + "/ovnetstat", prog + "/ovnetstat.away");
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_storage a = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(server, 4), 0);
    const std::string serverPort = std::to_string(LocalPort(server));
    int out = -1;
    ASSERT_GT(Python(kOther,
                     "import socket, time\nc = socket.create_connection(('127.0.0.1', " +
                         serverPort + "))\ntime.sleep(0.3)\nprint('ok')\n",
                     out),
              0);
    EXPECT_EQ(ReadAll(out), "ok\n");
    const std::string outLine =
        "Outbound - " + python + " poslal data 127.0.0.1 na portu " + serverPort;
    const std::string inLine =
        "Incoming - " + self + " přijal data z 127.0.0.1 na portu " + serverPort;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::string t = TrafficLog();
            return t.find(outLine) != std::string::npos && t.find(inLine) != std::string::npos;
        },
        5s))
        << TrafficLog();
    close(server);
    std::filesystem::rename(prog + "/ovnetstat.away", prog + "/ovnetstat");
}

// An unknown program's first echo waits for the answer, and the question
// names the protocol where a port would stand.
TEST_F(ServiceTest, AnUnknownProgramsEchoWaitsForTheAnswer) {
    OpenPingSockets();
    StartService();
    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    int out = -1;
    const pid_t client = Python(kAdmin, PingCode(false, 1, 30), out);
    ASSERT_GT(client, 0);
    const auto q = admin.WaitFor<proto::Question>(10s);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->request.Conn.ProcessId, client);
    EXPECT_NE(q->request.Text.find(". Používá protokol ICMP."), std::string::npos)
        << q->request.Text;
    pollfd p{out, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1500), 0) << "the echo was answered before the question";
    admin.Send(proto::Answer{q->request.Id, ConsentAnswer::Yes, false});
    EXPECT_EQ(ReadAll(out, 20s), "1\n") << "the held echo did not go on";
}

// SCTP where the kernel offers it: a blocked program's association never
// reaches the server.
TEST_F(ServiceTest, SctpOfABlockedProgramStopsAtTheGate) {
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_SCTP);
    if (server < 0) GTEST_SKIP() << "this kernel offers no SCTP: " << strerror(errno);
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    StartService();
    socklen_t len = 0;
    sockaddr_storage a = Loopback(AF_INET, 0, len);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(listen(server, 8), 0);
    const std::string code =
        "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_STREAM,132)\ns.settimeout(5)\n"
        "try:\n    s.connect(('127.0.0.1'," +
        std::to_string(LocalPort(server)) +
        "))\n    s.send(b'x'*100)\n    print('through')\nexcept OSError:\n    print('refused')\n";
    int out = -1;
    ASSERT_GT(Python(kOther, code, out), 0);
    EXPECT_EQ(ReadAll(out), "refused\n");
    pollfd p{server, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0);
    close(server);
}

}  // namespace
}  // namespace ov::test

#ifdef OV_WINDOWS
namespace ov::test {
namespace {

std::string StatusField(pid_t pid, const char* field) {
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find(field);
    if (at == std::string::npos) return {};
    const auto end = status.find('\n', at);
    return status.substr(at + std::strlen(field), end - at - std::strlen(field));
}

// The windows run with no capability at all, even when started by root,
// and a copy given file capabilities refuses to start before the toolkit
// could load a plugin named by its environment.
TEST(Windows, HoldNoCapabilityAndRefuseRaisedPrivileges) {
    if (const std::string refusal = SandboxRefusal(); !refusal.empty()) GTEST_FAIL() << refusal;
    TempFolder folder;
    chmod(folder.path().c_str(), 0755);
    const std::string copy = folder.path() + "/OV_FW";
    std::filesystem::copy_file(OV_WINDOWS, copy);
    chmod(copy.c_str(), 0755);
    const std::string log = folder.path() + "/windows.log";
    auto start = [&](const std::string& exe, uid_t uid) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            if (fd >= 0) dup2(fd, 2);
            if (uid != 0) BecomeUser(uid, false);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("QT_DEBUG_PLUGINS", "1", 1);
            setenv("QT_PLUGIN_PATH", folder.path().c_str(), 1);
            setenv("OV_FW_SOCKET", (folder.path() + "/none").c_str(), 1);
            execl(exe.c_str(), exe.c_str(), nullptr);
            _exit(127);
        }
        return pid;
    };
    Helpers helpers;
    const pid_t asRoot = start(copy, 0);
    helpers.Adopt(asRoot);
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(log).find("qt.core.plugin") != std::string::npos;
    })) << "the toolkit did not start";
    EXPECT_EQ(StatusField(asRoot, "CapEff:\t"), "0000000000000000");
    EXPECT_EQ(StatusField(asRoot, "CapPrm:\t"), "0000000000000000");
    EXPECT_EQ(StatusField(asRoot, "NoNewPrivs:\t"), "1");
    kill(asRoot, SIGKILL);

    ASSERT_EQ(system(("/sbin/setcap cap_net_admin,cap_kill+ep " + copy).c_str()), 0);
    ASSERT_EQ(truncate(log.c_str(), 0), 0);
    const pid_t raised = start(copy, 4502);
    int status = 0;
    ASSERT_EQ(waitpid(raised, &status, 0), raised);
    helpers.Reaped(raised);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const std::string said = ReadFile(log);
    EXPECT_NE(said.find("rozšířenými oprávněními"), std::string::npos) << said;
    EXPECT_EQ(said.find("qt.core.plugin"), std::string::npos) << said;
}

// The site's rules: a program trusted in Firewall.dat but blocked by a site
// file is refused; the site file edited to trust it lets its next connection
// through without a restart; a site file others may write is skipped with a
// line in the security log; the windows see the rule as the site's and
// cannot change it.
TEST_F(ServiceTest, ASiteFileWinsOverTheUsersRuleAndIsFollowedWithoutARestart) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    TempFolder site;
    chmod(site.path().c_str(), 0755);
    siteDir = site.path() + "/rules.d";
    ASSERT_EQ(mkdir(siteDir.c_str(), 0755), 0);
    auto putSite = [&](const std::string& name, const std::string& code, mode_t mode) {
        // Written aside and renamed, as configuration management does.
        const std::string tmp = siteDir + "/." + name;
        WriteFile(tmp, "[RULES]\n" + python + "=" + code + "\n");
        chmod(tmp.c_str(), mode);
        ASSERT_EQ(rename(tmp.c_str(), (siteDir + "/" + name).c_str()), 0);
    };
    putSite("10-site.conf", "1", 0644);
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=2\r\n");
    StartService();

    const std::string out = prog + "/../site-client-" + std::to_string(getpid()) + ".out";
    // How many of one connect failed: "1\n" refused, "0\n" through.
    auto connectOnce = [&] {
        const pid_t client = fork();
        if (client == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            const std::string code = ClientCode("tcp", AF_INET, port, 1, 1);
            execl(python.c_str(), "python3", "-c", code.c_str(), nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(client, &status, 0);
        while (AcceptWithin(0ms)) {
        }
        return ReadFile(out);
    };
    EXPECT_EQ(connectOnce(), "1\n") << "the site's Block wins over the user's Trust";

    Window admin(socketPath, kAdmin, true);
    ASSERT_TRUE(admin.WaitFor<proto::Status>().has_value());
    ASSERT_TRUE(admin.Send(proto::GetRules{}));
    const auto rules = admin.WaitFor<proto::Rules>();
    ASSERT_TRUE(rules.has_value());
    const auto row = std::find_if(rules->rows.begin(), rules->rows.end(),
                                  [&](const proto::RuleRow& r) { return r.path == python; });
    ASSERT_NE(row, rules->rows.end());
    EXPECT_TRUE(row->site);
    EXPECT_EQ(row->code, "1");
    // Not changeable through the windows, with a reason.
    ASSERT_TRUE(admin.Send(proto::SetRule{python, "2"}));
    const auto refused = admin.WaitFor<proto::Refused>();
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->what.find("správa"), std::string::npos) << refused->what;
    EXPECT_EQ(connectOnce(), "1\n");

    // A later file others may write is skipped, and the security log says so.
    putSite("20-open.conf", "2", 0666);
    EXPECT_TRUE(WaitUntil([&] { return SecurityLog().find("20-open.conf") != std::string::npos; }))
        << SecurityLog();
    EXPECT_EQ(connectOnce(), "1\n");
    ASSERT_EQ(unlink((siteDir + "/20-open.conf").c_str()), 0);

    // The site's file now trusts it: its next connection goes through.
    putSite("10-site.conf", "2", 0644);
    EXPECT_TRUE(WaitUntil([&] { return connectOnce() == "0\n"; }));
    // Taken out of the site's files: its own rule (Trust) again, and the
    // windows may change it.
    ASSERT_EQ(unlink((siteDir + "/10-site.conf").c_str()), 0);
    EXPECT_TRUE(WaitUntil([&] {
        admin.Send(proto::GetRules{});
        const auto r = admin.WaitFor<proto::Rules>();
        return r && std::none_of(r->rows.begin(), r->rows.end(),
                                 [](const proto::RuleRow& x) { return x.site; });
    }));
    EXPECT_EQ(connectOnce(), "0\n");
}

// What ovfwctl printed and how it ended.
struct CtlRun {
    int exit = -1;
    std::string out;
    nlohmann::json Json() const { return nlohmann::json::parse(out, nullptr, false); }
};

// ovfwctl with `args`, run as `uid` (in the administrators' group when asked).
CtlRun RunCtl(const std::string& socketPath, uid_t uid, bool admin,
              std::initializer_list<std::string> args) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(ends[1], 1);
        BecomeUser(uid, admin);
        setenv("OV_FW_SOCKET", socketPath.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("ovfwctl")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(OV_FWCTL, argv.data());
        _exit(127);
    }
    close(ends[1]);
    CtlRun run;
    char buf[4096];
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) run.out.append(buf, n);
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(ServiceTest, TheCommandLineToolAnswersEveryCommandAndRefusesAPlainUsersChanges) {
    StartService();
    const std::string self = ReadLink("/proc/self/exe");

    // status, as text and as JSON; an administrator sees every connection.
    Window plainWindow(socketPath, kPlain, false);
    ASSERT_TRUE(plainWindow.WaitFor<proto::Status>().has_value());
    CtlRun run = RunCtl(socketPath, kAdmin, true, {"status"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_NE(run.out.find("Služba Orvanta Firewall běží."), std::string::npos) << run.out;
    run = RunCtl(socketPath, kAdmin, true, {"--json", "status"});
    ASSERT_EQ(run.exit, 0);
    nlohmann::json j = run.Json();
    ASSERT_TRUE(j.is_object()) << run.out;
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["level"], "normal");
    EXPECT_EQ(j["admin"], true);
    EXPECT_TRUE(j["counters"].contains("blocked"));
    auto uids = [](const nlohmann::json& peers) {
        std::vector<uint32_t> out;
        for (const auto& p : peers) out.push_back(p["uid"].get<uint32_t>());
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(uids(j["peers"]), (std::vector<uint32_t>{kAdmin, kPlain}));
    // A plain user sees only his own connections, and the number of all.
    run = RunCtl(socketPath, kPlain, false, {"--json", "status"});
    ASSERT_EQ(run.exit, 0);
    j = run.Json();
    EXPECT_EQ(j["admin"], false);
    EXPECT_EQ(uids(j["peers"]), (std::vector<uint32_t>{kPlain, kPlain}));
    EXPECT_EQ(j["connections"], 2);

    // rules and rule set / remove, by an administrator.
    run = RunCtl(socketPath, kAdmin, true, {"rule", "set", "/usr/bin/ovfw-test", "block"});
    EXPECT_EQ(run.exit, 0) << run.out;
    EXPECT_NE(RuleSection().find("/usr/bin/ovfw-test=1"), std::string::npos) << RuleSection();
    run = RunCtl(socketPath, kAdmin, true, {"--json", "rules"});
    ASSERT_EQ(run.exit, 0);
    j = run.Json();
    ASSERT_TRUE(j.contains("rules")) << run.out;
    bool listed = false;
    for (const auto& r : j["rules"]) {
        if (r["path"] == "/usr/bin/ovfw-test") {
            listed = true;
            EXPECT_EQ(r["code"], "1");
            EXPECT_EQ(r["rule"], "block");
            EXPECT_EQ(r["site"], false);
        }
    }
    EXPECT_TRUE(listed) << run.out;
    run = RunCtl(socketPath, kAdmin, true, {"rules"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_NE(run.out.find("Blokovat\t/usr/bin/ovfw-test"), std::string::npos) << run.out;

    // A plain user changes nothing and is told so with exit code 1.
    const std::string before = RuleSection();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"rule", "set", "/usr/bin/ovfw-test", "2"},
             {"rule", "remove", "/usr/bin/ovfw-test"},
             {"level", "allow-all"},
             {"--json", "rule", "set", "/usr/bin/ovfw-test", "trust"}}) {
        SCOPED_TRACE(args.back());
        CtlRun r;
        if (args.size() == 1) r = RunCtl(socketPath, kPlain, false, {args[0]});
        if (args.size() == 2) r = RunCtl(socketPath, kPlain, false, {args[0], args[1]});
        if (args.size() == 3) r = RunCtl(socketPath, kPlain, false, {args[0], args[1], args[2]});
        if (args.size() == 4)
            r = RunCtl(socketPath, kPlain, false, {args[0], args[1], args[2], args[3]});
        if (args.size() == 5)
            r = RunCtl(socketPath, kPlain, false, {args[0], args[1], args[2], args[3], args[4]});
        EXPECT_EQ(r.exit, 1) << r.out;
        if (args[0] == "--json") {
            EXPECT_EQ(r.Json()["ok"], false) << r.out;
        }
    }
    EXPECT_EQ(RuleSection(), before);
    // The rules are shown to him, read only: those in folders he may list.
    run = RunCtl(socketPath, kPlain, false, {"rules"});
    EXPECT_EQ(run.exit, 0) << run.out;
    EXPECT_NE(run.out.find("Blokovat\t/usr/bin/ovfw-test"), std::string::npos) << run.out;

    // level: shown to all, set by an administrator.
    run = RunCtl(socketPath, kPlain, false, {"--json", "level"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.Json()["level"], "normal") << run.out;
    run = RunCtl(socketPath, kAdmin, true, {"--json", "level", "block-all"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.Json()["level"], "block-all") << run.out;
    EXPECT_EQ(plainWindow.WaitFor<proto::Status>()->level, SecurityLevel::BlockAll);
    run = RunCtl(socketPath, kAdmin, true, {"level", "normal"});
    EXPECT_EQ(run.exit, 0);

    run = RunCtl(socketPath, kAdmin, true, {"rule", "remove", "/usr/bin/ovfw-test"});
    EXPECT_EQ(run.exit, 0);
    EXPECT_NE(RuleSection().find("/usr/bin/ovfw-test="), std::string::npos) << RuleSection();
    EXPECT_EQ(RuleSection().find("/usr/bin/ovfw-test=1"), std::string::npos) << RuleSection();

    // Wrong use: 2; no service: 3.
    EXPECT_EQ(RunCtl(socketPath, kAdmin, true, {"bogus"}).exit, 2);
    EXPECT_EQ(RunCtl(socketPath, kAdmin, true, {"rule", "set", "relative", "1"}).exit, 2);
    EXPECT_EQ(RunCtl(socketPath, kAdmin, true, {"level", "loud"}).exit, 2);
    EXPECT_EQ(RunCtl(prog + "/run/none", kAdmin, true, {"status"}).exit, 3);
    // The tool's connections never take a question meant for a window.
    EXPECT_EQ(plainWindow.WaitFor<proto::Question>(200ms), std::nullopt);
}

// events: JSON lines until interrupted; a plain user sees only his own programs.
TEST_F(ServiceTest, TheCommandLineToolsEventsAreJsonLinesOfWhatTheUserMaySee) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    StartService();
    struct Events {
        pid_t pid = -1;
        int out = -1;
        std::string text;
    };
    auto start = [&](uid_t uid, bool admin) {
        Events e;
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
        e.pid = fork();
        if (e.pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(ends[1], 1);
            BecomeUser(uid, admin);
            setenv("OV_FW_SOCKET", socketPath.c_str(), 1);
            execl(OV_FWCTL, "ovfwctl", "--json", "events", nullptr);
            _exit(127);
        }
        close(ends[1]);
        e.out = ends[0];
        return e;
    };
    Events admin = start(kAdmin, true);
    Events plain = start(kPlain, false);
    // Both subscribed before anything happens.
    ASSERT_TRUE(WaitUntil([&] {
        const nlohmann::json state = RunCtl(socketPath, kAdmin, true, {"--json", "status"}).Json();
        if (!state.is_object() || !state.contains("peers")) return false;
        int subscribed = 0;
        for (const auto& p : state["peers"]) subscribed += p["events"] == true;
        return subscribed == 2;
    }));
    // A blocked connection of root's, then one of the plain user's.
    int out = -1;
    const pid_t rootClient = fork();
    if (rootClient == 0) {
        const std::string code = ClientCode("tcp", AF_INET, port, 1, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(python.c_str(), "python3", "-c", code.c_str(), nullptr);
        _exit(127);
    }
    waitpid(rootClient, nullptr, 0);
    const pid_t plainClient = Python(kPlain, ClientCode("tcp", AF_INET, port, 1, 1), out);
    close(out);
    auto readUntil = [&](Events& e, pid_t pid) {
        return WaitUntil([&] {
            pollfd p{e.out, POLLIN, 0};
            while (poll(&p, 1, 100) == 1) {
                char buf[4096];
                const ssize_t n = read(e.out, buf, sizeof buf);
                if (n <= 0) break;
                e.text.append(buf, n);
            }
            return e.text.find("\"pid\":" + std::to_string(pid)) != std::string::npos;
        });
    };
    ASSERT_TRUE(readUntil(admin, plainClient)) << admin.text;
    ASSERT_TRUE(readUntil(plain, plainClient)) << plain.text;
    // Every line is one JSON document; root's refusal reached the administrator only.
    bool adminSawRoot = false, blocked = false;
    std::size_t start0 = 0;
    for (std::size_t nl; (nl = admin.text.find('\n', start0)) != std::string::npos;
         start0 = nl + 1) {
        const auto line =
            nlohmann::json::parse(admin.text.substr(start0, nl - start0), nullptr, false);
        ASSERT_TRUE(line.is_object()) << admin.text.substr(start0, nl - start0);
        adminSawRoot = adminSawRoot || line["pid"] == rootClient;
        if (line["kind"] == "decision" && line["type"] == "Blocked" && line["path"] == python &&
            line["pid"] == plainClient) {
            blocked = true;
            EXPECT_EQ(line["remoteAddress"], "127.0.0.1");
            EXPECT_EQ(line["remotePort"], std::to_string(port));
            EXPECT_EQ(line["direction"], "out");
        }
    }
    EXPECT_TRUE(adminSawRoot) << admin.text;
    EXPECT_TRUE(blocked) << admin.text;
    EXPECT_EQ(plain.text.find("\"pid\":" + std::to_string(rootClient)), std::string::npos)
        << plain.text;
    // Interrupted, it ends with 0.
    for (Events* e : {&admin, &plain}) {
        kill(e->pid, SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(e->pid, &status, 0), e->pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(e->out);
    }
}

// A journal socket of the test's own: a tmpfs over /run/systemd inside the
// sandbox's mount namespace, and a datagram socket where the journal's
// library sends.
class TestJournal {
  public:
    TestJournal() {
        if (!SandboxRefusal().empty()) return;  // never the machine's own /run
        if (mount("ov-journal", "/run/systemd", "tmpfs", 0, "mode=755") != 0) return;
        mounted_ = true;
        mkdir("/run/systemd/journal", 0755);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "/run/systemd/journal/socket");
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~TestJournal() {
        if (fd_ >= 0) close(fd_);
        if (mounted_) umount2("/run/systemd", MNT_DETACH);
    }
    bool Ok() const { return fd_ >= 0; }
    // Every record that arrives within `wait`, each as its fields.
    std::vector<std::map<std::string, std::string>> Take(std::chrono::milliseconds wait) {
        std::vector<std::map<std::string, std::string>> out;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
            std::string buf(256 * 1024, '\0');
            const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            buf.resize(static_cast<std::size_t>(n));
            std::map<std::string, std::string> fields;
            std::size_t at = 0;
            for (std::size_t nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
                const std::string line = buf.substr(at, nl - at);
                const auto eq = line.find('=');
                if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
            }
            out.push_back(std::move(fields));
        }
        return out;
    }

  private:
    bool mounted_ = false;
    int fd_ = -1;
};

TEST_F(ServiceTest, TheJournalGetsEachRefusalWithItsFieldsAndAFloodSummedUp) {
    const std::string python = std::filesystem::canonical("/usr/bin/python3");
    TestJournal journal;
    ASSERT_TRUE(journal.Ok()) << std::strerror(errno);
    WriteFile(prog + "/Firewall.dat",
              "[RULES]\r\n" + ReadLink("/proc/self/exe") + "=2\r\n" + python + "=1\r\n");
    StartService();
    journal.Take(500ms);  // what the start said
    auto client = [&](int count) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            const std::string code = ClientCode("tcp", AF_INET, port, count, 1);
            execl(python.c_str(), "python3", "-c", code.c_str(), nullptr);
            _exit(127);
        }
        return pid;
    };
    const pid_t one = client(1);
    waitpid(one, nullptr, 0);
    std::map<std::string, std::string> blocked;
    ASSERT_TRUE(WaitUntil([&] {
        for (auto& r : journal.Take(200ms))
            if (r["OV_TYPE"] == "Blocked") blocked = r;
        return !blocked.empty();
    }));
    EXPECT_EQ(blocked["SYSLOG_IDENTIFIER"], "ovfwd");
    EXPECT_EQ(blocked["PRIORITY"], "5");
    EXPECT_EQ(blocked["OV_PATH"], python);
    EXPECT_EQ(blocked["OV_REMOTE_ADDRESS"], "127.0.0.1");
    EXPECT_EQ(blocked["OV_REMOTE_PORT"], std::to_string(port));
    EXPECT_EQ(blocked["OV_DIRECTION"], "out");
    EXPECT_EQ(blocked["OV_LEVEL"], "normal");
    EXPECT_EQ(blocked["OV_PID"], std::to_string(one));
    EXPECT_NE(blocked["MESSAGE"].find(python + " Přenos byl zablokován."), std::string::npos)
        << blocked["MESSAGE"];

    // 10,000 refusals while nobody reads the journal: the service goes on
    // answering, and the journal gets a bounded number of records, the
    // flood summed up.
    const pid_t flood = client(10000);
    int status = 0;
    ASSERT_EQ(waitpid(flood, &status, 0), flood);
    EXPECT_EQ(RunCtl(socketPath, kAdmin, true, {"status"}).exit, 0);
    std::size_t records = 0;
    uint64_t summed = 0;
    WaitUntil(
        [&] {
            for (auto& r : journal.Take(200ms)) {
                if (r["OV_TYPE"] != "Blocked") continue;
                ++records;
                if (r.count("OV_SUPPRESSED")) summed += std::stoull(r["OV_SUPPRESSED"]);
                const std::string more = " Dalších ";
                if (const auto at = r["MESSAGE"].find(more); at != std::string::npos)
                    summed += std::stoull(r["MESSAGE"].substr(at + more.size()));
            }
            return summed > 0;
        },
        40s);
    // Summed up by the journal's own limit, or already in the log's lines
    // (the kernel's refusals are summed up per program once a second).
    EXPECT_GT(summed, 0u) << "no summary of the flood";
    EXPECT_LT(records, 200u);
    EXPECT_GE(records, 1u);
    StopService(SIGTERM);
}

}  // namespace
}  // namespace ov::test
#endif
