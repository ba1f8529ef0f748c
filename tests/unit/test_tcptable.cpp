// The change test run on every monitor tick.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/TcpTable.h"
#include "platform/fake/FakePlatform.h"

namespace ov {
namespace {

// Polls a TcpTable while the tests edit the rows of a fake platform between calls. Each successful
// poll compares the current rows with those recorded by the last one and then records the new
// ones; a forced poll reports a change in any case. The entry count and the listening ports answer
// from the recorded table, so they move only when a poll has read the rows again.
class TcpTableTest : public ::testing::Test {
  protected:
    FakePlatform os;
    TcpTable table{os};
};

TEST_F(TcpTableTest, FirstPollWithRowsReportsAChange) {
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    // The table starts out as if it had recorded no rows, so one row already differs; the second
    // poll sees the same row and stays quiet.
    EXPECT_TRUE(table.TcpTableChanged(false));
    EXPECT_EQ(table.LastTcpEntryCount(), 1);
    EXPECT_FALSE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, EmptyTableAtStartIsNoChangeUntilARowOrForce) {
    EXPECT_FALSE(table.TcpTableChanged(false));
    // Force answers true even with nothing to compare, and the next plain poll is quiet again
    // because the empty table has not changed.
    EXPECT_TRUE(table.TcpTableChanged(true));
    EXPECT_FALSE(table.TcpTableChanged(false));
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    EXPECT_TRUE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, ForceReportsAndRecordsTheCurrentTable) {
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    ASSERT_TRUE(table.TcpTableChanged(false));
    EXPECT_TRUE(table.TcpTableChanged(true));
    EXPECT_EQ(table.LastTcpEntryCount(), 1);
    os.AddRow("127.0.0.1", 40001, "127.0.0.1", 80);
    EXPECT_TRUE(table.TcpTableChanged(true));
    EXPECT_EQ(table.LastTcpEntryCount(), 2);
    // The forced call recorded the new table: the next plain poll sees no change.
    EXPECT_FALSE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, OneConnectionSwappedForAnotherIsAChange) {
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    os.AddRow("127.0.0.1", 40001, "127.0.0.1", 80);
    ASSERT_TRUE(table.TcpTableChanged(false));
    // One row out and one in keeps the count at 2, so comparing counts alone would miss the new
    // connection on port 40002.
    os.tcpRows.erase(os.tcpRows.begin());
    os.AddRow("127.0.0.1", 40002, "127.0.0.1", 80);
    EXPECT_TRUE(table.TcpTableChanged(false));
    EXPECT_EQ(table.LastTcpEntryCount(), 2);
    EXPECT_FALSE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, EachPartOfARowCounts) {
    struct Case {
        const char* what;
        void (*change)(TcpRow&);
    };
    const Case cases[] = {
        {"state", [](TcpRow& r) { r.state = 8; }},
        {"local port", [](TcpRow& r) { r.localPort = 40009; }},
        {"remote port", [](TcpRow& r) { r.remotePort = 81; }},
        {"local address", [](TcpRow& r) { r.localAddr[3] = 2; }},
        {"remote address", [](TcpRow& r) { r.remoteAddr[3] = 9; }},
        {"last byte of an IPv6 address", [](TcpRow& r) { r.remoteAddr[15] ^= 1; }},
        {"family", [](TcpRow& r) { r.family = r.family == 2 ? 10 : 2; }},
    };
    for (const Case& c : cases) {
        // A new platform and table for each case, so every change is measured against the same two
        // recorded rows and none carries over to the next.
        FakePlatform fresh;
        TcpTable t(fresh);
        fresh.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
        fresh.AddRow("::1", 40001, "::1", 80);
        ASSERT_TRUE(t.TcpTableChanged(false));
        // Row 1 is the IPv6 one, which gives byte 15 of the address a meaning. Only one field
        // changes each time, so a field left out of the comparison fails under its own name.
        c.change(fresh.tcpRows[1]);
        EXPECT_TRUE(t.TcpTableChanged(false)) << c.what;
    }
}

TEST_F(TcpTableTest, NewRowOrderAloneIsNoChange) {
    for (uint16_t p = 0; p < 50; ++p) os.AddRow("127.0.0.1", 40000 + p, "127.0.0.1", 80);
    ASSERT_TRUE(table.TcpTableChanged(false));
    // The same 50 connections, listed from port 40049 down to 40000. The comparison must not
    // depend on position, or a mere reordering would count as a change.
    std::reverse(os.tcpRows.begin(), os.tcpRows.end());
    EXPECT_FALSE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, SwappingEndpointsBetweenTwoRowsIsAChange) {
    // Local and remote port of a row trade places: same multiset of numbers.
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    ASSERT_TRUE(table.TcpTableChanged(false));
    // Ignoring row order must not go as far as ignoring which field a number is in: a plain sum of
    // the ports is 40080 both before and after the swap.
    std::swap(os.tcpRows[0].localPort, os.tcpRows[0].remotePort);
    EXPECT_TRUE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, FailedReadIsNoChangeUnlessForced) {
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    ASSERT_TRUE(table.TcpTableChanged(false));
    os.tcpReadFails = true;
    os.AddRow("127.0.0.1", 40001, "127.0.0.1", 80);
    // A failed read must not pass for an empty table, which would report every connection as gone.
    // The answer is no change and the recorded count stays at 1.
    EXPECT_FALSE(table.TcpTableChanged(false));
    EXPECT_EQ(table.LastTcpEntryCount(), 1);
    // Force still reports a change, but with no rows read there is nothing to record, so the count
    // keeps its old value.
    EXPECT_TRUE(table.TcpTableChanged(true));
    EXPECT_EQ(table.LastTcpEntryCount(), 1);
    // Once the read works again the new row is seen.
    os.tcpReadFails = false;
    // This works only because the failed polls left the old record alone: one recorded row against
    // two current ones.
    EXPECT_TRUE(table.TcpTableChanged(false));
    EXPECT_EQ(table.LastTcpEntryCount(), 2);
}

TEST_F(TcpTableTest, ListeningSocketOpeningIsAChange) {
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 80);
    ASSERT_TRUE(table.TcpTableChanged(false));
    // Rows in the listen state take part in the comparison like connections do.
    os.AddRow("0.0.0.0", 8080, "0.0.0.0", 0, TcpRow::kListen);
    EXPECT_TRUE(table.TcpTableChanged(false));
}

TEST_F(TcpTableTest, NoLimitOnTheRowCount) {
    for (int i = 0; i < 5000; ++i) {
        // Local ports run from 20000 to 24999, which fits 16 bits, so all 5000 rows are distinct.
        os.AddRow("127.0.0.1", static_cast<uint16_t>(20000 + i), "127.0.0.1", 80);
    }
    EXPECT_TRUE(table.TcpTableChanged(false));
    EXPECT_EQ(table.LastTcpEntryCount(), 5000);
}

TEST_F(TcpTableTest, ListeningPortsFromListenRows) {
    os.AddRow("0.0.0.0", 8080, "0.0.0.0", 0, TcpRow::kListen);
    os.AddRow("::", 2222, "::", 0, TcpRow::kListen);
    os.AddRow("127.0.0.1", 40000, "127.0.0.1", 8080);  // a client of 8080, not listening
    ASSERT_TRUE(table.TcpTableChanged(false));
    EXPECT_TRUE(table.IsListeningPort("8080"));
    EXPECT_TRUE(table.IsListeningPort("2222"));
    EXPECT_FALSE(table.IsListeningPort("40000"));
    // The whole text must be a plain port number. 8080 is listening at this point, so a parser
    // that skips a blank or a sign, or stops at the "x", would wrongly say yes.
    for (const char* text : {"", "http", "8080x", "-8080", "+8080", "72616", " 8080"}) {
        EXPECT_FALSE(table.IsListeningPort(text)) << text;
    }
    // A listener that closes stops counting with the next read.
    os.tcpRows.erase(os.tcpRows.begin());
    // The poll is what refreshes the ports; without it 8080 would still count as listening after
    // its row is gone.
    ASSERT_TRUE(table.TcpTableChanged(false));
    EXPECT_FALSE(table.IsListeningPort("8080"));
    EXPECT_TRUE(table.IsListeningPort("2222"));
}

}  // namespace
}  // namespace ov
