// One log line: written and read back by the same component, hostile lines
// refused or read without harm, and the log folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/LogLine.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

TEST(LogLine, ReadsBackWhatItWrites) {
    struct Case {
        std::string time, type, text;
    };
    const Case cases[] = {
        {"14:05:33", "Outbound", "/usr/bin/app poslal data 10.0.0.1 na portu 80."},
        {"2:05:33 PM", "Moderate", "Nebezpečí na portu 31337"},
        {"1", "Incoming",
         "/opt/My - App/run přijal data z 10.0.0.2 na portu 22."},  // " - " in a path
        {"10:00:00", "", "text of an entry without a type"},
        {"10:00:00", "Low", ""},
        {"10:00:00", "Blocked", "/usr/bin/[x] ] - [y]."},
    };
    for (const Case& c : cases) {
        const std::string line = FormatLogLine(c.time, c.type, c.text);
        ASSERT_GE(line.size(), 2u);
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        const auto parsed = ParseLogLine(std::string_view(line).substr(0, line.size() - 2));
        ASSERT_TRUE(parsed) << line;
        EXPECT_EQ(*parsed, (ParsedLogLine{c.time, c.type, c.text})) << line;
    }
}

// A line end, a separator or a control character inside a field never ends
// the entry: it is written as an escape, and the line read back holds the
// escape in the same field.
TEST(LogLine, SeparatorsInsideAFieldStayOnOneLine) {
    struct Case {
        std::string text, written;
    };
    const Case cases[] = {
        {"/tmp/evil\r\n[00:00:00] Blocked - forged.",
         "/tmp/evil\\r\\n[00:00:00] Blocked - forged."},
        {"a\nb", "a\\nb"},
        {"tab\there", "tab\\there"},
        {"nul\x01"
         "bell\x07",
         "nul\\x01bell\\x07"},
        {"next line \xC2\x85 end", "next line \\u0085 end"},
        {"sep \xE2\x80\xA8 para \xE2\x80\xA9.", "sep \\u2028 para \\u2029."},
    };
    for (const Case& c : cases) {
        const std::string line = FormatLogLine("10:20:30", "Low", c.text);
        EXPECT_EQ(line.find_first_of("\r\n"), line.size() - 2) << c.written;
        const auto parsed = ParseLogLine(std::string_view(line).substr(0, line.size() - 2));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->type, "Low");
        EXPECT_EQ(parsed->text, c.written);
    }
    // In the type too: an escaped line end cannot start a forged entry.
    const std::string line = FormatLogLine("1", "T\r\n[2] X", "y");
    EXPECT_EQ(line, "[1] T\\r\\n[2] X - y\r\n");
}

TEST(LogLine, LinesThatAreNoEntryAreRefused) {
    const char* refused[] = {
        "",                 // empty
        "Outbound - x.",    // no "]"
        "]x - y.",          // "]" first
        "[1] Outbound x.",  // no separator
        "[a -b] c.",        // the separator before the "]"
        "[14:05:33",        // cut in the time
        "[14:05:33] Outb",  // cut in the type
    };
    for (const char* line : refused) EXPECT_FALSE(ParseLogLine(line)) << line;
}

// A line cut in its text, or a time that is no time at all, is read as it
// stands: the fields hold what the line holds, nothing more.
TEST(LogLine, TruncatedOrOddLinesAreReadAsTheyStand) {
    struct Case {
        std::string line;
        ParsedLogLine fields;
        std::optional<std::string> description;
    };
    const Case cases[] = {
        {"[14:05:33] Outbound - /usr/bin/ap",
         {"14:05:33", "Outbound", "/usr/bin/ap"},
         "/usr/bin/a"},
        {"[14:05:33] Outbound - ", {"14:05:33", "Outbound", ""}, std::nullopt},
        {"[99:99:99 not a time] Low - x.", {"99:99:99 not a time", "Low", "x."}, "x"},
        {"[] Low - x.", {"", "Low", "x."}, "x"},
        {"[1] - x.", {"1", "", "x."}, "x"},
        {"[1] T -x- y.", {"1", "T", "y."}, "y"},
        {"[1] Incoming - a - b.", {"1", "Incoming", "a - b."}, "a - b"},
    };
    for (const Case& c : cases) {
        const auto parsed = ParseLogLine(c.line);
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(*parsed, c.fields) << c.line;
        EXPECT_EQ(parsed->Description(), c.description) << c.line;
    }
}

// The viewers leave out the text's last character: a whole character, not a
// byte of one.
TEST(LogLine, DescriptionDropsOneWholeCharacter) {
    struct Case {
        std::string text, description;
    };
    const Case cases[] = {
        {"abc.", "abc"},
        {"zablokován", "zablokov\xC3\xA1"},                // "n"
        {"příliš č", "příliš "},                           // two bytes
        {"euro \xE2\x82\xAC", "euro "},                    // three bytes
        {"smile \xF0\x9F\x99\x82", "smile "},              // four bytes
        {"stray \x82\x82\x82\x82", "stray \x82\x82\x82"},  // continuation bytes only
        {"cut \xE2\x82", "cut \xE2"},                      // a sequence cut short
        {"lead \xC3", "lead "},                            // a lead byte alone
        {"x", ""},
    };
    for (const Case& c : cases) {
        ParsedLogLine line{"1", "T", c.text};
        EXPECT_EQ(line.Description(), c.description) << c.text;
    }
}

TEST(LogLine, FoldersLieBelowTheProgramFolder) {
    EXPECT_EQ(LogsFolder("/opt/x"), "/opt/x/Logs");
    EXPECT_EQ(TrafficLogFolder("/opt/x"), "/opt/x/Logs/Traffic");
    EXPECT_EQ(SecurityLogFolder("/opt/x"), "/opt/x/Logs/Security");
    EXPECT_EQ(LogFolderNames(),
              (std::vector<std::string>{"Logs", "Logs/Traffic", "Logs/Security"}));
}

TEST(LogLine, MakesTheMissingFoldersAndLeavesOthersAlone) {
    test::TempFolder folder;
    MakeLogFolders(folder.path());
    for (const std::string& sub : LogFolderNames()) {
        struct stat st {};
        ASSERT_EQ(::lstat((folder.path() + "/" + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        EXPECT_EQ(st.st_mode & 0007, 0u) << sub;  // closed to others
    }
    // A folder that exists is left as it is.
    ::chmod(TrafficLogFolder(folder.path()).c_str(), 0700);
    MakeLogFolders(folder.path());
    struct stat st {};
    ASSERT_EQ(::stat(TrafficLogFolder(folder.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(LogLine, TheServiceTakesItsFoldersInHandNeverThroughALink) {
    test::TempFolder folder, elsewhere;
    std::filesystem::create_directory(LogsFolder(folder.path()));
    ::chmod(LogsFolder(folder.path()).c_str(), 0755);
    // A link planted in place of a folder is not followed.
    std::filesystem::create_directory_symlink(elsewhere.path(), SecurityLogFolder(folder.path()));
    ::chmod(elsewhere.path().c_str(), 0755);
    MakeServiceLogFolders(folder.path(), 12345);
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
    EXPECT_NE(st.st_gid, 12345u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_TRUE(std::filesystem::is_directory(TrafficLogFolder(folder.path())));
    if (::geteuid() != 0) return;  // only root's folders are taken in hand
    for (const std::string& path : {LogsFolder(folder.path()), TrafficLogFolder(folder.path())}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 12345u) << path;
        EXPECT_EQ(st.st_mode & 07777, 02750u) << path;
    }
    // Without the administrators' group: root's alone.
    MakeServiceLogFolders(folder.path(), -1);
    ASSERT_EQ(::stat(LogsFolder(folder.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace ov
