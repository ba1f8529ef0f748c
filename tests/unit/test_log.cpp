// The daily traffic and security logs: file names, line layout, the folder
// made again before each write, and one line per call whatever the text holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "store/Clock.h"
#include "store/Log.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using ov::test::FileNames;
using ov::test::ReadFile;
using ov::test::TempFolder;
using ov::test::Utc;
using ov::test::UtcInCLocale;

namespace {

// UTC and the C locale, whose short date is mm/dd/yy; restored afterwards.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ + "/Logs/Traffic");
        fs::create_directories(dir_ + "/Logs/Security");
        clock_.times = {Utc(2004, 5, 15, 13, 2, 11)};
    }

    UtcInCLocale utc_;
    TempFolder folder_;
    const std::string dir_ = folder_.path();
    ov::test::SteppingClock clock_;
};

}  // namespace

TEST_F(LogTest, FileNameIsTheShortDateWithSlashesMadeUnderscores) {
    ov::Logs logs(dir_, clock_);
    EXPECT_EQ(logs.LogFileDate(), "05_15_04");
    EXPECT_EQ(logs.TrafficFolder(), dir_ + "/Logs/Traffic");
    EXPECT_EQ(logs.SecurityFolder(), dir_ + "/Logs/Security");
}

// The service and each user's windows run under locales of their own; the
// file name is the same under all of them.
TEST_F(LogTest, FileNameIsTheSameInEveryLocale) {
    // A locale whose short date uses dots, built from the system's sources.
    const std::string locales = dir_ + "/locales";
    fs::create_directories(locales);
    const std::string cmd =
        "localedef -i cs_CZ -f UTF-8 " + locales + "/cs_CZ.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0 && !fs::exists(locales + "/cs_CZ.UTF-8"))
        GTEST_SKIP() << "localedef cannot build cs_CZ.UTF-8 here";
    ::setenv("LOCPATH", locales.c_str(), 1);
    const bool ok = std::setlocale(LC_TIME, "cs_CZ.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    if (!ok) GTEST_SKIP() << "cs_CZ.UTF-8 not loadable";
    ov::Logs logs(dir_, clock_);
    char shortDate[64];
    std::tm tm{};
    const std::time_t t = clock_.Now();
    ::gmtime_r(&t, &tm);
    std::strftime(shortDate, sizeof shortDate, "%x", &tm);
    EXPECT_EQ(std::string(shortDate), "15.5.2004");  // the locale is really in force
    EXPECT_EQ(logs.LogFileDate(), "05_15_04");
    logs.WriteTrafficLog("Outbound", "x");
    std::setlocale(LC_TIME, "C");
    EXPECT_EQ(ov::Logs(dir_, clock_).LogFileDate(), "05_15_04");
    EXPECT_EQ(FileNames(logs.TrafficFolder()), std::vector<std::string>{"05_15_04.txt"});
}

TEST_F(LogTest, FirstWriteCreatesTheDaysFileAndLaterOnesAppend) {
    ov::Logs logs(dir_, clock_);
    logs.WriteTrafficLog("Outbound", "/usr/bin/curl poslal data 10.0.0.1 na portu 80.");
    clock_.times = {Utc(2004, 5, 15, 13, 2, 12)};
    logs.WriteTrafficLog("Incoming", "/usr/sbin/sshd p\xC5\x99ijal data z 10.0.0.2 na portu 22.");
    logs.WriteSecurityLog(
        "Low",
        "Nezn\xC3\xA1m\xC3\xA1 aplikace \"/tmp/x\" se pokusila p\xC5\x99ipojit k s\xC3\xADti.");
    EXPECT_EQ(
        ReadFile(dir_ + "/Logs/Traffic/05_15_04.txt"),
        "[13:02:11] Outbound - /usr/bin/curl poslal data 10.0.0.1 na portu 80.\r\n"
        "[13:02:12] Incoming - /usr/sbin/sshd p\xC5\x99ijal data z 10.0.0.2 na portu 22.\r\n");
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Security/05_15_04.txt"),
              "[13:02:12] Low - Nezn\xC3\xA1m\xC3\xA1 aplikace \"/tmp/x\" se pokusila "
              "p\xC5\x99ipojit k s\xC3\xADti.\r\n");
}

TEST_F(LogTest, EmptyTypeOrTextIsStillWritten) {
    ov::Logs logs(dir_, clock_);
    logs.WriteTrafficLog("", "text");
    logs.WriteTrafficLog("Blocked", "");
    logs.WriteTrafficLog("", "");
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Traffic/05_15_04.txt"),
              "[13:02:11]  - text\r\n[13:02:11] Blocked - \r\n[13:02:11]  - \r\n");
}

TEST_F(LogTest, DateAndTimeAreReadSeparately) {
    ov::Logs logs(dir_, clock_);
    // The date is taken just before midnight and the time just after.
    clock_.times = {Utc(2004, 5, 15, 23, 59, 59), Utc(2004, 5, 16, 0, 0, 0),
                    Utc(2004, 5, 16, 0, 0, 1)};
    logs.WriteTrafficLog("Outbound", "a");
    logs.WriteTrafficLog("Outbound", "b");
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Traffic/05_15_04.txt"), "[00:00:00] Outbound - a\r\n");
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Traffic/05_16_04.txt"), "[00:00:01] Outbound - b\r\n");
}

TEST_F(LogTest, LastFolderLevelIsMadeAgainBeforeEachWrite) {
    ov::Logs logs(dir_, clock_);
    fs::remove_all(dir_ + "/Logs/Traffic");
    logs.WriteTrafficLog("Outbound", "a");
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Traffic/05_15_04.txt"), "[13:02:11] Outbound - a\r\n");

    // Without Logs itself both writers fail quietly and create nothing.
    fs::remove_all(dir_ + "/Logs");
    logs.WriteTrafficLog("Outbound", "b");
    logs.WriteSecurityLog("Moderate", "c");
    EXPECT_FALSE(fs::exists(dir_ + "/Logs"));

    fs::create_directories(dir_ + "/Logs");
    logs.WriteSecurityLog("Moderate", "d");
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Security/05_15_04.txt"), "[13:02:11] Moderate - d\r\n");
}

// A program path may hold line breaks and other control characters: each
// call still writes exactly one line, and the characters stay visible.
TEST_F(LogTest, ControlCharactersAreEscapedSoOneCallIsOneLine) {
    struct Case {
        std::string type, text, line;
    };
    const Case cases[] = {
        {"Outbound", "/tmp/x\r\n[13:00:00] Blocked - forged",
         "Outbound - /tmp/x\\r\\n[13:00:00] Blocked - forged"},
        {"Low", "a\nb\rc", "Low - a\\nb\\rc"},
        {"Ty\npe", "t", "Ty\\npe - t"},
        {"Low", std::string("nul\0x", 5), "Low - nul\\x00x"},
        {"Low", "tab\tesc\x1b[31mdel\x7f", "Low - tab\\tesc\\x1B[31mdel\\x7F"},
        {"Low", "nel\xC2\x85 ls\xE2\x80\xA8ps\xE2\x80\xA9", "Low - nel\\u0085 ls\\u2028ps\\u2029"},
        {"Low", "C:\\Program Files\\a.exe \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xC2\xA0",
         "Low - C:\\Program Files\\a.exe \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xC2\xA0"},
    };
    ov::Logs logs(dir_, clock_);
    std::string expected;
    for (const auto& c : cases) {
        logs.WriteSecurityLog(c.type, c.text);
        expected += "[13:02:11] " + c.line + "\r\n";
    }
    EXPECT_EQ(ReadFile(dir_ + "/Logs/Security/05_15_04.txt"), expected);
}

namespace {

// A day's file of a log folder, with its size and its last write.
void DayFile(const std::string& path, std::size_t size, std::time_t mtime) {
    ov::test::WriteFile(path, std::string(size, 'x'));
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// Both logs together are kept within the limit: the traffic files of
// earlier days go first, oldest first, then the security files of earlier
// days; today's files never. The security log says what was removed. With
// today's files alone over it, no more traffic lines are written that day
// (said once), and the security log still takes every line.
TEST_F(LogTest, OldestTrafficGoesFirstAndTheSecurityLogIsNeverSilenced) {
    const std::string traffic = dir_ + "/Logs/Traffic/", security = dir_ + "/Logs/Security/";
    const std::time_t day = 24 * 3600, now = Utc(2004, 5, 15, 13, 2, 11);
    const std::string removedNote = "Warning - Záznamy dosáhly povolené velikosti";
    const std::string stopNote = "do konce dne se další záznamy o přenosech nezapisují";
    struct Case {
        const char* name;
        std::uint64_t limit;
        std::vector<std::string> kept;  // of the files below, today's included
        std::string removed;            // what the security log says was removed
        bool written;                   // the new traffic line reached today's file
    };
    const Case cases[] = {
        {"all within", 10000, {"T1", "T2", "T3", "S1", "S2", "today"}, "", true},
        {"the oldest goes", 9000, {"T1", "T2", "S1", "S2", "today"}, "Traffic/05_10_04.txt", true},
        // S2 is older than T1 and T2, and still stays while traffic is left.
        {"traffic before security",
         5000,
         {"T1", "S1", "S2", "today"},
         "Traffic/05_10_04.txt, Traffic/05_13_04.txt",
         true},
        {"then the oldest security",
         2200,
         {"S1", "today"},
         "Traffic/05_10_04.txt, Traffic/05_13_04.txt, Traffic/05_14_04.txt, "
         "Security/05_12_04.txt",
         true},
        {"today alone is over",
         500,
         {"today"},
         "Traffic/05_10_04.txt, Traffic/05_13_04.txt, Traffic/05_14_04.txt, "
         "Security/05_12_04.txt, Security/05_14_04.txt",
         false},
        {"no limit", 0, {"T1", "T2", "T3", "S1", "S2", "today"}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ + "/Logs");
        fs::create_directories(traffic);
        fs::create_directories(security);
        DayFile(traffic + "05_14_04.txt", 2000, now - day);       // T1
        DayFile(traffic + "05_13_04.txt", 2000, now - 2 * day);   // T2
        DayFile(traffic + "05_10_04.txt", 3000, now - 5 * day);   // T3
        DayFile(security + "05_14_04.txt", 500, now - day);       // S1
        DayFile(security + "05_12_04.txt", 1000, now - 3 * day);  // S2
        DayFile(traffic + "05_15_04.txt", 1000, now);             // today
        const std::map<std::string, std::string> names = {
            {"T1", traffic + "05_14_04.txt"},  {"T2", traffic + "05_13_04.txt"},
            {"T3", traffic + "05_10_04.txt"},  {"S1", security + "05_14_04.txt"},
            {"S2", security + "05_12_04.txt"}, {"today", traffic + "05_15_04.txt"}};

        ov::Logs logs(dir_, clock_);
        logs.setLimit(c.limit);
        logs.WriteTrafficLog("Outbound", "/usr/bin/a poslal data 10.0.0.1 na portu 80.");
        for (const auto& [name, path] : names) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end();
            EXPECT_EQ(fs::exists(path), kept) << name;
        }
        EXPECT_EQ(fs::file_size(names.at("today")) > 1000, c.written);
        const std::string todaysSecurity = security + "05_15_04.txt";
        const std::string notes = fs::exists(todaysSecurity) ? ReadFile(todaysSecurity) : "";
        if (c.removed.empty()) {
            EXPECT_EQ(notes.find(removedNote), std::string::npos) << notes;
        } else {
            EXPECT_NE(notes.find("odstraněny byly nejstarší soubory: " + c.removed + ".\r\n"),
                      std::string::npos)
                << notes;
        }
        EXPECT_EQ(notes.find(stopNote) != std::string::npos, !c.written) << notes;

        // A security line is written whatever the limit; a traffic line only
        // while the day's files leave room. The stop is said once.
        for (int i = 0; i < 3; ++i) {
            logs.WriteTrafficLog("Outbound", "x");
            logs.WriteSecurityLog("Low",
                                  "Neznámá aplikace \"/tmp/y\" se pokusila připojit k síti.");
        }
        const std::string after = ReadFile(todaysSecurity);
        std::size_t lows = 0;
        for (std::size_t at = after.find("] Low - "); at != std::string::npos;
             at = after.find("] Low - ", at + 1))
            ++lows;
        EXPECT_EQ(lows, 3u);
        EXPECT_EQ(after.find(stopNote) != std::string::npos, !c.written);
        if (!c.written) {
            EXPECT_EQ(after.find(stopNote), after.rfind(stopNote));
            EXPECT_EQ(fs::file_size(names.at("today")), 1000u);
        }
    }
}

// Over the limit for the whole day: every security line is still written
// while traffic lines stop, also past many checks of the folders.
TEST_F(LogTest, SecurityLinesOverTheLimitAreAllWritten) {
    ov::Logs logs(dir_, clock_);
    logs.setLimit(4096);
    const std::string text(200, 's');
    for (int i = 0; i < 200; ++i) {
        logs.WriteTrafficLog("Outbound", text);
        logs.WriteSecurityLog("Low", text + std::to_string(i));
    }
    const std::string all = ReadFile(dir_ + "/Logs/Security/05_15_04.txt");
    EXPECT_NE(all.find(text + "199\r\n"), std::string::npos);
    EXPECT_LT(fs::file_size(dir_ + "/Logs/Traffic/05_15_04.txt"), 4096u + 512u);
    EXPECT_GT(logs.LimitChecks(), 2u);
}

// The folders are looked through at the first line, then only every so many
// bytes and when the day changes, never at every line.
TEST_F(LogTest, TheLimitIsCheckedCheaply) {
    ov::Logs logs(dir_, clock_);
    EXPECT_EQ(logs.Limit(), ov::Logs::kDefaultLimit);
    const std::string text(100, 'a');
    std::uint64_t bytes = 0;
    for (int i = 0; i < 10000; ++i) {
        logs.WriteTrafficLog("Outbound", text);
        bytes += text.size() + 30;
    }
    EXPECT_GE(logs.LimitChecks(), 1u);
    EXPECT_LE(logs.LimitChecks(), 1 + bytes / ov::Logs::kCheckEvery);
    clock_.times = {Utc(2004, 5, 16, 0, 0, 1)};
    const auto before = logs.LimitChecks();
    logs.WriteTrafficLog("Outbound", text);
    EXPECT_EQ(logs.LimitChecks(), before + 1);  // a new day
}
