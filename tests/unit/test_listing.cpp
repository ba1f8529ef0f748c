// The connection listing printed by the listing tool, and the lookup of the
// socket owners in a /proc-like tree.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/LinuxSocketOwners.h"
#include "platform/linux/Listing.h"
#include "platform/linux/OwnerCache.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

TcpRow Row(const char* local, uint16_t lport, const char* remote, uint16_t rport, uint8_t state,
           uint32_t inode) {
    TcpRow r;
    r.family = std::string(local).find(':') != std::string::npos ? AF_INET6 : AF_INET;
    EXPECT_EQ(inet_pton(r.family, local, r.localAddr.data()), 1) << local;
    EXPECT_EQ(inet_pton(r.family, remote, r.remoteAddr.data()), 1) << remote;
    r.localPort = lport;
    r.remotePort = rport;
    r.state = state;
    r.inode = inode;
    return r;
}

const std::string kHead =
    "\r\nActive Connections\r\n\r\n"
    "  Proto  Local Address          Foreign Address        State           PID\r\n";

TEST(Listing, LayoutOfTheDocumentedExample) {
    std::vector<TcpRow> rows = {
        Row("127.0.0.1", 43210, "127.0.0.1", 5432, 1, 11),
        Row("0.0.0.0", 5432, "0.0.0.0", 0, TcpRow::kListen, 12),  // listening: not listed
        Row("::1", 43212, "::1", 8080, 1, 13),
        Row("10.0.0.5", 51000, "93.184.216.34", 443, 6, 0),  // TIME_WAIT: no owner, not listed
    };
    InodeHolders owners = {{11, {1234}}, {12, {99}}, {13, {1240}}};
    EXPECT_EQ(
        FormatListing(rows, owners),
        kHead +
            "  TCP    127.0.0.1:43210        127.0.0.1:5432         ESTABLISHED     1234\r\n"
            "  TCP    [::1]:43212            [::1]:8080             ESTABLISHED     1240\r\n");
}

TEST(Listing, EmptyTableGivesHeaderOnly) { EXPECT_EQ(FormatListing({}, {}), kHead); }

TEST(Listing, EachRowBecomesFiveBlankSeparatedFields) {
    struct Case {
        TcpRow row;
        InodeHolders owners;
        std::string local, remote, state, pid;
    };
    const std::vector<Case> cases = {
        {Row("::ffff:192.168.1.2", 80, "::ffff:10.1.2.3", 50000, 1, 5),
         {{5, {42}}},
         "192.168.1.2:80",
         "10.1.2.3:50000",
         "ESTABLISHED",
         "42"},
        // Only the first ten bytes zero and ffff make an IPv4-mapped address.
        {Row("::ffff:0:102:304", 1, "64:ff9b::102:304", 2, 2, 6),
         {{6, {8}}},
         "[::ffff:0:102:304]:1",
         "[64:ff9b::102:304]:2",
         "SYN_SENT",
         "8"},
        // Longer than the column: one blank still separates the fields.
        {Row("2001:db8:1234:5678:9abc:def0:1234:5678", 65535, "fe80::1", 443, 8, 7),
         {{7, {3}}},
         "[2001:db8:1234:5678:9abc:def0:1234:5678]:65535",
         "[fe80::1]:443",
         "CLOSE_WAIT",
         "3"},
        {Row("127.0.0.1", 1, "127.0.0.1", 2, 3, 9),
         {{9, {1}}},
         "127.0.0.1:1",
         "127.0.0.1:2",
         "SYN_RECEIVED",
         "1"},
    };
    for (const Case& c : cases) {
        std::string text = FormatListing({c.row}, c.owners);
        ASSERT_EQ(text.substr(0, kHead.size()), kHead);
        std::string line = text.substr(kHead.size());
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        line.resize(line.size() - 2);
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string f; in >> f;) fields.push_back(f);
        EXPECT_EQ(fields, (std::vector<std::string>{"TCP", c.local, c.remote, c.state, c.pid}))
            << line;
        EXPECT_EQ(line.rfind("  TCP    ", 0), 0u) << line;
    }
}

// Rows no process holds are never stored, so they are not listed at all: a
// flood of them cannot fill the capture before the rows that matter.
TEST(Listing, RowsWithoutAnOwnerAreLeftOut) {
    struct Case {
        const char* name;
        TcpRow row;
        InodeHolders owners;
    };
    const Case cases[] = {
        {"TIME_WAIT without inode", Row("10.0.0.5", 51000, "93.184.216.34", 443, 6, 0), {}},
        {"no inode never takes the owner of another",
         Row("127.0.0.1", 1, "127.0.0.1", 2, 6, 0),
         {{0, {77}}}},
        {"inode nobody holds", Row("127.0.0.1", 1, "127.0.0.1", 2, 3, 9), {{8, {1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatListing({c.row}, c.owners), kHead);
    }

    std::vector<TcpRow> flood;
    for (uint32_t i = 0; i < 200000; ++i)
        flood.push_back(Row("10.0.0.5", static_cast<uint16_t>(i), "10.0.0.9", 80, 6, 0));
    flood.push_back(Row("10.0.0.5", 40000, "10.0.0.9", 443, 1, 55));
    EXPECT_EQ(
        FormatListing(flood, {{55, {4321}}}),
        kHead + "  TCP    10.0.0.5:40000         10.0.0.9:443           ESTABLISHED     4321\r\n");
}

// A socket shared after a fork is listed once for each process holding it,
// so that each of them is dealt with.
TEST(Listing, SharedSocketListedForEachHolder) {
    EXPECT_EQ(
        FormatListing({Row("127.0.0.1", 40000, "127.0.0.1", 80, 1, 55)}, {{55, {4321, 4400}}}),
        kHead +
            "  TCP    127.0.0.1:40000        127.0.0.1:80           ESTABLISHED     4321\r\n"
            "  TCP    127.0.0.1:40000        127.0.0.1:80           ESTABLISHED     4400\r\n");
}

TEST(Listing, StateNames) {
    const std::map<int, std::string> names = {
        {1, "ESTABLISHED"}, {2, "SYN_SENT"},  {3, "SYN_RECEIVED"}, {4, "FIN_WAIT_1"},
        {5, "FIN_WAIT_2"},  {6, "TIME_WAIT"}, {7, "CLOSED"},       {8, "CLOSE_WAIT"},
        {9, "LAST_ACK"},    {11, "CLOSING"},  {12, "SYN_RECEIVED"}};
    for (int s = 0; s < 256; ++s) {
        const char* name = ListingStateName(static_cast<uint8_t>(s));
        auto it = names.find(s);
        if (it == names.end()) {
            EXPECT_EQ(name, nullptr) << s;
        } else {
            ASSERT_NE(name, nullptr) << s;
            EXPECT_EQ(name, it->second);
        }
    }
    // An unlisted state produces no line at all, even with an owner.
    EXPECT_EQ(FormatListing({Row("127.0.0.1", 1, "127.0.0.1", 2, 13, 1)}, {{1, {5}}}), kHead);
}

class SocketOwnersTree : public ::testing::Test {
  protected:
    void Link(const std::string& pid, int fd, const std::string& target) {
        std::filesystem::create_directories(root_ + "/" + pid + "/fd");
        std::filesystem::create_symlink(target, root_ + "/" + pid + "/fd/" + std::to_string(fd));
    }
    // A process folder: its start time, program file and mount namespace.
    void Process(const std::string& pid, uint64_t start, const std::string& exe,
                 const std::string& mnt) {
        std::filesystem::create_directories(root_ + "/" + pid + "/ns");
        test::WriteFile(root_ + "/" + pid + "/stat",
                        pid + " (a b) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                            std::to_string(start) + " 0 0\n");
        std::filesystem::create_symlink(exe, root_ + "/" + pid + "/exe");
        std::filesystem::create_symlink(mnt, root_ + "/" + pid + "/ns/mnt");
    }
    test::TempFolder folder_;
    const std::string root_ = folder_.path();
};

TEST_F(SocketOwnersTree, EveryHolderOfASharedSocketOnce) {
    Link("12", 4, "socket:[100]");  // "12" sorts before "5" as text
    Link("5", 3, "socket:[100]");
    Link("12", 5, "socket:[200]");
    Link("12", 6, "socket:[200]");                      // a second descriptor of the same socket
    Link("3", 1, "pipe:[300]");                         // not a socket
    Link("7", 9, "socket:[3000]");                      // starts like 300 but is another inode
    Link("8", 2, "socket:[400]");                       // a socket the table does not hold
    Link("self", 1, "socket:[300]");                    // not a process folder
    std::filesystem::create_directories(root_ + "/9");  // fd folder unreadable/absent
    std::vector<TcpRow> rows = {
        Row("127.0.0.1", 1, "127.0.0.1", 2, 1, 100),
        Row("127.0.0.1", 2, "127.0.0.1", 1, 1, 200),
        Row("127.0.0.1", 3, "127.0.0.1", 4, 1, 300),
        Row("127.0.0.1", 5, "127.0.0.1", 6, 6, 0),
    };
    EXPECT_EQ(SocketOwners(rows, root_), (InodeHolders{{100, {5, 12}}, {200, {12}}}));
}

// The holders of one socket for the gate: every process, each with its start
// time, the program of the first and whether it sees the service's mounts;
// a cached answer is dropped once its first holder's pid is another process.
TEST_F(SocketOwnersTree, OwnerCacheFindsEveryHolderAndItsMounts) {
    std::filesystem::create_directories(root_ + "/self/ns");
    std::filesystem::create_symlink("mnt:[1]", root_ + "/self/ns/mnt");
    Process("40", 400, "/usr/bin/curl", "mnt:[2]");  // its own mounts
    Process("41", 410, "/usr/bin/curl", "mnt:[1]");
    Process("50", 500, "/opt/tool", "mnt:[1]");
    Link("40", 3, "socket:[700]");
    Link("41", 3, "socket:[700]");  // forked with it
    Link("50", 4, "socket:[800]");

    OwnerCache cache(root_);
    SocketHolders h;
    ASSERT_TRUE(cache.Find(700, h));
    EXPECT_EQ(h.pids, (std::vector<int>{40, 41}));
    EXPECT_EQ(h.startTimes, (std::vector<uint64_t>{400, 410}));
    EXPECT_EQ(h.exePath, "/usr/bin/curl");
    EXPECT_FALSE(h.sameMounts);
    EXPECT_EQ(h.exePaths, (std::vector<std::string>{"/usr/bin/curl", "/usr/bin/curl"}));
    EXPECT_EQ(h.sameMountsEach, (std::vector<bool>{false, true}));
    // The child runs another program (an exec keeps its pid and the socket):
    // the cached answer is not used, the new program is seen.
    std::filesystem::remove(root_ + "/41/exe");
    std::filesystem::create_symlink("/usr/bin/trusted", root_ + "/41/exe");
    const uint64_t scans = cache.fullScans();
    ASSERT_TRUE(cache.Find(700, h));
    EXPECT_EQ(cache.fullScans(), scans + 1);
    EXPECT_EQ(h.exePaths, (std::vector<std::string>{"/usr/bin/curl", "/usr/bin/trusted"}));
    ASSERT_TRUE(cache.Find(800, h));
    EXPECT_EQ(h.pids, std::vector<int>{50});
    EXPECT_TRUE(h.sameMounts);
    EXPECT_FALSE(cache.Find(900, h));  // nobody holds it

    ASSERT_TRUE(cache.Find(800, h));
    EXPECT_EQ(cache.hits(), 1u);
    // Process 50 ended; its pid now names another program holding nothing.
    std::filesystem::remove_all(root_ + "/50");
    Process("50", 999, "/opt/other", "mnt:[1]");
    EXPECT_FALSE(cache.Find(800, h));
}

// The holders found by a walk are used for a second; a listener's for five
// (it is asked about for every connection it takes). A holder that took the
// socket meanwhile is seen once that time is over, and not before.
TEST_F(SocketOwnersTree, AListenersHoldersAreKeptLongerThanAnySockets) {
    struct Case {
        bool listening;
        std::chrono::milliseconds stillOld, seen;
    };
    using namespace std::chrono_literals;
    std::filesystem::create_directories(root_ + "/self/ns");
    std::filesystem::create_symlink("mnt:[1]", root_ + "/self/ns/mnt");
    Process("60", 600, "/usr/sbin/server", "mnt:[1]");
    Process("61", 610, "/usr/bin/blocked", "mnt:[1]");
    uint32_t inode = 700;
    for (const Case& c : {Case{false, 999ms, 1000ms}, Case{true, 4999ms, 5000ms}}) {
        SCOPED_TRACE(c.listening ? "a listener" : "a connected socket");
        ++inode;
        const std::string link = "socket:[" + std::to_string(inode) + "]";
        Link("60", static_cast<int>(inode), link);
        test::SteppedSteadyClock clock;
        LinuxSocketOwners owners(root_, &clock);
        SocketHolders h;
        int error = 0;
        ASSERT_EQ(owners.Holders(inode, c.listening, h, &error), HoldersAnswer::Found);
        EXPECT_EQ(h.pids, std::vector<int>{60});
        // The descriptor passed to another program.
        Link("61", static_cast<int>(inode), link);
        clock.Step(c.stillOld);
        ASSERT_EQ(owners.Holders(inode, c.listening, h, &error), HoldersAnswer::Found);
        EXPECT_EQ(h.pids, std::vector<int>{60});
        clock.Step(c.seen - c.stillOld);
        ASSERT_EQ(owners.Holders(inode, c.listening, h, &error), HoldersAnswer::Found);
        EXPECT_EQ(h.pids, (std::vector<int>{60, 61}));
        EXPECT_EQ(h.exePaths, (std::vector<std::string>{"/usr/sbin/server", "/usr/bin/blocked"}));
    }
}

// The mount namespace of a process is compared with the service's own, read
// from the same tree.
TEST_F(SocketOwnersTree, MountNamespaceComparedWithSelf) {
    auto ns = [&](const std::string& who, const std::string& target) {
        std::filesystem::create_directories(root_ + "/" + who + "/ns");
        std::filesystem::create_symlink(target, root_ + "/" + who + "/ns/mnt");
    };
    ns("self", "mnt:[4026531841]");
    ns("10", "mnt:[4026531841]");
    ns("11", "mnt:[4026532999]");
    std::filesystem::create_directories(root_ + "/12");  // unreadable or gone
    const std::pair<int, bool> cases[] = {{10, true},  {11, false}, {12, false},
                                          {13, false}, {0, false},  {-1, false}};
    for (const auto& [pid, same] : cases) EXPECT_EQ(SameMountNamespace(pid, root_), same) << pid;

    test::TempFolder bare;  // no namespaces at all: one for everybody
    std::filesystem::create_directories(bare.path() + "/10");
    EXPECT_TRUE(SameMountNamespace(10, bare.path()));
}

// A service confined in a mount namespace of its own (its unit makes the
// system read-only for it) still counts the desktop's programs as the
// machine's: the reference is the first process, not the service.
TEST_F(SocketOwnersTree, MountNamespaceOfTheMachineNotOfAConfinedService) {
    auto ns = [&](const std::string& who, const std::string& target) {
        std::filesystem::create_directories(root_ + "/" + who + "/ns");
        std::filesystem::create_symlink(target, root_ + "/" + who + "/ns/mnt");
    };
    ns("self", "mnt:[4026533000]");  // the service's own
    ns("1", "mnt:[4026531841]");     // the machine's
    ns("10", "mnt:[4026531841]");    // a desktop program
    ns("11", "mnt:[4026532999]");    // a program in a container
    ns("12", "mnt:[4026533000]");    // another process of the service's unit
    const std::pair<int, bool> cases[] = {{10, true}, {11, false}, {12, false}, {1, true}};
    for (const auto& [pid, same] : cases) EXPECT_EQ(SameMountNamespace(pid, root_), same) << pid;
}

// The holders of a socket for the gate tell "nobody holds it" from "the
// processes could not be read": the service out of descriptors, or no /proc.
TEST_F(SocketOwnersTree, HoldersTellNobodyFromAWalkThatFailed) {
    std::filesystem::create_directories(root_ + "/60");
    test::WriteFile(root_ + "/60/stat", "60 (a) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 600 0 0\n");
    Link("60", 3, "socket:[900]");
    LinuxSocketOwners owners(root_);
    SocketHolders h;
    int error = 0;
    ASSERT_EQ(owners.Holders(900, false, h, &error), HoldersAnswer::Found);
    EXPECT_EQ(h.pids, std::vector<int>{60});
    EXPECT_EQ(owners.Holders(901, false, h, &error), HoldersAnswer::NotFound);

    // No descriptor left: the lowest free one is the limit.
    rlimit was{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    error = 0;
    const HoldersAnswer starved = owners.Holders(902, false, h, &error);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(starved, HoldersAnswer::Error);
    EXPECT_EQ(error, EMFILE);

    LinuxSocketOwners noProc(root_ + "/missing");
    error = 0;
    EXPECT_EQ(noProc.Holders(900, false, h, &error), HoldersAnswer::Error);
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace ov
