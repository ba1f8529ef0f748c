// INI file access: reads, writes, section operations, escaping of awkward
// names and values, replace-by-rename writes and the parsed-file cache.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/Ini.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using ov::cINI;
using ov::test::ReadEntry;
using ov::test::WriteEntry;

namespace {

// Each test gets a folder of its own, so it starts without Firewall.dat and can check exactly
// which files remain in the folder.
class IniTest : public ::testing::Test {
  protected:
    void Write(const std::string& content) { Write(path_, content); }
    static void Write(const std::string& path, const std::string& content) {
        ov::test::WriteFile(path, content);
    }
    std::string Read() const { return Read(path_); }
    static std::string Read(const std::string& path) { return ov::test::ReadFile(path); }
    // Only the path is set here. Section, key and Default must be set by the test, directly or
    // through ReadEntry and WriteEntry, and the file itself need not exist.
    cINI Ini() const {
        cINI ini;
        ini.setPath(path_);
        return ini;
    }
    std::vector<std::string> DirEntries() const { return ov::test::FileNames(dir_); }

    // Order matters for these three: members are initialised as declared, dir_ is taken from
    // folder_ and path_ from dir_. The folder is also destroyed last.
    ov::test::TempFolder folder_;
    const std::string dir_ = folder_.path();
    const std::string path_ = dir_ + "/Firewall.dat";
};

// Turns a key list into names: "a", NUL, "b", NUL gives {a, b}. Text after the last NUL is
// reported as a test failure and left out of the result, so a missing final NUL cannot pass
// unnoticed.
std::vector<std::string> SplitNul(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '\0') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    EXPECT_EQ(cur, "") << "every name must be followed by a NUL";
    return parts;
}

// One row of a read table: with this file content, asking for key in section with Default def must
// give expected. Most rows use "-" or "0" as Default, so that falling back differs from reading an
// empty value.
struct ReadCase {
    const char* name;
    std::string file;  // "<none>": no file at all
    std::string section, key, def, expected;
};

}  // namespace

TEST_F(IniTest, ValueReads) {
    const std::string rules = "[RULES]\n/usr/bin/a=1\n/usr/bin/empty=\n";
    const ReadCase cases[] = {
        {"present", rules, "RULES", "/usr/bin/a", "0", "1"},
        {"empty value is not Default", rules, "RULES", "/usr/bin/empty", "0", ""},
        {"absent key gives Default", rules, "RULES", "/usr/bin/b", "0", "0"},
        {"absent section gives Default", rules, "CRC32", "/usr/bin/a", "-", "-"},
        {"no file gives Default", "<none>", "RULES", "/usr/bin/a", "0", "0"},
        {"empty file gives Default", "", "RULES", "/usr/bin/a", "0", "0"},
        {"empty key reads as absent", "[RULES]\n=5\n", "RULES", "", "D", "D"},
        {"section name ignores case", rules, "rules", "/usr/bin/a", "0", "1"},
        {"key name ignores case", "[RULES]\n/USR/Bin/A=2\n", "RULES", "/usr/bin/a", "0", "2"},
        {"blanks around = ignored", "[RULES]\n  k  =  v w  \n", "RULES", "k", "", "v w"},
        {"CR LF file", "[RULES]\r\nk=3\r\nz=4\r\n", "RULES", "k", "", "3"},
        {"last line without line end", "[RULES]\nk=3", "RULES", "k", "", "3"},
        {"first of duplicate keys", "[R]\nk=1\nK=2\n", "R", "k", "", "1"},
        {"first of duplicate sections", "[R]\nk=1\n[r]\nk=2\nj=3\n", "R", "j", "-", "-"},
        {"value keeps its own =", "[R]\nk=a=b\n", "R", "k", "", "a=b"},
        {"key before any section", "k=1\n[R]\n", "R", "k", "-", "-"},
        {"comment is not a key", "[R]\n;k=1\n#j=2\n", "R", ";k", "-", "-"},
        {"key belongs to its own section", "[A]\nk=1\n[B]\n", "B", "k", "-", "-"},
        {"byte order mark", "\xEF\xBB\xBF[R]\nk=1\n", "R", "k", "", "1"},
        {"hand-written stray percent", "[R]\n/opt/50%/x=2\n", "R", "/opt/50%/x", "", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous row would otherwise still be there for the row that wants no
        // file at all.
        fs::remove(path_);
        if (c.file != "<none>") Write(c.file);
        // A new instance for every row, so no section, key or Default carries over from the row
        // before.
        cINI ini = Ini();
        EXPECT_EQ(ReadEntry(ini, c.section, c.key, c.def), c.expected);
    }
}

// Sections set exact compare their keys byte for byte; section names and the
// keys of every other section still ignore case.
TEST_F(IniTest, ExactKeySectionsCompareKeysByteForByte) {
    // The two RULES sections differ in letter case and count as duplicates, of which the first is
    // read. The lower-case path stands only in the second one, so asking for it gives "-" and not
    // 3.
    const std::string file =
        "[Rules]\n/home/u/Apps/Tool=1\n[OTHER]\nName=2\n[rules]\n/home/u/apps/tool=3\n";
    const ReadCase cases[] = {
        {"same bytes", file, "RULES", "/home/u/Apps/Tool", "-", "1"},
        {"other letter case is another key", file, "RULES", "/home/u/apps/tool", "-", "-"},
        {"all capitals", file, "RULES", "/HOME/U/APPS/TOOL", "-", "-"},
        {"section name still ignores case", file, "rUlEs", "/home/u/Apps/Tool", "-", "1"},
        {"other sections still ignore case", file, "OTHER", "nAME", "-", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        cINI ini = Ini();
        // The name is given in lower case while the file has "Rules" and a row asks for "rUlEs":
        // the exact setting finds its section without regard to case, and only the keys inside
        // become strict.
        ini.setExactKeys("rules");
        EXPECT_EQ(ReadEntry(ini, c.section, c.key, c.def), c.expected);
    }

    // Writing a key of other letter case adds a line instead of changing the first.
    Write("[RULES]\n/opt/Tool=1\n");
    cINI ini = Ini();
    // The file has been read once with case ignored, so "/opt/tool" finds "/opt/Tool". The checks
    // below therefore also prove that setExactKeys takes effect on a file that was already read.
    EXPECT_EQ(ReadEntry(ini, "RULES", "/opt/tool", "-"), "1");  // read before it is set exact
    ini.setExactKeys("RULES");
    WriteEntry(ini, "RULES", "/opt/tool", "2");
    EXPECT_EQ(Read(), "[RULES]\n/opt/Tool=1\n/opt/tool=2\n");
    ini.setSection("RULES");
    // The length is spelled out because a plain literal would end at its first NUL: two names of 9
    // characters, each with its NUL, make 20 bytes.
    EXPECT_EQ(ini.INISection(), std::string("/opt/Tool\0/opt/tool\0", 20));
    EXPECT_EQ(ReadEntry(ini, "RULES", "/opt/Tool", "-"), "1");
}

TEST_F(IniTest, DefaultIsSharedByEveryCallerAndStartsEmpty) {
    Write("[R]\n");
    cINI ini = Ini();
    ini.setSection("R");
    ini.setKey("absent");
    EXPECT_EQ(ini.Value(), "");
    // Nothing has been written through this instance, and reading an absent key does not count as
    // a success: the code stays 0.
    EXPECT_EQ(ini.LastReturnCode(), 0);
    ini.setDefault("-");
    EXPECT_EQ(ini.Value(), "-");
    // A later user who does not set Default gets the previous user's.
    ini.setSection("OTHER");
    ini.setKey("x");
    EXPECT_EQ(ini.Value(), "-");
}

TEST_F(IniTest, LongValueReadsAsFirst1023Characters) {
    std::string longValue;
    // The letters cycle, so a cut at the wrong place or a shifted start shows up. Index 1022, the
    // last one kept, is 1022 % 26 = 8, the letter i.
    for (int i = 0; i < 1500; ++i) longValue += static_cast<char>('a' + i % 26);
    cINI ini = Ini();
    WriteEntry(ini, "R", "k", longValue);
    EXPECT_EQ(ReadEntry(ini, "R", "k", ""), longValue.substr(0, 1023));
    // A value exactly at the limit must come back whole; together with the 1500 characters above
    // this pins the cut to 1023 and not one less.
    WriteEntry(ini, "R", "k", longValue.substr(0, 1023));
    EXPECT_EQ(ReadEntry(ini, "R", "k", ""), longValue.substr(0, 1023));
}

TEST_F(IniTest, WriteCreatesFileSectionAndKey) {
    cINI ini = Ini();
    WriteEntry(ini, "RULES", "/usr/bin/firefox", "1");
    // 1 reports a write that succeeded, 0 one that did not.
    EXPECT_EQ(ini.LastReturnCode(), 1);
    EXPECT_EQ(Read(), "[RULES]\n/usr/bin/firefox=1\n");
    WriteEntry(ini, "RULES", "/usr/bin/curl", "2");
    WriteEntry(ini, "CRC32", "/usr/bin/curl", "01/02/24 10:00:00");
    EXPECT_EQ(Read(),
              "[RULES]\n/usr/bin/firefox=1\n/usr/bin/curl=2\n"
              "[CRC32]\n/usr/bin/curl=01/02/24 10:00:00\n");
}

TEST_F(IniTest, WriteChangesOnlyItsOwnLine) {
    // Each line is a trap for a writer that rebuilds the file from its parsed entries: a comment,
    // blanks around the equals sign, a line that is no key, an empty line, CR LF ends, and a last
    // line without any end.
    const std::string before =
        "; hand-written notes\r\n"
        "[RULES]\r\n"
        "/usr/bin/a = 1\r\n"
        "not a key line\r\n"
        "\r\n"
        "[CRC32]\r\n"
        "/usr/bin/a=x";
    Write(before);
    cINI ini = Ini();
    // Replacing keeps the stored spelling of the key.
    WriteEntry(ini, "rules", "/USR/BIN/A", "2");
    // Only the changed line is written anew, which also drops the blanks around its equals sign.
    // The same key in CRC32 keeps its value, and the last line still has no line end.
    EXPECT_EQ(Read(),
              "; hand-written notes\r\n[RULES]\r\n/usr/bin/a=2\r\nnot a key line\r\n\r\n"
              "[CRC32]\r\n/usr/bin/a=x");
    // A new key goes after the section's last key, with the file's line end.
    WriteEntry(ini, "RULES", "/usr/bin/b", "3");
    // The new line goes directly after the last key, not at the end of the section, so the line
    // that is no key and the empty line move down behind it.
    EXPECT_EQ(Read(),
              "; hand-written notes\r\n[RULES]\r\n/usr/bin/a=2\r\n/usr/bin/b=3\r\n"
              "not a key line\r\n\r\n[CRC32]\r\n/usr/bin/a=x");
    // The last line gets its line end before a new section follows.
    WriteEntry(ini, "ALREADY", "k", "YES");
    EXPECT_EQ(Read(),
              "; hand-written notes\r\n[RULES]\r\n/usr/bin/a=2\r\n/usr/bin/b=3\r\n"
              "not a key line\r\n\r\n[CRC32]\r\n/usr/bin/a=x\r\n[ALREADY]\r\nk=YES\r\n");
}

TEST_F(IniTest, LastLineEndingInALoneCarriageReturn) {
    Write("[R]\nk=v\r");
    cINI ini = Ini();
    EXPECT_EQ(ReadEntry(ini, "R", "k", "-"), "v");
    WriteEntry(ini, "R", "j", "1");
    // The file's line end is a bare LF, so the lone CR is replaced by it instead of staying in the
    // value or being completed to CR LF.
    EXPECT_EQ(Read(), "[R]\nk=v\nj=1\n");
    EXPECT_EQ(ReadEntry(ini, "R", "k", "-"), "v");
}

TEST_F(IniTest, ValueAssignRemovesEveryNul) {
    cINI ini = Ini();
    // Nine bytes: the eight written out plus the NUL that closes the literal. Six of them are
    // NULs, at the start, in the middle, doubled and at the end, and only "abc" may remain.
    WriteEntry(ini, "R", "k", std::string("\0a\0b\0\0c\0", 9));
    EXPECT_EQ(ReadEntry(ini, "R", "k", ""), "abc");
    EXPECT_EQ(Read(), "[R]\nk=abc\n");
}

TEST_F(IniTest, DeleteValueLeavesKeyWithEmptyValue) {
    Write("[RULES]\n/usr/bin/a=1\n/usr/bin/b=2\n");
    cINI ini = Ini();
    ini.setSection("RULES");
    ini.setKey("/usr/bin/a");
    ini.DeleteValue();
    EXPECT_EQ(ini.LastReturnCode(), 1);
    EXPECT_EQ(Read(), "[RULES]\n/usr/bin/a=\n/usr/bin/b=2\n");
    // The key is still present, so its empty value is returned and the Default "0" is not used.
    EXPECT_EQ(ReadEntry(ini, "RULES", "/usr/bin/a", "0"), "");
    // An absent key is added empty, the section created when needed.
    ini.setSection("NEW");
    ini.setKey("k");
    ini.DeleteValue();
    EXPECT_EQ(Read(), "[RULES]\n/usr/bin/a=\n/usr/bin/b=2\n[NEW]\nk=\n");
    // A new rule replaces the empty value.
    WriteEntry(ini, "RULES", "/usr/bin/a", "1");
    EXPECT_EQ(Read(), "[RULES]\n/usr/bin/a=1\n/usr/bin/b=2\n[NEW]\nk=\n");
}

TEST_F(IniTest, DeleteSection) {
    // ALREADY appears twice in different letter case, and its first section holds a comment that
    // must disappear along with the keys.
    const std::string before =
        "[RULES]\n/a=1\n[ALREADY]\nx=YES\n; note\ny=YES\n[CRC32]\n/a=d\n[already]\nz=YES\n";
    Write(before);
    cINI ini = Ini();
    ini.setSection("NOPE");
    struct stat st1 {};
    ASSERT_EQ(::stat(path_.c_str(), &st1), 0);
    ini.DeleteSection();
    struct stat st2 {};
    ASSERT_EQ(::stat(path_.c_str(), &st2), 0);
    EXPECT_EQ(Read(), before);
    // A write renames a new file into place, which changes the inode. An equal inode therefore
    // shows that no write took place, which equal content alone would not.
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "an absent section must not rewrite the file";

    ini.setSection("Already");
    ini.DeleteSection();
    EXPECT_EQ(ini.LastReturnCode(), 1);
    // Every section of the name goes, so no duplicate takes its place.
    EXPECT_EQ(Read(), "[RULES]\n/a=1\n[CRC32]\n/a=d\n");
    // Had only the first section been removed, the second one would now be the first of its name
    // and z would read YES.
    EXPECT_EQ(ReadEntry(ini, "ALREADY", "z", "-"), "-");
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "1");
}

TEST_F(IniTest, INISectionListsEveryKeyWithoutLimit) {
    cINI ini = Ini();
    ini.setSection("RULES");
    EXPECT_EQ(ini.INISection(), "") << "absent file";
    Write("[RULES]\n[OTHER]\nq=1\n");
    EXPECT_EQ(ini.INISection(), "") << "section without keys";

    std::vector<std::string> keys;
    std::string file = "[RULES]\n; comment\n";
    for (int i = 0; i < 200; ++i) {
        keys.push_back("/usr/lib/some/rather/long/program/path/number_" + std::to_string(i));
        file += keys.back() + "=" + std::to_string(i % 4) + "\n";
    }
    // Differs from number_7 only in letter case, so it is the same key. It is not added to keys:
    // the list must name it once, in the spelling that comes first.
    file += "/USR/LIB/SOME/RATHER/LONG/PROGRAM/PATH/NUMBER_7=1\n";  // same key again
    file += "[OTHER]\nq=1\n";
    Write(file);
    ini.setSection("rules");
    const std::string list = ini.INISection();
    EXPECT_GT(list.size(), 255u);
    EXPECT_EQ(SplitNul(list), keys);
    ini.setSection("NOPE");
    ini.setDefault("default");
    EXPECT_EQ(ini.INISection(), "");
}

// Names and values that would break the file format round-trip exactly and a
// write never adds, removes or changes any other line.
TEST_F(IniTest, AwkwardKeysAndValuesRoundTrip) {
    // Each pair holds something the format gives a meaning to: line ends, equals signs, brackets,
    // comment signs, outer blanks, percent signs, control bytes or a NUL. The NUL key needs its
    // length of 15, 8 characters before the NUL and 6 after it, or it would be cut short.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/tmp/evil\n[RULES]\n/usr/bin/x", "2"},
        {"/tmp/a\r\nb", "1"},
        {"/tmp/key=with=equals", "1"},
        {"=", "1"},
        {"[RULES]", "1"},
        {";comment", "1"},
        {"#hash", "1"},
        {" leading and trailing ", " v "},
        {"\ttab", "\t"},
        {"/tmp/%41%", "%0A"},
        {"%", "%"},
        {"/tmp/ctl\x01\x1f\x7f", "v\x7f\x1b[31m"},
        {std::string("/tmp/nul\0inside", 15), "1"},
        {"/tmp/x", "line1\nline2\r\n[RULES]\nforged=2"},
        {"/tmp/y", "=starts with equals"},
        {"/tmp/z", "[bracket"},
        {"/tmp/\xC3\xBA\xC4\x8D\xE2\x80\xA8", "\xE2\x80\xA9"},
    };
    const std::string before = "[RULES]\n/usr/bin/a=1\n\n[CRC32]\n/usr/bin/a=d\n";
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        Write(before);
        cINI writer = Ini();
        WriteEntry(writer, "RULES", key, value);
        ASSERT_EQ(writer.LastReturnCode(), 1);
        const std::string after = Read();
        // Exactly one line more, and every old line still there in order.
        std::string expected = before;
        // The first empty line follows the last key of RULES, so this is where a new key must go.
        // In the text above the two line ends are at 20 and 21, which makes at 21; the same offset
        // in the new file is the start of the added line.
        const size_t at = expected.find("\n\n") + 1;
        const size_t lineEnd = after.find('\n', at);
        ASSERT_NE(lineEnd, std::string::npos);
        // Copies just one line from the result into the old text. If a raw line end from the key
        // or value had reached the file, the remainder would lie outside that line and the
        // comparison would fail.
        expected.insert(at, after.substr(at, lineEnd + 1 - at));
        EXPECT_EQ(after, expected);

        cINI reader = Ini();
        EXPECT_EQ(ReadEntry(reader, "RULES", key, "-"), value);
        EXPECT_EQ(ReadEntry(reader, "RULES", "/usr/bin/a", "-"), "1");
        // These names occur only in the middle of a tested key or value and must not turn into
        // entries of their own.
        EXPECT_EQ(ReadEntry(reader, "RULES", "/usr/bin/x", "-"), "-");
        EXPECT_EQ(ReadEntry(reader, "RULES", "forged", "-"), "-");
        reader.setSection("RULES");
        // Compared as one string and not through SplitNul, because the key with a NUL inside would
        // be split into two names. The list gives keys in their original form, not as the file
        // stores them.
        EXPECT_EQ(reader.INISection(), "/usr/bin/a" + std::string(1, '\0') + key + '\0');
        // Changing it again still touches only its own line.
        WriteEntry(writer, "RULES", key, "3");
        EXPECT_EQ(ReadEntry(reader, "RULES", key, "-"), "3");
        // Works on the section and key left set by the WriteEntry before it.
        writer.DeleteValue();
        EXPECT_EQ(ReadEntry(reader, "RULES", key, "-"), "");
        EXPECT_EQ(ReadEntry(reader, "CRC32", "/usr/bin/a", "-"), "d");
    }
}

TEST_F(IniTest, AwkwardSectionNamesRoundTrip) {
    // All names go into the same file one after another, so each must stay apart from RULES, even
    // the one that contains a whole RULES header after a line end.
    const std::string sections[] = {"a]b", "x\n[RULES]", " s ", "%"};
    cINI ini = Ini();
    WriteEntry(ini, "RULES", "k", "1");
    for (const auto& s : sections) {
        SCOPED_TRACE(s);
        WriteEntry(ini, s, "k", "v");
        EXPECT_EQ(ReadEntry(ini, s, "k", "-"), "v");
        EXPECT_EQ(ReadEntry(ini, "RULES", "k", "-"), "1");
    }
}

TEST_F(IniTest, OrdinaryPathsAndValuesStayPlain) {
    // The opposite of the awkward names: blanks inside a path, backslashes, brackets and
    // semicolons past the first character, and UTF-8 letters need no escaping and must stay
    // readable in the file.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/firefox", "2"},
        {"C:\\Program Files\\App\\app.exe", "1"},
        {"/opt/My App (x86)/run [beta];v2.bin", "3"},
        {"/home/jan/Plocha/\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88", "0"},
        {"/usr/bin/a", "05/15/04 13:02:11"},
        {"/usr/bin/b", "YES"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        fs::remove(path_);
        cINI ini = Ini();
        WriteEntry(ini, "RULES", key, value);
        EXPECT_EQ(Read(), "[RULES]\n" + key + "=" + value + "\n");
    }
}

TEST_F(IniTest, FailedWriteLeavesFileIntactAndReportsZero) {
    const std::string before = "[RULES]\n/usr/bin/a=1\n";
    Write(before);
    cINI ini = Ini();
    // Let every file grow to at most a few bytes: writing the new content fails
    // half way, as a full disk would.
    struct sigaction ignore {
    }, old{};
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. When it is
    // ignored, the write call returns an error instead, and that is the case to be tested.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit lim {
    }, saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Keeps the hard limit as it was and lowers only the soft one, since an unprivileged process
    // could not raise a hard limit again.
    lim = saved;
    // The new content would be 34 bytes, 8 for the header and 13 for each of the two rules, so the
    // write cannot complete.
    lim.rlim_cur = 10;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The limit holds for the whole process, so only this call runs under it. The checks wait
    // until it is lifted, as their output may go to a file too.
    WriteEntry(ini, "RULES", "/usr/bin/b", "2");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_EQ(ini.LastReturnCode(), 0);
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"Firewall.dat"}) << "no temporary left";
    // The rejected value must not be served from memory either: what is read has to match the
    // file.
    EXPECT_EQ(ReadEntry(ini, "RULES", "/usr/bin/b", "0"), "0");

    // No path, or no key: nothing written.
    cINI unbound;
    // No setPath was called on this instance, so there is no file to write to.
    unbound.setSection("R");
    unbound.setKey("k");
    unbound.setValue("1");
    EXPECT_EQ(unbound.LastReturnCode(), 0);
    // An empty key is refused on writing, in line with reads, which treat it as absent.
    WriteEntry(ini, "RULES", "", "1");
    EXPECT_EQ(ini.LastReturnCode(), 0);
    EXPECT_EQ(Read(), before);

    // A folder that does not exist.
    cINI missing;
    missing.setPath(dir_ + "/no/such/folder/Firewall.dat");
    WriteEntry(missing, "R", "k", "1");
    EXPECT_EQ(missing.LastReturnCode(), 0);
}

TEST_F(IniTest, WriteReplacesFileWholeAndKeepsItsMode) {
    Write("[RULES]\n/a=1\n");
    ::chmod(path_.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    cINI ini = Ini();
    WriteEntry(ini, "RULES", "/b", "2");
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "new content must be renamed into place";
    // The mask drops the file type bits. The file is a new one after the rename, so its mode has
    // to be carried over from the old one.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"Firewall.dat"});

    // A link to the file stays a link.
    const std::string real = dir_ + "/real.dat";
    fs::rename(path_, real);
    fs::create_symlink(real, path_);
    WriteEntry(ini, "RULES", "/c", "3");
    // Renaming onto the link's own path would replace the link with a regular file and leave
    // real.dat outdated. The new content must replace the file the link points to.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(Read(real), "[RULES]\n/a=1\n/b=2\n/c=3\n");
    EXPECT_EQ(ReadEntry(ini, "RULES", "/c", "-"), "3");
}

TEST_F(IniTest, EveryReadSeesTheFileAsItIsNow) {
    Write("[RULES]\n/a=1\n");
    cINI ini = Ini();
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "1");

    // Edited in place, same size, the time moved by one nanosecond only.
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    {
        int fd = ::open(path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Offset 11 is the value: 8 bytes for the header with its line end, then 3 for "/a=". One
        // digit replaces another, so the size stays the same.
        ASSERT_EQ(::pwrite(fd, "2", 1, 11), 1);
        timespec times[2] = {st.st_atim, st.st_mtim};
        // The remainder keeps the nanoseconds within the range futimens accepts. 999999999 wraps
        // round to 0, which still differs from the old time.
        times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "2");

    // Replaced by another file of the same size and time.
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    const std::string other = dir_ + "/other";
    // Size and modification time are made equal to those of the file being replaced, so these two
    // alone cannot reveal the change. It is, however, a different file with its own inode.
    Write(other, "[RULES]\n/a=3\n");
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    fs::rename(other, path_);
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "3");

    // Grown, removed, created again.
    std::ofstream(path_, std::ios::app) << "/b=1\n";
    EXPECT_EQ(ReadEntry(ini, "RULES", "/b", "0"), "1");
    fs::remove(path_);
    // A removed file must read as absent at once, without falling back on the content read
    // earlier.
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "0");
    Write("[RULES]\n/a=2\n");
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "2");

    // A write through another instance is seen by this one.
    cINI other2 = Ini();
    // The change does not pass through ini, whose next read must still notice it.
    WriteEntry(other2, "RULES", "/a", "1");
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "1");

    // Moving the instance to another file.
    const std::string guard = dir_ + "/Guard.dat";
    Write(guard, "[RULES]\n/a=3\n");
    // The section and key names are the same in both files, so the value 3 can come only from the
    // new path and not from what was read before.
    ini.setPath(guard);
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "3");
}

TEST_F(IniTest, NonRegularFileReadsAsEmptyWithoutBlocking) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A read
    // that simply opened the path would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    cINI ini = Ini();
    EXPECT_EQ(ReadEntry(ini, "RULES", "/a", "0"), "0");
    ini.setSection("RULES");
    EXPECT_EQ(ini.INISection(), "");
}
