// Freezing and thawing programs, the record that survives a crash, and
// killing only the process that was attributed.
#include <gtest/gtest.h>

#include <filesystem>

#include "enforce/Suspender.h"
#include "enforce/Terminator.h"
#include "platform/fake/FakePlatform.h"
#include "support/FakeView.h"

namespace ov {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Drives a Suspender against a fake platform whose process table the tests edit directly, so a pid
// can end, be reused or be stopped by someone else between two calls. Results are read in three
// places that must agree: the stop and continue calls the platform received, the freeze count per
// pid, and the record file on disk. A crash is played by letting one Suspender go out of scope and
// giving its record to a second one. The last test checks the same start time rule for killing.
class SuspenderTest : public ::testing::Test {
  protected:
    SuspenderTest() {
        os.processes[42] = {"/usr/bin/klient", 7, {42, 43, 44}, false};
        os.processes[50] = {"/usr/bin/druhy", 9, {}, false};
    }
    bool Exists(const std::string& p) { return std::filesystem::exists(p); }

    // Members are initialised in this order: stateFile reads folder.path(), and s takes os and
    // stateFile, so folder and os must stay above them.
    TempFolder folder;
    FakePlatform os;
    std::string stateFile = folder.path() + "/Logs/.frozen";
    Suspender s{os, stateFile};
};

TEST_F(SuspenderTest, EveryFreezeNeedsItsOwnThaw) {
    ASSERT_TRUE(s.SuspendProcess(42));
    ASSERT_TRUE(s.SuspendProcess(42));
    EXPECT_EQ(os.stopCalls, std::vector<int>{42});  // stopped once, counted twice
    EXPECT_EQ(s.SuspendCount(42), 2);
    EXPECT_TRUE(os.IsStopped(42));

    s.ResumeProcess(42);
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_TRUE(os.continueCalls.empty());
    EXPECT_EQ(s.SuspendCount(42), 1);

    s.ResumeProcess(42);
    EXPECT_FALSE(os.IsStopped(42));
    EXPECT_EQ(os.continueCalls, std::vector<int>{42});
    EXPECT_EQ(s.SuspendCount(42), 0);

    s.ResumeProcess(42);  // one thaw too many: nothing of ours left to undo
    EXPECT_EQ(os.continueCalls.size(), 1u);
}

TEST_F(SuspenderTest, ProtectedAndMissingProcessesAreNeverStopped) {
    os.processes[1] = {"/sbin/init", 1, {}, false};
    os.processes[os.selfPid] = {"/opt/orvanta/OV_FW", 2, {}, false};
    os.processes[77] = {"/usr/bin/Xorg", 3, {}, false};
    s.AddProtectedPid(77);
    // 0 and negative numbers matter because kill() takes them as process groups, so letting one
    // through would signal far more than one process.
    for (int pid : {1, os.selfPid, 77, 0, -5, 999 /* not running */}) {
        EXPECT_FALSE(s.SuspendProcess(pid)) << pid;
        EXPECT_EQ(s.SuspendCount(pid), 0) << pid;
    }
    EXPECT_TRUE(os.stopCalls.empty());
    // A refused freeze must not leave a record either, or the next start would find something to
    // recover.
    EXPECT_FALSE(Exists(stateFile));
}

TEST_F(SuspenderTest, RefusedStopIsNotCounted) {
    // The constructor put 50 in the table; erasing it plays a process that ended just before the
    // freeze.
    os.processes.erase(50);
    EXPECT_FALSE(s.SuspendProcess(50));
    EXPECT_EQ(s.SuspendCount(50), 0);
}

TEST_F(SuspenderTest, RecordOnDiskFollowsEveryChange) {
    s.SuspendProcess(42);
    s.SuspendProcess(50);
    // The boot id comes first, then one line of pid and start time for each frozen process. The
    // count is not recorded: 42 frozen twice still has the single line "42 7", and it goes only
    // when the count falls from 1 to 0.
    EXPECT_EQ(ReadFile(stateFile), "boot boot-1\n42 7\n50 9\n");
    s.SuspendProcess(42);
    s.ResumeProcess(42);
    EXPECT_EQ(ReadFile(stateFile), "boot boot-1\n42 7\n50 9\n");  // still frozen once
    s.ResumeProcess(42);
    EXPECT_EQ(ReadFile(stateFile), "boot boot-1\n50 9\n");
    s.ResumeProcess(50);
    // The last thaw removes the file instead of leaving a bare boot line, and no temporary file
    // stays beside it.
    EXPECT_FALSE(Exists(stateFile));
    EXPECT_FALSE(Exists(stateFile + ".tmp"));
}

// After a reboot the recorded numbers name other processes: nothing is thawed.
TEST_F(SuspenderTest, RecordOfAnEarlierBootThawsNothing) {
    {
        // The inner scope ends without a thaw, so the destructor must leave the process stopped;
        // the assertion after it depends on that.
        Suspender crashed{os, stateFile};
        crashed.SuspendProcess(42);
    }
    ASSERT_TRUE(os.IsStopped(42));
    os.continueCalls.clear();
    os.bootId = "boot-2";
    Suspender next{os, stateFile};
    next.RecoverFromDisk();
    EXPECT_TRUE(os.continueCalls.empty());
    EXPECT_TRUE(os.IsStopped(42));
    // The stale record is deleted although nothing was thawed, so it is not weighed again at a
    // later start.
    EXPECT_FALSE(Exists(stateFile));
}

TEST_F(SuspenderTest, NextStartThawsWhatACrashedRunLeftFrozen) {
    {
        Suspender crashed{os, stateFile};
        crashed.SuspendProcess(42);
        crashed.SuspendProcess(50);
        // the run dies here: nothing is thawed
    }
    ASSERT_TRUE(os.IsStopped(42));
    os.processes[50].startTime = 99;  // pid 50 now names another, stopped process
    os.processes[50].stopped = true;
    // Cleared so that the list below holds only what the recovery itself continued.
    os.continueCalls.clear();

    Suspender next{os, stateFile};
    next.RecoverFromDisk();
    EXPECT_EQ(os.continueCalls, std::vector<int>{42});
    EXPECT_FALSE(os.IsStopped(42));
    EXPECT_TRUE(os.IsStopped(50));  // not ours: untouched
    EXPECT_FALSE(Exists(stateFile));
}

TEST_F(SuspenderTest, RecoveryContinuesOnlyRecordedStoppedProcessesWithTheSameStartTime) {
    os.processes[60] = {"/usr/bin/bezi", 11, {}, false};         // running: someone thawed it
    os.processes[61] = {"/usr/bin/stoji", 12, {}, true};         // recorded and stopped
    os.processes[62] = {"/usr/bin/jiny", 99, {}, true};          // pid reused
    os.processes[63] = {"/usr/bin/nezaznamenany", 5, {}, true};  // never recorded
    std::filesystem::create_directories(folder.path() + "/Logs");
    // This record has no boot line and is still used. Of its entries only "61 12" names a stopped
    // process with the same start time: 60 is running, 62 was recorded with 13 but now has 99, 70
    // does not exist, and the garbage line is passed over without ending the read.
    WriteFile(stateFile,
              "60 11\n61 12\n62 13\n70 1\ngarbage\n1 1\n" + std::to_string(os.selfPid) + " 1\n");
    // Stopped, and its start time matches the record's "1 1", so only the protection of pid 1
    // keeps it from being continued.
    os.processes[1] = {"/sbin/init", 1, {}, true};

    s.RecoverFromDisk();
    EXPECT_EQ(os.continueCalls, std::vector<int>{61});
    EXPECT_FALSE(Exists(stateFile));
}

TEST_F(SuspenderTest, ReusedPidIsNeitherFrozenNorContinued) {
    // Pid 42 started at 7, so a caller expecting 6 means an earlier holder of the number and gets
    // a refusal before any stop is sent.
    EXPECT_FALSE(s.SuspendProcess(42, /*expectedStartTime=*/6));
    EXPECT_TRUE(os.stopCalls.empty());

    ASSERT_TRUE(s.SuspendProcess(42, 7));
    // The new process is stopped too, so a continue sent by pid alone would show. The resume drops
    // the count and the record instead.
    os.processes[42] = {"/usr/bin/novy", 8, {}, true};  // ours ended, the pid was reused
    s.ResumeProcess(42);
    EXPECT_TRUE(os.continueCalls.empty());
    EXPECT_TRUE(os.IsStopped(42));
    EXPECT_EQ(s.SuspendCount(42), 0);
    EXPECT_FALSE(Exists(stateFile));

    // A fresh freeze of the new process starts a fresh count.
    os.processes[42].stopped = false;
    ASSERT_TRUE(s.SuspendProcess(42));
    EXPECT_EQ(s.SuspendCount(42), 1);
    // The start time is taken anew with the fresh freeze: 8, not the 7 of the process that ended.
    EXPECT_EQ(s.FrozenStartTime(42), 8u);
}

TEST_F(SuspenderTest, ThawAllAtExit) {
    s.SuspendProcess(42);
    s.SuspendProcess(42);
    s.SuspendProcess(50);
    // 42 was frozen twice, yet one call frees it: thawing all disregards the counts.
    s.ThawAll();
    EXPECT_FALSE(os.IsStopped(42));
    EXPECT_FALSE(os.IsStopped(50));
    EXPECT_EQ(s.SuspendCount(42), 0);
    EXPECT_FALSE(Exists(stateFile));
}

TEST_F(SuspenderTest, ThreadOperationsActOnTheOwningProcess) {
    std::vector<int> threads;
    // The return value is the last index, not the number of threads: three threads give 2, which
    // leaves -1 for a process that is not there.
    EXPECT_EQ(s.SnapshotThreads(threads, 42), 2);
    EXPECT_EQ(threads, (std::vector<int>{42, 43, 44}));
    EXPECT_EQ(s.SnapshotThreads(threads, 999), -1);

    s.SuspendOneThread(44);
    EXPECT_EQ(os.stopCalls, std::vector<int>{42});
    EXPECT_EQ(s.SuspendCount(42), 1);
    // Frozen through thread 44 and thawed through 43: both lead to process 42 and share its count,
    // so any thread of the process can undo the freeze.
    s.ResumeOneThread(43);
    EXPECT_EQ(os.continueCalls, std::vector<int>{42});
    s.SuspendOneThread(12345);  // no such thread
    EXPECT_EQ(os.stopCalls.size(), 1u);
}

TEST(TerminateProgram, KillsOnlyTheProcessThatWasAttributed) {
    struct Case {
        const char* name;
        int pid;
        uint64_t startTime;
        KillResult expect;
    };
    // The two refused cases carry the right start times (3 and 1), so the refusal comes from which
    // process it is, not from a mismatch. Pid 50 started at 9 and is asked for with 8, so it
    // counts as another process.
    const Case cases[] = {
        {"same process", 42, 7, KillResult::Killed},
        {"pid reused by another program", 50, 8, KillResult::WrongProcess},
        {"already ended", 999, 1, KillResult::NoProcess},
        {"our own process", 1000, 3, KillResult::Refused},
        {"process 1", 1, 1, KillResult::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatform os;
        os.processes[42] = {"/usr/bin/klient", 7, {}, false};
        os.processes[50] = {"/usr/bin/novy", 9, {}, false};
        os.processes[1000] = {"/opt/orvanta/OV_FW", 3, {}, false};
        os.processes[1] = {"/sbin/init", 1, {}, false};
        EXPECT_EQ(TerminateProgram(os, c.pid, c.startTime), c.expect);
        // The result alone is not enough: every outcome but Killed must also have sent no kill.
        EXPECT_EQ(os.killed.size(), c.expect == KillResult::Killed ? 1u : 0u);
    }
}

}  // namespace
}  // namespace ov
