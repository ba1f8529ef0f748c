// The connection listing: capture errors and cut output, and the parser's
// splitting rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Netstat.h"
#include "platform/fake/FakePlatform.h"

namespace ov {
namespace {

// Feeds literal listings to ParseNetstat and prepared capture results to CaptureNetstat, then
// compares what comes back with exact values. Parse is the usual way into the parser: it supplies
// both callbacks, counts the yields and records each guard call, so that a test can hold the
// stored entries against the checks. The line table sends its cases through the same helper. The
// capture tests fill captureResult of a FakePlatform before the call, and two of them pass the
// resulting text on to Parse, because the parser cannot tell a cut line from a whole one.
struct Checked {
    std::string localPort;
    int32_t index;
    ConnectionEntry entry;
};

struct Parsed {
    std::vector<ConnectionEntry> entries;
    std::vector<Checked> checks;
    int yields = 0;
};

Parsed Parse(const std::string& text) {
    Parsed p;
    // Both lambdas refer to the local p, so they may run only during this call and must not be
    // kept by the parser.
    ParseNetstat(
        text, p.entries, [&] { ++p.yields; },
        [&](const std::string& port, const ConnectionEntry& e, int32_t index) {
            // The entry handed to the guard is complete and already stored.
            EXPECT_EQ(static_cast<std::size_t>(index) + 1, p.entries.size());
            // The entry is copied: entries may grow after this call, and a reference into the
            // vector would not survive its reallocation.
            p.checks.push_back({port, index, e});
        });
    return p;
}

// The arguments do not follow the listing's columns: the local address comes last and may be left
// out. Four of them are strings, so a swapped pair still compiles and shows up only as a failed
// comparison.
ConnectionEntry Entry(int32_t pid, std::string lport, std::string raddr, std::string rport,
                      std::string laddr = "") {
    ConnectionEntry e;
    e.ProcessId = pid;
    e.LocalPort = std::move(lport);
    e.RemoteAddress = std::move(raddr);
    e.RemotePort = std::move(rport);
    e.LocalAddress = std::move(laddr);
    return e;
}

TEST(ParseNetstat, FullListingKeepsConnectionLinesOnly) {
    const std::string text =
        "\r\n"
        "Active Connections\r\n"
        "\r\n"
        "  Proto  Local Address          Foreign Address        State           PID\r\n"
        "  TCP    127.0.0.1:43210        127.0.0.1:5432         ESTABLISHED     1234\r\n"
        "  TCP    [::1]:43212            [::1]:8080             ESTABLISHED     1240\r\n"
        "  TCP    10.0.0.5:51000         93.184.216.34:443      TIME_WAIT       0\r\n";
    Parsed p = Parse(text);
    // Three TCP lines give two entries, as the one with PID 0 is not stored. The blank lines, the
    // title and the column heading leave nothing either.
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[0], Entry(1234, "43210", "127.0.0.1", "5432", "127.0.0.1"));
    EXPECT_EQ(p.entries[1], Entry(1240, "43212", "::1", "8080", "::1"));
    ASSERT_EQ(p.checks.size(), 2u);
    EXPECT_EQ(p.checks[0].localPort, "43210");
    EXPECT_EQ(p.checks[0].index, 0);
    EXPECT_EQ(p.checks[1].localPort, "43212");
    EXPECT_EQ(p.checks[1].index, 1);
    EXPECT_EQ(p.checks[1].entry, p.entries[1]);
}

// The name becomes part of the test's name in gtest, so it must be unique within the table and
// made of letters and digits. When stored is false, expected is not looked at and stays {}.
struct LineCase {
    const char* name;
    std::string line;
    bool stored;
    ConnectionEntry expected;
};

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, Fields) {
    const LineCase& c = GetParam();
    Parsed p = Parse(c.line);
    if (!c.stored) {
        EXPECT_TRUE(p.entries.empty());
        // A rejected line must not reach the guard either, not just stay out of the entries.
        EXPECT_TRUE(p.checks.empty());
        return;
    }
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0], c.expected);
    ASSERT_EQ(p.checks.size(), 1u);
    EXPECT_EQ(p.checks[0].localPort, c.expected.LocalPort);
}

// Once runs are collapsed, fields are split at single blanks. The indent makes field 0 empty, so
// TCP is field 1 and the PID field 5; without an indent all move down by one and the line is
// dropped. An address splits after its closing bracket if a port follows, else at the first colon,
// so "[::1]" gives "[" and ":1]"; with no colon the whole text is the port. A PID is digits only,
// from 1 to 2147483647. A lone LF ends no line, which leaves "12\n" as the PID field.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLine,
    ::testing::Values(
        LineCase{"NamesKeptAsText", "    TCP      pc:1025     mail:smtp        ESTABLISHED    968",
                 true, Entry(968, "1025", "mail", "smtp", "pc")},
        LineCase{"RunsOfEveryLengthAndAtBothEnds",
                 "  TCP   a:1    b:2     ESTABLISHED      12       ", true,
                 Entry(12, "1", "b", "2", "a")},
        LineCase{"RemoteWithoutColon", " TCP pc:1025 mail ESTABLISHED 968", true,
                 Entry(968, "1025", "", "mail", "pc")},
        LineCase{"LocalWithoutColon", " TCP pc mail:25 ESTABLISHED 968", true,
                 Entry(968, "pc", "mail", "25", "")},
        LineCase{"TwoColonsSplitAtFirst", " TCP a:b:c x:y:z ESTABLISHED 7", true,
                 Entry(7, "b:c", "x", "y:z", "a")},
        LineCase{"BracketedIpv6", " TCP [fe80::1%eth0]:22 [2001:db8::5]:50000 ESTABLISHED 42", true,
                 Entry(42, "22", "2001:db8::5", "50000", "fe80::1%eth0")},
        LineCase{"UnbracketedIpv6SplitsAtFirstColon", " TCP ::1:80 ::1:9 ESTABLISHED 5", true,
                 Entry(5, ":1:80", "", ":1:9", "")},
        LineCase{"BracketWithoutPortFallsBack", " TCP [::1] x:1 ESTABLISHED 5", true,
                 Entry(5, ":1]", "x", "1", "[")},
        LineCase{"LargestPid", " TCP a:1 b:2 ESTABLISHED 2147483647", true,
                 Entry(2147483647, "1", "b", "2", "a")},
        LineCase{"LeadingZerosStillDecimal", " TCP a:1 b:2 ESTABLISHED 000000000000968", true,
                 Entry(968, "1", "b", "2", "a")},
        LineCase{"PidZero", " TCP a:1 b:2 TIME_WAIT 0", false, {}},
        LineCase{"PidOverflow", " TCP a:1 b:2 ESTABLISHED 2147483648", false, {}},
        LineCase{"PidHugeOverflow", " TCP a:1 b:2 ESTABLISHED 99999999999999999999999", false, {}},
        LineCase{"PidNegative", " TCP a:1 b:2 ESTABLISHED -5", false, {}},
        LineCase{"PidWithSign", " TCP a:1 b:2 ESTABLISHED +5", false, {}},
        LineCase{"PidHex", " TCP a:1 b:2 ESTABLISHED 0x10", false, {}},
        LineCase{"PidWithTrailingText", " TCP a:1 b:2 ESTABLISHED 12abc", false, {}},
        LineCase{"PidFollowedByField", " TCP a:1 b:2 ESTABLISHED 12 extra", true,
                 Entry(12, "1", "b", "2", "a")},
        LineCase{"TrailingBlankGivesEmptyField6", " TCP a:1 b:2 ESTABLISHED 12 ", true,
                 Entry(12, "1", "b", "2", "a")},
        LineCase{"Header",
                 "  Proto  Local Address          Foreign Address        State   PID",
                 false,
                 {}},
        LineCase{"NoIndentShiftsFields", "TCP a:1 b:2 ESTABLISHED 12", false, {}},
        LineCase{"TabsAreNotBlanks", "\tTCP\ta:1\tb:2\tESTABLISHED\t12", false, {}},
        LineCase{"TabsInsideOneField", " TCP a:1 b:2\tx ESTABLISHED 12", true,
                 Entry(12, "1", "b", "2\tx", "a")},
        LineCase{"ErrorText", "Error: CreateProcess failed. 2", false, {}},
        LineCase{"LoneLf", " TCP a:1 b:2 ESTABLISHED 12\n TCP c:3 d:4 ESTABLISHED 13", false, {}}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

TEST(ParseNetstat, EmptyTextHasNoLinesAndNoYieldPerLine) {
    Parsed p = Parse("");
    EXPECT_TRUE(p.entries.empty());
    EXPECT_TRUE(p.checks.empty());
    // Empty text counts as no line at all, not as one empty line, so even the yield per line is
    // absent.
    EXPECT_EQ(p.yields, 0);
}

TEST(ParseNetstat, YieldsOncePerCollapsingPassAndPerLine) {
    // The longest run is 9 blanks: 9 -> 5 -> 3 -> 2 -> 1, four passes; two lines.
    Parsed p = Parse("         TCP a:1 b:2 ESTABLISHED 12\r\n x");
    // A pass makes one blank of each pair, so a run of n shrinks to n / 2 rounded up, and the
    // longest run alone sets the number of passes. The line " x" is counted although it stores
    // nothing.
    EXPECT_EQ(p.yields, 4 + 2);
    ASSERT_EQ(p.entries.size(), 1u);

    Parsed noRuns = Parse(" TCP a:1 b:2 ESTABLISHED 12");
    // With no two blanks in a row no pass is made, and the single yield is the one for the line.
    EXPECT_EQ(noRuns.yields, 1);
}

TEST(ParseNetstat, VeryLongBlankRunCollapsesToOne) {
    // By the same halving, 5000 blanks take 13 passes: 2500, 1250, 625, 313 and so on down to 1.
    const std::string text = " TCP" + std::string(5000, ' ') + "a:1 b:2 ESTABLISHED 3";
    Parsed p = Parse(text);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].ProcessId, 3);
}

TEST(ParseNetstat, TruncatedLastLineParsedLikeAnyOther) {
    // The parser itself trusts its input; the capture leaves such a line out.
    Parsed p = Parse(" TCP a:1 b:2 ESTABLISHED 1234\r\n TCP c:3 d:4 ESTABLISHED 12");
    ASSERT_EQ(p.entries.size(), 2u);
    // This 12 could be the front of a longer PID; nothing in the text shows it.
    EXPECT_EQ(p.entries[1].ProcessId, 12);
}

TEST(ParseNetstat, NoFixedLimitAndOneCheckPerEntry) {
    std::string text;
    for (int i = 1; i <= 2500; ++i) {
        text += "  TCP    127.0.0.1:" + std::to_string(10000 + i) +
                "   127.0.0.1:80   ESTABLISHED   " + std::to_string(i) + "\r\n";
    }
    Parsed p = Parse(text);
    ASSERT_EQ(p.entries.size(), 2500u);
    ASSERT_EQ(p.checks.size(), 2500u);
    // Indexes start at 0 but i starts at 1, so the last line, i = 2500, has index 2499 and port
    // 10000 + 2500 = 12500.
    EXPECT_EQ(p.entries[2499].ProcessId, 2500);
    EXPECT_EQ(p.checks[2499].index, 2499);
    EXPECT_EQ(p.checks[2499].localPort, "12500");
}

TEST(ParseNetstat, AppendsToTheTableItIsGiven) {
    std::vector<ConnectionEntry> table(1);
    // Both callbacks may be null. The entry already in the table stays at index 0 and the new one
    // follows it.
    ParseNetstat(" TCP a:1 b:2 ESTABLISHED 9", table, nullptr, nullptr);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[1].ProcessId, 9);
}

// --- capture -----------------------------------------------------------------

TEST(CaptureNetstat, RunsTheToolOfTheProgramFolder) {
    FakePlatform os;
    os.captureResult.output = " TCP a:1 b:2 ESTABLISHED 9\r\n";
    EXPECT_EQ(CaptureNetstat(os, "/opt/ov"), " TCP a:1 b:2 ESTABLISHED 9\r\n");
    ASSERT_EQ(os.captures.size(), 1u);
    EXPECT_EQ(os.captures[0].first, "/opt/ov/ovnetstat");
    EXPECT_TRUE(os.captures[0].second.empty());
}

TEST(CaptureNetstat, ErrorTexts) {
    struct Case {
        SpawnError error;
        int number;
        std::string text;
    };
    for (const Case& c : {Case{SpawnError::Pipe, 24, "Error: CreatePipe failed. 24"},
                          Case{SpawnError::Spawn, 2, "Error: CreateProcess failed. 2"},
                          Case{SpawnError::Read, 5, "Error: ReadFile failed. 5"}}) {
        FakePlatform os;
        os.captureResult.error = c.error;
        os.captureResult.errorNumber = c.number;
        // Usable output is set as well, to show that an error replaces it. The parser finds no
        // entry in such an error text.
        os.captureResult.output = " TCP a:1 b:2 ESTABLISHED 9\r\n";
        EXPECT_EQ(CaptureNetstat(os, "/p"), c.text);
    }
}

TEST(CaptureNetstat, EmptyOutputIsEmptyText) {
    FakePlatform os;
    EXPECT_EQ(CaptureNetstat(os, "/p"), "");
}

TEST(CaptureNetstat, TimedOutChildsCompleteLinesAreUsed) {
    FakePlatform os;
    os.captureResult.timedOut = true;
    os.captureResult.output = " TCP a:1 b:2 ESTABLISHED 1234\r\n TCP c:3 d:4 ESTABLISHED 12";
    const std::string text = CaptureNetstat(os, "/p");
    // After a timeout the text is kept up to and including its last line end, so the tail with 12
    // cannot become an entry.
    EXPECT_EQ(text, " TCP a:1 b:2 ESTABLISHED 1234\r\n");
    Parsed p = Parse(text);
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].ProcessId, 1234);
}

TEST(CaptureNetstat, OutputCutAtTheLimitLosesItsUnfinishedLine) {
    const std::string line = "  TCP    127.0.0.1:43210   127.0.0.1:5432   ESTABLISHED   1234\r\n";
    // The loop stops at least one whole line beyond the limit, so the output is cut whatever the
    // limit is.
    std::string full;
    while (full.size() < kCaptureLimit + line.size()) full += line;
    FakePlatform os;
    os.captureResult.output = full;  // the fake keeps `limit` bytes, like the real capture
    const std::string text = CaptureNetstat(os, "/p");
    ASSERT_LE(text.size(), kCaptureLimit);
    // Dropping the unfinished tail may cost no more than one line's length.
    ASSERT_GE(text.size(), kCaptureLimit - line.size());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    Parsed p = Parse(text);
    ASSERT_FALSE(p.entries.empty());
    // Every line carries the same PID, so a shortened number would show here.
    for (const auto& e : p.entries) ASSERT_EQ(e.ProcessId, 1234);
    EXPECT_EQ(p.entries.size(), text.size() / line.size());
}

TEST(CaptureNetstat, ShortOutputIsKeptWhole) {
    FakePlatform os;
    os.captureResult.output = " TCP a:1 b:2 ESTABLISHED 12";  // no line end, not cut
    // A missing line end alone is no sign of a cut; it takes a timeout or output that reaches the
    // limit.
    EXPECT_EQ(CaptureNetstat(os, "/p"), " TCP a:1 b:2 ESTABLISHED 12");
}

}  // namespace
}  // namespace ov
