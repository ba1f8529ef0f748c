// Who listens on a unix socket path, found on real sockets and processes:
// the processes holding the listening socket, never those merely connected
// to it or holding an accepted connection. Runs only inside the sandbox
// (scripts/sandbox.sh), like every system test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/linux/LinuxPlatform.h"
#include "system/SystemSupport.h"

namespace ov {
namespace {

using test::WaitUntil;

sockaddr_un UnixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// A unix stream socket bound to `path`, listening when asked; -1 on failure.
int Bound(const std::string& path, bool listening, int flags = SOCK_CLOEXEC) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | flags, 0);
    const sockaddr_un a = UnixAddress(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
    if (listening && listen(fd, 4) != 0) return -1;
    return fd;
}

// One pid from a helper's report pipe, waiting 10 s at most.
bool ReadPid(int fd, pid_t& pid) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(fd, &pid, sizeof pid) == sizeof pid;
}

class UnixListeners : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string refusal = test::SandboxRefusal(); !refusal.empty()) FAIL() << refusal;
        // A blank in the folder name: the kernel's table prints names as they are.
        dir_ = folder_.path() + "/run dir";
        std::filesystem::create_directories(dir_);
        ready_ = true;
    }

    // A helper listening on `path`; with `share`, a child of the helper holds
    // the same listening socket. Returns the helper's pid (the child's in `child`).
    pid_t StartListener(const std::string& path, bool share, pid_t& child) {
        const test::Helper h = helpers_.Fork([path, share](int out, int) {
            const int l = Bound(path, true, share ? 0 : SOCK_CLOEXEC);
            if (l < 0) _exit(3);
            pid_t inheritor = 0;
            if (share) {
                const pid_t parent = getpid();
                inheritor = fork();
                if (inheritor == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);
                    if (getppid() != parent) _exit(0);
                    for (;;) pause();
                }
            }
            const pid_t self = getpid();
            if (write(out, &self, sizeof self) != sizeof self) _exit(3);
            if (write(out, &inheritor, sizeof inheritor) != sizeof inheritor) _exit(3);
            // Accepts and holds whatever connects.
            for (;;) accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        });
        pid_t pid = -1;
        child = -1;
        if (h.pid <= 0 || !ReadPid(h.report, pid) || !ReadPid(h.report, child)) return -1;
        if (child > 0) helpers_.Adopt(child);
        return pid;
    }

    test::TempFolder folder_;
    std::string dir_;
    bool ready_ = false;
    LinuxPlatform platform_;
    test::Helpers helpers_;
};

TEST_F(UnixListeners, TheListeningProcessAndWhatInheritedItNeverItsClients) {
    ASSERT_TRUE(ready_);
    const std::string path = dir_ + "/wayland-0";
    pid_t child = -1;
    const pid_t server = StartListener(path, true, child);
    ASSERT_GT(server, 0);
    ASSERT_GT(child, 0);

    // A client connected to it, in a process of its own and in this one.
    const sockaddr_un a = UnixAddress(path);
    const test::Helper client = helpers_.Fork([a](int out, int) {
        const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) _exit(3);
        const pid_t self = getpid();
        if (write(out, &self, sizeof self) != sizeof self) _exit(3);
    });
    pid_t clientPid = -1;
    ASSERT_TRUE(ReadPid(client.report, clientPid));
    const int own = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(own, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);

    std::vector<int> want{server, child};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(platform_.UnixSocketListeners(path), want);
    close(own);

    // Another name in the folder, and a bound socket that does not listen.
    EXPECT_TRUE(platform_.UnixSocketListeners(dir_ + "/wayland-1").empty());
    const int idle = Bound(dir_ + "/idle", false);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(platform_.UnixSocketListeners(dir_ + "/idle").empty());
    close(idle);

    // Once the listener is gone (its child with it), nobody listens.
    kill(server, SIGKILL);
    EXPECT_TRUE(WaitUntil([&] { return platform_.UnixSocketListeners(path).empty(); }));
}

}  // namespace
}  // namespace ov
