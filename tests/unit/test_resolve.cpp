// Attributing connections to the programs that own them.
#include <gtest/gtest.h>

#include "core/ProcessDirectory.h"
#include "platform/fake/FakePlatform.h"

namespace ov {
namespace {

std::vector<ConnectionEntry> Table(std::initializer_list<int32_t> pids) {
    std::vector<ConnectionEntry> t;
    for (int32_t pid : pids) {
        ConnectionEntry e;
        e.ProcessId = pid;
        e.LocalPort = std::to_string(40000 + t.size());
        t.push_back(e);
    }
    return t;
}

// Every connection of a process is its program's: a process that opens
// decoys ahead of its real connection gets the rule on each of them.
TEST(ResolveProcessPaths, EveryEntryOfEachProcessGetsThePath) {
    FakePlatform os;
    os.processes[300] = {"/usr/bin/client", 777, {}, false};
    os.processes[400] = {"/usr/bin/other", 888, {}, false};
    os.processes[401] = {"/usr/bin/other", 889, {}, false};
    // Process 300 owns entries 2, 5 and 9; process 400 owns 0 and 7, 401 owns 8.
    auto t = Table({400, 1, 300, 2, 3, 300, 4, 400, 401, 300});
    ResolveProcessPaths(os, t);
    for (std::size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 2 || i == 5 || i == 9) {
            EXPECT_EQ(t[i].ExePath, "/usr/bin/client");
            EXPECT_EQ(t[i].StartTime, 777u);
        } else if (i == 0 || i == 7) {
            EXPECT_EQ(t[i].ExePath, "/usr/bin/other");
            EXPECT_EQ(t[i].StartTime, 888u);
        } else if (i == 8) {
            EXPECT_EQ(t[i].ExePath, "/usr/bin/other");
            EXPECT_EQ(t[i].StartTime, 889u);
        } else {
            // Processes that are not running get nothing.
            EXPECT_EQ(t[i].ExePath, "");
            EXPECT_EQ(t[i].StartTime, 0u);
        }
    }
}

// A program is known by the file the kernel names, byte for byte; a deleted
// file or a file seen through other mounts is a program of its own, marked so.
TEST(ResolveProcessPaths, DeletedFilesAndOtherMountsAreMarked) {
    struct Case {
        const char* name;
        std::string kernel;
        bool otherMounts;
        std::string key;
    };
    const Case cases[] = {
        {"plain", "/tmp/Mixed Case/prog", false, "/tmp/Mixed Case/prog"},
        {"deleted", "/usr/bin/curl (deleted)", false, "/usr/bin/curl (smazaný soubor)"},
        {"other mount namespace", "/usr/bin/curl", true, "/usr/bin/curl (jiný jmenný prostor)"},
        {"both", "/usr/bin/curl (deleted)", true,
         "/usr/bin/curl (jiný jmenný prostor) (smazaný soubor)"},
        {"mark not at the end", "/opt/x (deleted)/y", false, "/opt/x (deleted)/y"},
        {"only the mark", " (deleted)", false, " (deleted)"},
        {"invalid bytes kept",
         "/opt/\xFF\xFE"
         "app",
         false,
         "/opt/\xFF\xFE"
         "app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform os;
        os.processes[20] = {c.kernel, 1, {}, false};
        os.processes[20].otherMounts = c.otherMounts;
        auto t = Table({20});
        ResolveProcessPaths(os, t);
        EXPECT_EQ(t[0].ExePath, c.key);
        EXPECT_EQ(t[0].StartTime, 1u);
    }
}

TEST(ResolveProcessPaths, UnreadableOrVanishedProcessLeavesEntriesEmpty) {
    FakePlatform os;
    os.processes[30] = {"", 1, {}, false};  // exe link unreadable
    os.processes[31] = {"/bin/ok", 2, {}, false};
    auto t = Table({30, 99, 31, 30});  // 99: ended before this step
    ResolveProcessPaths(os, t);
    EXPECT_EQ(t[0].ExePath, "");
    EXPECT_EQ(t[1].ExePath, "");
    EXPECT_EQ(t[2].ExePath, "/bin/ok");
    EXPECT_EQ(t[3].ExePath, "");
}

TEST(ResolveProcessPaths, ManyProcessesAndNoConnections) {
    FakePlatform os;
    for (int pid = 2; pid < 200; ++pid)
        os.processes[pid] = {"/bin/p" + std::to_string(pid), 1, {}, false};
    std::vector<ConnectionEntry> empty;
    ResolveProcessPaths(os, empty);
    EXPECT_TRUE(empty.empty());

    auto t = Table({199, 2, 150});
    ResolveProcessPaths(os, t);
    EXPECT_EQ(t[0].ExePath, "/bin/p199");
    EXPECT_EQ(t[1].ExePath, "/bin/p2");
    EXPECT_EQ(t[2].ExePath, "/bin/p150");
}

// A machine whose process 50 is replaced by another program while its path is read.
class ReusedPidPlatform : public FakePlatform {
  public:
    int startTimeReads = 0;
    std::optional<uint64_t> StartTime(int pid) override {
        if (pid == 50 && startTimeReads++ == 1) return 999;  // the newcomer
        return FakePlatform::StartTime(pid);
    }
};

TEST(ResolveProcessPaths, PidTakenOverWhileReadingIsNotAttributed) {
    ReusedPidPlatform os;
    os.processes[50] = {"/bin/old", 3, {}, false};
    auto t = Table({50});
    ResolveProcessPaths(os, t);
    EXPECT_EQ(t[0].ExePath, "");
    EXPECT_EQ(t[0].StartTime, 0u);
}

}  // namespace
}  // namespace ov
