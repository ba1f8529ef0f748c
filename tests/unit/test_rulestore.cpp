// The rule store: connection marks that never collide, and the date stamp of
// a program's file written once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/Types.h"
#include "store/Ini.h"
#include "store/Log.h"
#include "store/RuleStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using ov::ConnectionEntry;
using ov::test::ReadFile;
using ov::test::TempFolder;
using ov::test::Utc;
using ov::test::UtcInCLocale;

namespace {

// Connection keys, program rules, file date stamps and the log limit are checked against an ini
// file in a temporary folder. A small builder makes connections for the key tests, which need no
// file. The other tests share a fixture whose ini object points at Firewall.dat in that folder;
// the file does not exist until something is written. The ini object keeps a current section, key
// and default between calls, so the tests set these before they read or write a value. Several
// tests then compare the text of the whole file, which also shows entries that should not be
// there.
ConnectionEntry Conn(std::string path, std::string lport, std::string rport, std::string raddr) {
    ConnectionEntry e;
    e.ExePath = std::move(path);
    e.LocalPort = std::move(lport);
    e.RemotePort = std::move(rport);
    e.RemoteAddress = std::move(raddr);
    return e;
}

// The members' order matters: dir_ is taken from folder_, so folder_ must be constructed first.
// Destruction runs the other way, so the folder outlives the ini object that points into it.
class RuleStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { ini_.setPath(dir_ + "/Firewall.dat"); }
    std::string MakeProgram(const std::string& name, std::time_t mtime) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement. Were it still open, a
        // later flush would move the modification time past the one set next.
        std::ofstream(path) << "#!/bin/sh\n";
        SetTime(path, mtime);
        return path;
    }
    // Both the access and the modification time are set, with no fraction of a second. It returns
    // void because ASSERT_EQ needs that; a failure leaves this helper but does not by itself stop
    // the calling test.
    static void SetTime(const std::string& path, std::time_t mtime) {
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    std::string FileText() const { return ReadFile(dir_ + "/Firewall.dat"); }

    UtcInCLocale utc_;
    TempFolder folder_;
    const std::string dir_ = folder_.path();
    ov::cINI ini_;
};

}  // namespace

TEST(AlreadyKey, JoinsPortsAddressAndPathWithASeparator) {
    EXPECT_EQ(ov::AlreadyKey(Conn("/usr/bin/a", "40000", "443", "10.0.0.1")),
              "40000|443|10.0.0.1|/usr/bin/a");
    // The brackets of an IPv6 address are kept as given, colons and all; the parts are parted by
    // the bar alone.
    EXPECT_EQ(ov::AlreadyKey(Conn("/usr/bin/a", "1", "2", "[::1]")), "1|2|[::1]|/usr/bin/a");
}

// Connections that differ in any part never share a mark, however their
// parts run together.
TEST(AlreadyKey, DifferentConnectionsNeverShareAKey) {
    const std::pair<ConnectionEntry, ConnectionEntry> pairs[] = {
        {Conn("/a", "1", "23", "10.0.0.1"), Conn("/a", "12", "3", "10.0.0.1")},
        {Conn("/a", "1", "2", "10.0.0.13"), Conn("/a", "1", "21", "0.0.0.13")},
        {Conn("/a", "1", "2", "10.0.0.1"), Conn("/a1", "1", "2", "10.0.0.")},
        {Conn("/x|1|2|10.0.0.1", "1", "2", "10.0.0.1"), Conn("/x", "1", "2", "10.0.0.1")},
        {Conn("/p", "1", "2", "3"), Conn("3|/p", "1", "2", "")},
        {Conn("/a", "80", "", "10.0.0.1"), Conn("/a", "", "80", "10.0.0.1")},
    };
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a.LocalPort + " " + a.RemotePort + " " + a.RemoteAddress + " " + a.ExePath);
        EXPECT_NE(ov::AlreadyKey(a), ov::AlreadyKey(b));
    }
}

TEST_F(RuleStoreTest, MarkOfOneConnectionDoesNotCoverAnother) {
    const auto first = Conn("/usr/bin/a", "1", "23", "10.0.0.1");
    const auto second = Conn("/usr/bin/a", "12", "3", "10.0.0.1");
    ini_.setSection("ALREADY");
    ini_.setKey(ov::AlreadyKey(first));
    ini_.setValue("YES");
    // The default is what Value returns for a key that is not there, so "-" means that the second
    // connection has no mark.
    ini_.setDefault("-");
    ini_.setKey(ov::AlreadyKey(second));
    EXPECT_EQ(ini_.Value(), "-");
    ini_.setKey(ov::AlreadyKey(first));
    EXPECT_EQ(ini_.Value(), "YES");
}

// A program path is a key of its own bytes: a rule for one spelling never
// answers for another, in the rules and in the file stamps alike.
TEST_F(RuleStoreTest, PathsDifferingInLetterCaseAreDifferentPrograms) {
    ov::RuleStore rules(ini_);
    rules.SetRule("/home/u/Apps/Tool", ov::rules::kTrust);
    // The trust rule reads back as code 2 for the exact spelling; the others have no rule of their
    // own and read as 0.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/Apps/Tool", "2"},
        {"/home/u/apps/tool", "0"},
        {"/HOME/U/APPS/TOOL", "0"},
        {"/home/u/Apps/TOOL", "0"},
    };
    for (const auto& [path, code] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(rules.Rule(path), code);
    }
    rules.SetRule("/home/u/apps/tool", ov::rules::kBlock);
    EXPECT_EQ(rules.Rule("/home/u/Apps/Tool"), "2");
    // The second spelling adds a rule instead of replacing the first, hence two.
    EXPECT_EQ(rules.Rules().size(), 2u);

    // The two names differ in one letter's case, so the test needs a file system that tells them
    // apart.
    const std::string upper = MakeProgram("Prog", Utc(2004, 5, 15, 13, 2, 11));
    const std::string lower = MakeProgram("prog", Utc(2005, 1, 1, 10, 0, 0));
    ov::RecordFileDate(ini_, upper);
    ov::RecordFileDate(ini_, lower);
    // A stamp is written once per key. Were the two paths one key, the second call would have
    // changed nothing and this would read 05/15/04 13:02:11.
    EXPECT_EQ(ov::test::ReadEntry(ini_, "CRC32", lower, "-"), "01/01/05 10:00:00");
}

// The connection marks never touch the rule file; clearing them still
// removes the section an earlier version left there.
TEST_F(RuleStoreTest, MarksAreKeptInMemoryAndNeverWritten) {
    ov::test::WriteFile(dir_ + "/Firewall.dat", "[RULES]\n/usr/bin/a=1\n[ALREADY]\nold=YES\n");
    ov::RuleStore rules(ini_);
    const std::string before = FileText();
    struct stat st0 {};
    // The inode is noted because writing a new file and renaming it over the old one would change
    // it even when the text is the same.
    ASSERT_EQ(::stat((dir_ + "/Firewall.dat").c_str(), &st0), 0);
    const std::string keys[] = {"1|2|10.0.0.1|/usr/bin/a", "1|2|10.0.0.1|/usr/bin/A", "3|4|::1|/b"};
    // TestAndMark returns whether the key was marked before and marks it in the same call: false
    // the first time, true in the next loop. The second key differs from the first in one letter's
    // case and must still be new.
    for (const auto& k : keys) EXPECT_FALSE(rules.TestAndMark(k)) << k;
    for (const auto& k : keys) EXPECT_TRUE(rules.TestAndMark(k)) << k;
    EXPECT_EQ(FileText(), before);
    struct stat st1 {};
    ASSERT_EQ(::stat((dir_ + "/Firewall.dat").c_str(), &st1), 0);
    EXPECT_EQ(st1.st_ino, st0.st_ino);  // not even replaced by the same bytes

    rules.ClearMarks();
    // The section goes from the file and the rule beside it stays. The loop below shows that the
    // marks in memory are gone too.
    EXPECT_EQ(FileText(), "[RULES]\n/usr/bin/a=1\n");
    for (const auto& k : keys) EXPECT_FALSE(rules.TestAndMark(k)) << k;
}

TEST_F(RuleStoreTest, LogLimitSettingInWholeMiB) {
    // The number counts units of 2^20 bytes, so 16 gives 16777216 and 1024 gives 1073741824. Zero
    // is a value of its own and is kept. Empty, partly numeric, negative and far too large texts
    // fall back to the default; they are not cut to a nearest limit.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {nullptr, ov::Logs::kDefaultLimit},
        {"16", 16u << 20},
        {"0", 0},
        {"", ov::Logs::kDefaultLimit},
        {"1x", ov::Logs::kDefaultLimit},
        {"-5", ov::Logs::kDefaultLimit},
        {"99999999", ov::Logs::kDefaultLimit},
        {"1024", 1ull << 30},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text ? text : "absent");
        // The file is removed first so that the absent case finds none and no case sees the one
        // before. The same ini object serves them all, so it has to notice that the file has
        // changed.
        fs::remove(dir_ + "/Firewall.dat");
        if (text)
            ov::test::WriteFile(dir_ + "/Firewall.dat",
                                std::string("[Settings]\nLogLimitMB=") + text + "\n");
        EXPECT_EQ(ov::LogLimitSetting(ini_), bytes);
    }
}

TEST_F(RuleStoreTest, FileDateStampLeavesOutMidnight) {
    // Exactly 00:00:00 leaves the date alone; one second later the time appears in full, as the
    // next line shows.
    EXPECT_EQ(ov::FileDateStamp(Utc(2004, 5, 15, 0, 0, 0)), "05/15/04");
    EXPECT_EQ(ov::FileDateStamp(Utc(2004, 5, 15, 0, 0, 1)), "05/15/04 00:00:01");
    EXPECT_EQ(ov::FileDateStamp(Utc(2004, 5, 15, 13, 2, 11)), "05/15/04 13:02:11");
    EXPECT_EQ(ov::FileDateStamp(Utc(2004, 12, 31, 23, 59, 59)), "12/31/04 23:59:59");
}

TEST_F(RuleStoreTest, RecordFileDateWritesTheFirstStampOnly) {
    const std::string program = MakeProgram("prog", Utc(2004, 5, 15, 13, 2, 11));
    ini_.setSection("RULES");
    ini_.setKey(program);
    ini_.setValue("2");

    ov::RecordFileDate(ini_, program);
    // The ini object is shared with RecordFileDate, so section and key are set again here and not
    // assumed to be where the test left them.
    ini_.setSection("CRC32");
    ini_.setKey(program);
    ini_.setDefault("?");
    EXPECT_EQ(ini_.Value(), "05/15/04 13:02:11");

    // A changed file leaves the first stamp as it was.
    SetTime(program, Utc(2005, 1, 1, 0, 0, 0));
    ov::RecordFileDate(ini_, program);
    // The changed file would have given 01/01/05. Comparing the whole text also shows that no
    // second stamp was added and that the rule written earlier is intact.
    EXPECT_EQ(FileText(),
              "[RULES]\n" + program + "=2\n[CRC32]\n" + program + "=05/15/04 13:02:11\n");

    const std::string midnight = MakeProgram("midnight", Utc(2004, 5, 16, 0, 0, 0));
    ov::RecordFileDate(ini_, midnight);
    ini_.setSection("CRC32");
    ini_.setKey(midnight);
    // The default "?" set above still holds, so a stamp that was not written would show as "?".
    EXPECT_EQ(ini_.Value(), "05/16/04");
}

TEST_F(RuleStoreTest, RecordFileDateStoresNothingWithoutAPathOrAFile) {
    ov::RecordFileDate(ini_, "");
    // Even the file is not created, so the call must give up before it writes anything.
    EXPECT_FALSE(fs::exists(dir_ + "/Firewall.dat"));
    // A program file that is gone: no stamp, so a later call can still record one.
    const std::string gone = dir_ + "/gone";
    ov::RecordFileDate(ini_, gone);
    EXPECT_FALSE(fs::exists(dir_ + "/Firewall.dat"));
    // This creates the very path that was missing a moment ago. Had the earlier call stored an
    // empty stamp, the first-stamp rule would now keep the real date out.
    MakeProgram("gone", Utc(2004, 5, 15, 13, 2, 11));
    ov::RecordFileDate(ini_, gone);
    ini_.setSection("CRC32");
    ini_.setKey(gone);
    ini_.setDefault("-");
    EXPECT_EQ(ini_.Value(), "05/15/04 13:02:11");
}
