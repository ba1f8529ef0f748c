// The listening unix sockets of a path from the kernel's unix socket table,
// their holders in a /proc-like tree, and the Wayland display's socket path.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/UnixSockets.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

// Lines as the kernel prints them: "%pK: %08X %08X %08X %04X %02X %5lu",
// then a blank and the bound name when the socket has one.
constexpr const char* kTable =
    "Num       RefCount Protocol Flags    Type St Inode Path\n"
    // The compositor's listening socket.
    "0000000000000000: 00000002 00000000 00010000 0001 01 34567 /run/user/1000/wayland-0\n"
    // Its accepted connections carry the same name, but do not listen.
    "0000000000000000: 00000003 00000000 00000000 0001 03 34590 /run/user/1000/wayland-0\n"
    // The client's end has no name.
    "0000000000000000: 00000003 00000000 00000000 0001 03 34591\n"
    // A small inode is padded to five places.
    "0000000000000000: 00000002 00000000 00010000 0001 01   812 /run/user/1000/wayland-1\n"
    // An abstract name, a longer name starting the same, a name with blanks.
    "0000000000000000: 00000002 00000000 00010000 0001 01 40001 @/run/user/1000/wayland-0\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 40002 /run/user/1000/wayland-00\n"
    "0000000000000000: 00000002 00000000 00010000 0001 01 40003 /tmp/a b/sock et\n"
    // A second listener on the name (another mount of the folder), and a
    // record without a line end at the close of the table.
    "0000000000000000: 00000002 00000000 00010000 0005 01 4294967295 /run/user/1000/wayland-0";

TEST(ListeningUnixInodes, OnlyListeningSocketsBoundToExactlyThePath) {
    struct Case {
        const char* path;
        std::vector<uint32_t> want;
    } cases[] = {
        {"/run/user/1000/wayland-0", {34567, 4294967295u}},
        {"/run/user/1000/wayland-1", {812}},
        {"/run/user/1000/wayland-00", {40002}},
        {"/tmp/a b/sock et", {40003}},
        {"/tmp/a b", {}},
        {"@/run/user/1000/wayland-0", {40001}},  // only an abstract name is written with '@'
        {"/run/user/1000/wayland", {}},
        {"", {}},  // the unnamed sockets are no one's
    };
    for (const Case& c : cases) EXPECT_EQ(ListeningUnixInodes(kTable, c.path), c.want) << c.path;
}

TEST(ListeningUnixInodes, MalformedRecordsAreSkipped) {
    const std::string path = "/s";
    const char* bad[] = {
        "0000000000000000 00000002 00000000 00010000 0001 01 5 /s\n",    // no colon
        "0000000000000000: 00000002 00000000 0001000g 0001 01 5 /s\n",   // flags not hex
        "0000000000000000: 00000002 00000000 00010000 0001 01 5x /s\n",  // inode not a number
        "0000000000000000: 00000002 00000000 00010000 0001 01 0 /s\n",   // no inode
        "0000000000000000: 00000002 00000000 00010000 0001 01 4294967296 /s\n",  // too large
        "0000000000000000: 00000002 00000000 00010000 0001 01\n",                // cut short
        "0000000000000000: 00000002 00000000 00010000 0001 01 5  /s\n",          // name " /s"
    };
    for (const char* line : bad) EXPECT_TRUE(ListeningUnixInodes(line, path).empty()) << line;
    EXPECT_EQ(
        ListeningUnixInodes("0000000000000000: 00000002 00000000 00010000 0001 01 5 /s\n", path),
        std::vector<uint32_t>{5});
}

TEST(UnixSocketListenersIn, EveryHolderOfAListeningSocketOnce) {
    test::TempFolder folder;
    const std::string root = folder.path();
    std::filesystem::create_directories(root + "/net");
    test::WriteFile(root + "/net/unix", kTable);
    auto link = [&](const std::string& pid, int fd, const std::string& target) {
        std::filesystem::create_directories(root + "/" + pid + "/fd");
        std::filesystem::create_symlink(target, root + "/" + pid + "/fd/" + std::to_string(fd));
    };
    link("900", 3, "socket:[34567]");
    link("900", 7, "socket:[34567]");        // the same socket twice: one pid
    link("41", 5, "socket:[34567]");         // inherited by another process
    link("1200", 4, "socket:[4294967295]");  // the second listener
    link("77", 6, "socket:[34590]");         // an accepted connection: no listener
    link("78", 6, "socket:[40001]");         // the abstract name
    link("79", 6, "socket:[345670]");        // starts like the listener
    EXPECT_EQ(UnixSocketListenersIn("/run/user/1000/wayland-0", root),
              (std::vector<int>{41, 900, 1200}));
    EXPECT_TRUE(UnixSocketListenersIn("/run/user/1000/wayland-9", root).empty());
    EXPECT_TRUE(UnixSocketListenersIn("/run/user/1000/wayland-0", root + "/absent").empty());
}

TEST(WaylandSocketPath, FromTheEnvironmentValues) {
    struct Case {
        const char* display;
        const char* runtime;
        const char* want;
    } cases[] = {
        {"wayland-0", "/run/user/1000", "/run/user/1000/wayland-0"},
        {"wayland-0", "/run/user/1000/", "/run/user/1000//wayland-0"},  // as the library joins it
        {"/tmp/compositor.sock", nullptr, "/tmp/compositor.sock"},
        {"/tmp/compositor.sock", "/run/user/1000", "/tmp/compositor.sock"},
        {"wayland-0", nullptr, ""},
        {"wayland-0", "", ""},
        {"wayland-0", "relative/dir", ""},
        {"", "/run/user/1000", ""},
        {nullptr, "/run/user/1000", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaylandSocketPath(c.display, c.runtime), c.want)
            << (c.display ? c.display : "(unset)") << " in " << (c.runtime ? c.runtime : "(unset)");
    }
}

}  // namespace
}  // namespace ov
