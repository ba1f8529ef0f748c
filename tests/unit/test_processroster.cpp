#include <gtest/gtest.h>

#include "platform/fake/FakePlatform.h"
#include "service/ProcessRoster.h"

namespace ov {
namespace {

// The sweep lists only when a process is on the roster that was not at the
// last look: started since, its pid taken again, or running another program.
// Processes that ended, and nothing new at all, call for no listing.
TEST(ProcessRoster, OnlyAProcessStartedOrRunningAnotherProgramCallsForAListing) {
    FakePlatform os;
    os.processes[10] = {"/usr/bin/server", 100};
    os.processes[11] = {"/usr/bin/client", 110};
    os.processes[2] = {"", 20};  // a kernel thread: no program file, no socket
    ProcessRoster roster(os);
    EXPECT_TRUE(roster.Changed()) << "the first look";
    EXPECT_FALSE(roster.Changed()) << "nothing new";

    struct Case {
        const char* name;
        void (*change)(FakePlatform&);
        bool listed;
        bool listedAgain = false;  // at the next look, nothing changed meanwhile
    };
    const Case cases[] = {
        {"a process ended", [](FakePlatform& m) { m.processes.erase(11); }, false},
        {"a process started",
         [](FakePlatform& m) {
             m.processes[12] = {"/usr/bin/client", 120};
         },
         true},
        {"a process ran another program (an exec keeps pid and start)",
         [](FakePlatform& m) { m.processes[12].exe = "/tmp/blocked"; }, true},
        {"its pid taken by another process of the same program",
         [](FakePlatform& m) {
             m.processes[12] = {"/tmp/blocked", 130};
         },
         true},
        {"ended and started at once",
         [](FakePlatform& m) {
             m.processes.erase(12);
             m.processes[13] = {"/usr/bin/client", 140};
         },
         true},
        {"a kernel thread started",
         [](FakePlatform& m) {
             m.processes[3] = {"", 30};
         },
         false},
        {"a process moved to mounts of its own (its path names another file)",
         [](FakePlatform& m) { m.processes[13].otherMounts = true; }, true},
        {"nothing can be read: every look lists", [](FakePlatform& m) { m.processes.clear(); },
         true, true},
        {"and read again: all is new",
         [](FakePlatform& m) {
             m.processes[10] = {"/usr/bin/server", 100};
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change(os);
        EXPECT_EQ(roster.Changed(), c.listed);
        EXPECT_EQ(roster.Changed(), c.listedAgain) << "the next look";
    }
    // A look whose listing did not see everything counts for nothing.
    roster.Forget();
    EXPECT_TRUE(roster.Changed());
    EXPECT_FALSE(roster.Changed());
}

}  // namespace
}  // namespace ov
